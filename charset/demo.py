"""The charset engine at work: a sentence in Russian, Greek and French, each
written in its own code page, is decoded with several candidate code pages and
scored by the engine's two native modules (both in the library siftcore):

- glyphsift.md.mess_ratio: how garbled a decoding looks, the summed ratios of
  nine detectors (odd symbols, accents, unprintable characters, unlikely
  successions of Unicode blocks, weird words, case switches ...); 0 is clean.
- glyphsift.cd.coherence_ratio: how closely the decoding's most frequent
  letters follow each language's letter-frequency table; 1.0 is a match.

The sentences are translated messages from this system's own gettext catalogs
(of the quarter of catalogs kept out of the frequency tables), or built-in
ones where a catalog is missing."""

import glyphsift.cd as cd
import glyphsift.md as md
from sift_samples import LOCALE_DIR, catalog_messages

# (language, catalog folder, code page, sentence used when the catalog is missing)
SAMPLES = [
    ("Russian", "ru", "cp1251",
     "Не удалось открыть файл: недостаточно прав доступа. Проверьте настройки "
     "и повторите попытку позже."),
    ("Greek", "el", "cp1253",
     "Δεν ήταν δυνατό το άνοιγμα του αρχείου. Ελέγξτε τα δικαιώματα πρόσβασης "
     "και δοκιμάστε ξανά αργότερα."),
    ("French", "fr", "cp1252",
     "Impossible d'ouvrir le fichier : vérifiez les droits d'accès et réessayez "
     "plus tard, s'il vous plaît."),
]
CANDIDATES = ["cp1252", "cp1251", "cp1253", "koi8_r", "cp850"]


def catalog_sentence(folder, encoding):
    """A translated message of the folder's held-out catalogs that reads as a
    sentence (no option lists or placeholders), has letters outside ASCII and
    fits the code page; None when there is none."""
    for text in catalog_messages(folder, 50_000):
        text = " ".join(text.split())
        if not 60 <= len(text) <= 140 or not text[0].isupper():
            continue
        if any(c in text for c in "%<>-_=") or text.isascii():
            continue
        try:
            text.encode(encoding)
        except UnicodeEncodeError:
            continue
        return text
    return None


def main():
    print("Each decoding is scored by glyphsift.md.mess_ratio (how garbled it looks: 0 is\n"
          "clean) and glyphsift.cd.coherence_ratio (how closely its letter frequencies\n"
          "follow a language: 1.0 is a match), both native code of the library siftcore.")
    for language, folder, encoding, fallback in SAMPLES:
        text = catalog_sentence(folder, encoding)
        source = f"a message from {LOCALE_DIR / folder}" if text else "built in: no catalog here"
        raw = (text or fallback).encode(encoding)
        print(f"\n{language} ({source}), written in {encoding}: {len(raw)} bytes")
        print(f"  {'decoded as':10} {'mess':>5} {'coherence':>9}  {'best language':13}  text")
        scores = []
        for candidate in CANDIDATES:
            decoded = raw.decode(candidate, errors="replace")
            mess = md.mess_ratio(decoded, 1.0)
            languages = cd.coherence_ratio(decoded)
            best, coherence = languages[0] if languages else ("-", 0.0)
            scores.append((mess, -coherence, candidate, languages))
            print(f"  {candidate:10} {mess:5.3f} {coherence:9.4f}  {best:13}  {decoded[:36]!r}")
        mess, coherence, chosen, languages = min(scores, key=lambda s: s[:2])
        print(f"  -> {chosen}: the least mess, then the most coherence; languages: "
              + ", ".join(f"{name} {ratio}" for name, ratio in languages[:3]))
        tied = [c for m, k, c, _ in scores if (m, k) == (mess, coherence) and c != chosen]
        if tied:
            print(f"     {', '.join(tied)} scores the same on this text: the ratios cannot tell "
                  "them apart, the order of the candidates decides")
        print(f"     glyphsift.cd.encoding_languages({chosen!r}): "
              + ", ".join(cd.encoding_languages(chosen)))


if __name__ == "__main__":
    main()
