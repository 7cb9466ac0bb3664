"""Language features and alphabet matching, on synthetic tables."""

import pytest


def test_target_features(cd, tables, cd_global):
    tables({"Plain": "abc", "Accented": "aéb", "Mixed": "aж", "Empty": ""})
    assert cd.get_target_features("Plain") == (False, True)
    assert cd.get_target_features("Accented") == (True, True)
    assert cd.get_target_features("Mixed") == (False, False)
    assert cd.get_target_features("Empty") == (False, True)
    with pytest.raises(KeyError, match="Nowhere"):
        cd.get_target_features("Nowhere")


def test_features_stop_asking_once_decided(cd, tables, cd_global):
    tables({"Odd": "Ǆxyz"})
    calls = []
    cd_global("is_accentuated", lambda c: calls.append(("accent", c)) or True)
    cd_global("is_latin", lambda c: calls.append(("latin", c)) or False)
    assert cd.get_target_features.__wrapped__("Odd") == (True, False)
    assert calls == [("accent", "Ǆ"), ("latin", "Ǆ")]


def test_cache_size_is_the_language_count(cd):
    assert cd.get_target_features.cache_info().maxsize == cd.LANGUAGE_SUPPORTED_COUNT


@pytest.mark.parametrize("given, expected", [
    ([], []),
    (list("ab"), ["Ten"]),              # 2/10 is exactly 20 %; 2/11 is below
    (list("a"), []),
    (list("abk"), ["Eleven", "Ten"]),   # 3/11 beats 2/10
])
def test_twenty_percent_overlap(cd, tables, given, expected):
    tables({"Ten": "abcdefghij", "Eleven": "abxxxxxxxxk"})
    assert cd.alphabet_languages(given) == expected


def test_equal_ratios_keep_table_order(cd, tables):
    tables({"First": "abcde", "Second": "vwxab", "Third": "abqrs"})
    assert cd.alphabet_languages(list("ab")) == ["First", "Second", "Third"]


def test_accented_source_excludes_unaccented_languages(cd, tables):
    tables({"Plain": "abcd", "Accented": "abcé"})
    assert cd.alphabet_languages(list("abcd")) == ["Plain", "Accented"]
    assert cd.alphabet_languages(list("abcdé")) == ["Accented"]


def test_ignore_non_latin(cd, tables):
    tables({"Cyrillic": "абвг", "Latin": "abcd"})
    both = list("абвгab")
    assert cd.alphabet_languages(both) == ["Cyrillic", "Latin"]
    assert cd.alphabet_languages(both, True) == ["Latin"]
    assert cd.alphabet_languages(characters=both, ignore_non_latin=False) == ["Cyrillic", "Latin"]


def test_duplicates_count_in_the_length_only(cd, tables):
    tables({"Doubled": "aabbc"})  # 2 distinct of 5 listed: 0.4
    assert cd.alphabet_languages(list("ab")) == ["Doubled"]
    assert cd.alphabet_languages(list("a")) == ["Doubled"]  # 1/5 = 0.2


def test_argument_checks(cd, tables):
    with pytest.raises(TypeError, match="^list object expected; got str$"):
        cd.alphabet_languages("ab")
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        cd.alphabet_languages([], 1)
    tables({"Empty": ""})
    with pytest.raises(ZeroDivisionError):
        cd.alphabet_languages(["a"])
