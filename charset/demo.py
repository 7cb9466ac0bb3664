"""The charset engine at work: a text encoded in one code page is decoded with
several candidates; the mess ratio sets the garbled decodings apart, the
coherence ratio breaks ties between clean-looking ones and names the language."""

import glyphsift.cd as cd
import glyphsift.md as md

SAMPLES = {
    "cp1251": "Не удалось открыть файл: недостаточно прав доступа. Проверьте настройки "
              "и повторите попытку позже.",
    "cp1253": "Δεν ήταν δυνατό το άνοιγμα του αρχείου. Ελέγξτε τα δικαιώματα πρόσβασης "
              "και δοκιμάστε ξανά αργότερα.",
    "cp1252": "Impossible d'ouvrir le fichier : vérifiez les droits d'accès et réessayez "
              "plus tard, s'il vous plaît.",
}
CANDIDATES = ["cp1252", "cp1251", "cp1253", "koi8_r", "cp850"]

for encoding, text in SAMPLES.items():
    raw = text.encode(encoding)
    print(f"{len(raw)} bytes written in {encoding}:")
    results = []
    for candidate in CANDIDATES:
        decoded = raw.decode(candidate, errors="replace")
        mess = md.mess_ratio(decoded, 1.0)
        languages = cd.coherence_ratio(decoded)
        coherence = languages[0][1] if languages else 0.0
        results.append((mess, -coherence, candidate, decoded, languages))
        print(f"  {candidate:7} mess {mess:5.3f} coherence {coherence:6.4f}  {decoded[:40]!r}")
    mess, _, best, decoded, languages = min(results)
    print(f"  -> {best}: " + ", ".join(f"{name} {ratio}" for name, ratio in languages[:3]))
    carried = cd.encoding_languages(best)
    if carried != ["Latin Based"]:
        print(f"     {best} carries " + ", ".join(carried))
