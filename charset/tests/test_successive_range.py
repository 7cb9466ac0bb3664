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


def test_every_succession_asks_the_shared_cache(md):
    # The detector hands the cache the same argument tuple for a pair it kept
    # on a miss: each succession is still one call, one hit after the first,
    # also once the cache has let the pair's key go.
    test = md.is_suspiciously_successive_range
    record, text = md.CharInfo(), "éж" * 20

    def suspicious_count():
        detector = md.SuspiciousRange()
        for c in text:
            record.update(c)
            detector.feed_info(c, record)
        return detector._suspicious_successive_range_count

    test.cache_clear()
    expected = suspicious_count()
    assert (test.cache_info().hits, test.cache_info().misses) == (37, 2)
    for i in range(test.cache_info().maxsize):  # push both pairs out
        test(f"block {i}", None)
    before = test.cache_info()
    assert suspicious_count() == expected
    after = test.cache_info()
    assert (after.hits - before.hits, after.misses - before.misses) == (37, 2)
