"""is_suspiciously_successive_range: pairs of Unicode block names."""

import pytest


@pytest.mark.parametrize("a, b, suspicious", [
    (None, "Basic Latin", True),
    ("Basic Latin", None, True),
    ("Basic Latin", "Basic Latin", False),
    ("Basic Latin", "Latin-1 Supplement", False),
    ("Latin Extended-A", "Combining Diacritical Marks", False),
    ("Cyrillic", "Combining Diacritical Marks", True),
    ("Cyrillic", "Cyrillic Supplement", False),
    ("Emoticons", "Cyrillic", False),
    ("Hiragana", "CJK Unified Ideographs", False),
    ("Hiragana", "Katakana", False),
    ("Hangul Syllables", "Basic Latin", False),
    ("Hangul Syllables", "CJK Compatibility Ideographs", False),
    ("Hangul Syllables", "Cyrillic", True),
    ("CJK Unified Ideographs", "CJK Symbols and Punctuation", False),
    ("CJK Unified Ideographs", "Halfwidth and Fullwidth Forms", False),
    ("CJK Unified Ideographs", "Basic Latin", False),
    ("CJK Unified Ideographs", "Cyrillic", True),
    ("General Punctuation", "Supplemental Punctuation", True),  # shared secondary word only
    ("Basic Latin", "Cyrillic", True),
    ("Greek and Coptic", "Cyrillic", True),
    ("Odd  Block", "Other  Name", False),  # the empty word between two spaces is shared
])
def test_pairs(md, a, b, suspicious):
    test = md.is_suspiciously_successive_range.__wrapped__
    assert test(a, b) is suspicious
    assert test(unicode_range_a=a, unicode_range_b=b) is suspicious


def test_arguments_must_be_str_or_none(md):
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        md.is_suspiciously_successive_range.__wrapped__("Basic Latin", 3)


def test_secondary_keywords_must_be_a_list(md, md_global):
    md_global("UNICODE_SECONDARY_RANGE_KEYWORD", ("Supplement",))
    with pytest.raises(TypeError, match="^list object expected; got tuple\\[str\\]$"):
        md.is_suspiciously_successive_range.__wrapped__("Cyrillic", "Cyrillic Supplement")


def test_cached_wrapper_answers_repeats_from_the_cache(md):
    md.is_suspiciously_successive_range.cache_clear()
    md.is_suspiciously_successive_range("Arabic", "Thai")
    md.is_suspiciously_successive_range("Arabic", "Thai")
    assert md.is_suspiciously_successive_range.cache_info().hits == 1
