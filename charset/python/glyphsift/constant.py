"""Constants of the stand-in: character flag bits, character sets, language
tables and limits."""

from glyphsift.frequencies import FREQUENCIES

# Flag bits that utils._character_flags sets.
_ACCENTUATED = 1 << 0
_LATIN = 1 << 1
_CJK = 1 << 2
_ARABIC = 1 << 3
_ARABIC_ISOLATED_FORM = 1 << 4
_HANGUL = 1 << 5
_KATAKANA = 1 << 6
_HIRAGANA = 1 << 7
_THAI = 1 << 8

# Log level of the engine's debug output, below DEBUG.
TRACE = 5

# Words of block names that occur in many names and say nothing about kinship.
UNICODE_SECONDARY_RANGE_KEYWORD = [
    "Supplement", "Extended", "Extensions", "Modifier", "Marks", "Punctuation", "Symbols",
    "Forms", "Operators", "Miscellaneous", "Drawing", "Block", "Shapes", "Supplemental", "Tags",
]

# ASCII characters common in any text, so their presence says nothing.
COMMON_SAFE_ASCII_CHARACTERS = frozenset('<>=:/&;{}[],|"-()')

# Han characters frequent in the Chinese and Japanese tables.
COMMON_CJK_CHARACTERS = frozenset(
    c for language in ("Chinese", "Japanese") for c in FREQUENCIES.get(language, [])[:400]
    if "\u4e00" <= c <= "\u9fff"
)

# Multi-byte code pages that carry Chinese or Korean.
ZH_NAMES = frozenset({"big5", "cp950", "big5hkscs", "hz"})
KO_NAMES = frozenset({"johab", "cp949", "euc_kr"})

_FREQUENCIES_SET = {language: frozenset(chars) for language, chars in FREQUENCIES.items()}
_FREQUENCIES_RANK = {
    language: {c: rank for rank, c in enumerate(chars)} for language, chars in FREQUENCIES.items()
}

LANGUAGE_SUPPORTED_COUNT = len(FREQUENCIES)
TOO_SMALL_SEQUENCE = 32
