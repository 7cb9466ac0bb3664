"""Alphabet layers, and merging and filtering of coherence matches."""

import pytest


@pytest.mark.parametrize("text, layers", [
    ("", []),
    ("1234 ,.!", []),
    ("ab1cd", ["abcd"]),
    ("Hello", ["hello"]),
    ("Hello Мир", ["hello", "мир"]),
    ("İ", ["i̇"]),  # full lower-case mapping may lengthen a layer
])
def test_split(cd, text, layers):
    assert cd.alpha_unicode_split(text) == layers


def test_a_later_range_joins_the_first_unflagged_layer(cd, cd_global):
    pairs = []

    def test(a, b):
        pairs.append((a, b))
        return {("Basic Latin", "Cyrillic"): True, ("Basic Latin", "Greek and Coptic"): True,
                ("Cyrillic", "Greek and Coptic"): False}.get((a, b), True)
    cd_global("is_suspiciously_successive_range", test)
    assert cd.alpha_unicode_split("abжзλa") == ["aba", "жзλ"]
    # The run "жз" asks nothing for its second letter; the last "a" finds no
    # unflagged layer and goes back to the layer keyed by its own range.
    assert pairs == [("Basic Latin", "Cyrillic"), ("Basic Latin", "Greek and Coptic"),
                     ("Cyrillic", "Greek and Coptic"), ("Basic Latin", "Basic Latin"),
                     ("Cyrillic", "Basic Latin")]


def test_letter_without_a_range_is_dropped(cd, cd_global):
    cd_global("unicode_range", lambda c: None if c == "é" else "Latin-1 Supplement")
    assert cd.alpha_unicode_split("aéb") == ["ab"]


def test_split_result_types_are_checked(cd, cd_global):
    cd_global("is_suspiciously_successive_range", lambda a, b: 0)
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        cd.alpha_unicode_split("aж")


@pytest.mark.parametrize("lists, merged", [
    ([], []),
    ([[], []], []),
    ([[("A", 0.5)], [("A", 0.7), ("B", 0.6)]], [("A", 0.6), ("B", 0.6)]),
    ([[("A", 0.1)], [("A", 0.2)], [("A", 0.2)]], [("A", 0.1667)]),
    ([[("A", 0.2), ("B", 1)]], [("B", 1.0), ("A", 0.2)]),
])
def test_merge(cd, lists, merged):
    assert cd.merge_coherence_ratios(lists) == merged


def test_merge_argument_checks(cd):
    with pytest.raises(TypeError, match="^list object expected; got tuple"):
        cd.merge_coherence_ratios([(("A", 0.5),)])
    with pytest.raises(TypeError, match="^tuple\\[str, float\\] object expected; got tuple\\[str, str\\]$"):
        cd.merge_coherence_ratios([[("A", "0.5")]])


def test_filter(cd):
    distinct = [("English", 0.5), ("French", 0.4)]
    assert cd.filter_alt_coherence_matches(distinct) is distinct
    empty = []
    assert cd.filter_alt_coherence_matches(empty) is empty
    folded = cd.filter_alt_coherence_matches([("N", 0.8), ("Other\u2014x", 0.3), ("N\u2014", 0.9)])
    assert folded == [("N", 0.9), ("Otherx", 0.3)]
    lone_dash = [("N\u2014", 0.8)]
    assert cd.filter_alt_coherence_matches(lone_dash) is lone_dash


def test_sort_key_reports_its_mismatch(cd):
    with pytest.raises(TypeError) as err:
        cd.merge_coherence_ratios([[("A", 0.5)]]) and None
        cd.alphabet_languages([1])
    assert "str object expected; got int" in str(err.value)
