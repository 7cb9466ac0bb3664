"""glyphsift.cd: coherence_ratio over random, combining, surrogate and huge
text with each language filter, the alphabet and popularity functions on the
text's own characters, the encoding tables for names cut from the text, and
the merging of what coherence_ratio gave."""

import math

import glyphsift.cd as cd

from fuzz import Mismatch, Target
import _text

INCLUSIONS = [None, "Latin Based", "English,French", "Russian,Latin Based", "", ",", "Nope"]
# Single-byte code pages; the multi-byte ones have no range table (the
# engine refuses them with OSError) and go to mb_encoding_languages.
ENCODINGS = ["cp1251", "iso8859_7", "koi8_r", "mac_roman", "cp1252", "iso8859_15", "cp437", "tis_620"]
MB_ENCODINGS = ["utf_8", "gb18030", "big5", "cp932", "euc_kr", "shift_jis"]


def check_ratios(results, what):
    ratios = [r for _, r in results]
    if ratios != sorted(ratios, reverse=True):
        raise Mismatch(f"{what} is not sorted by ratio")
    if not all(0 <= r <= 1 and math.isfinite(r) for r in ratios):
        raise Mismatch(f"{what} holds a ratio outside [0, 1]")


def run(data):
    text = _text.decode(data)
    inclusion = INCLUSIONS[len(data) % len(INCLUSIONS)]
    results = cd.coherence_ratio.__wrapped__(text, 0.1, inclusion)
    check_ratios(results, "coherence_ratio")
    merged = cd.merge_coherence_ratios([results, results[:2]])
    check_ratios(merged, "merge_coherence_ratios")
    cd.filter_alt_coherence_matches(results)
    chars = sorted(set(text[:200]))
    for ignore in (False, True):
        cd.alphabet_languages(chars, ignore)
    layers = cd.alpha_unicode_split(text[:4000])
    languages = list(cd.FREQUENCIES)
    language = languages[len(text) % len(languages)]
    ordered = [c for c, _ in sorted(((c, text.count(c)) for c in chars[:40]), key=lambda p: -p[1])]
    if ordered:
        cd.characters_popularity_compare(language, ordered)
    cd.encoding_languages(ENCODINGS[len(data) % len(ENCODINGS)])
    cd.mb_encoding_languages(MB_ENCODINGS[len(data) % len(MB_ENCODINGS)])
    cd.mb_encoding_languages(text[:12])
    cd.get_target_features(language)
    return len(results) > 0, min(len(layers), 4)


def describe(data):
    return (f"import glyphsift.cd as cd\ntext = {data!r}.decode('utf-8', 'surrogatepass')\n"
            f"print(cd.coherence_ratio.__wrapped__(text, 0.1, {INCLUSIONS[len(data) % len(INCLUSIONS)]!r}))")


TARGET = Target(run=run, generate=_text.text, describe=describe, max_len=1 << 18, hang_seconds=30,
                generate_share=0.4, expected=(ValueError, TypeError, LookupError))
