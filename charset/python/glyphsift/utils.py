"""Character predicates of the stand-in, from the interpreter's Unicode
database and the Unicode Character Database's block list."""

import bisect
import os
import unicodedata
from functools import lru_cache

from glyphsift.constant import (
    UNICODE_SECONDARY_RANGE_KEYWORD,
    _ACCENTUATED,
    _ARABIC,
    _ARABIC_ISOLATED_FORM,
    _CJK,
    _HANGUL,
    _HIRAGANA,
    _KATAKANA,
    _LATIN,
    _THAI,
)

BLOCKS_FILE = os.environ.get("GLYPHSIFT_BLOCKS", "/usr/share/unicode/Blocks.txt")


def _read_blocks(path):
    starts, ends, names = [], [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            span, name = line.split(";", 1)
            first, last = span.split("..")
            starts.append(int(first, 16))
            ends.append(int(last, 16))
            names.append(name.strip())
    return starts, ends, names


_STARTS, _ENDS, _NAMES = _read_blocks(BLOCKS_FILE)

_ACCENT_WORDS = ("WITH ", "ACCENT", "DIAERESIS", "CEDILLA", "TILDE", "CIRCUMFLEX", "OGONEK",
                 "CARON", "MACRON", "BREVE", "STROKE", "RING ABOVE", "DOT ABOVE", "HOOK")

_EMOTICON_BLOCKS = frozenset({
    "Emoticons", "Miscellaneous Symbols and Pictographs", "Transport and Map Symbols",
    "Supplemental Symbols and Pictographs", "Symbols and Pictographs Extended-A",
})


@lru_cache(maxsize=None)
def unicode_range(character):
    """The Unicode block name of a character, None outside every block."""
    cp = ord(character)
    at = bisect.bisect_right(_STARTS, cp) - 1
    if at >= 0 and cp <= _ENDS[at]:
        return _NAMES[at]
    return None


@lru_cache(maxsize=None)
def is_accentuated(character):
    name = unicodedata.name(character, "")
    return any(word in name for word in _ACCENT_WORDS) and "LETTER" in name


@lru_cache(maxsize=None)
def is_latin(character):
    return "LATIN" in unicodedata.name(character, "")


@lru_cache(maxsize=None)
def is_punctuation(character):
    return unicodedata.category(character).startswith("P")


@lru_cache(maxsize=None)
def is_symbol(character):
    category = unicodedata.category(character)
    return category.startswith("S") or category.startswith("N")


@lru_cache(maxsize=None)
def is_emoticon(character):
    return unicode_range(character) in _EMOTICON_BLOCKS


@lru_cache(maxsize=None)
def is_separator(character):
    if character.isspace() or character in {"｜", "+", "<", ">"}:
        return True
    return unicodedata.category(character) in {"Zs", "Zl", "Zp", "Pd"}


@lru_cache(maxsize=None)
def remove_accent(character):
    decomposed = unicodedata.decomposition(character)
    if not decomposed:
        return character
    first = decomposed.split(" ")[0]
    if first.startswith("<"):
        return character
    return chr(int(first, 16))


# Flags given by a word of the character's Unicode name.
_NAME_FLAGS = (("LATIN", _LATIN), ("CJK", _CJK), ("ARABIC", _ARABIC), ("HANGUL", _HANGUL),
               ("KATAKANA", _KATAKANA), ("HIRAGANA", _HIRAGANA), ("THAI", _THAI))


@lru_cache(maxsize=None)
def _character_flags(character):
    name = unicodedata.name(character, "")
    flags = 0
    for word, flag in _NAME_FLAGS:
        if word in name:
            flags |= flag
    if is_accentuated(character):
        flags |= _ACCENTUATED
    if flags & _ARABIC and "ISOLATED FORM" in name:
        flags |= _ARABIC_ISOLATED_FORM
    return flags


@lru_cache(maxsize=None)
def is_unicode_range_secondary(range_name):
    return any(word in range_name for word in UNICODE_SECONDARY_RANGE_KEYWORD)


_MULTI_BYTE = frozenset({
    "utf_8", "utf_8_sig", "utf_16", "utf_16_be", "utf_16_le", "utf_32", "utf_32_be",
    "utf_32_le", "utf_7", "big5", "big5hkscs", "cp932", "cp949", "cp950", "euc_jp",
    "euc_jis_2004", "euc_jisx0213", "euc_kr", "gb2312", "gbk", "gb18030", "hz", "iso2022_jp",
    "iso2022_jp_1", "iso2022_jp_2", "iso2022_jp_2004", "iso2022_jp_3", "iso2022_jp_ext",
    "iso2022_kr", "johab", "shift_jis", "shift_jis_2004", "shift_jisx0213",
})


@lru_cache(maxsize=None)
def is_multi_byte_encoding(name):
    return name in _MULTI_BYTE
