"""Code-page ranges and languages."""

import types

import pytest


@pytest.mark.parametrize("code_page, ranges", [
    ("cp1251", ["Basic Latin", "Cyrillic"]),
    ("cp1253", ["Basic Latin", "Greek and Coptic"]),
    # Supplement and Extended blocks are secondary for the stand-in, so they
    # count neither for themselves nor in the total.
    ("cp1252", ["Basic Latin"]),
    ("iso8859_2", ["Basic Latin"]),
])
def test_single_byte_ranges(cd, code_page, ranges):
    assert cd.encoding_unicode_range(code_page) == ranges


@pytest.mark.parametrize("code_page, language", [
    ("cp1251", "Russian"), ("koi8_r", "Russian"), ("iso8859_5", "Bulgarian"),
    ("cp1253", "Greek"), ("iso8859_7", "Greek"), ("cp1256", "Arabic"),
])
def test_languages_of_non_latin_code_pages(cd, code_page, language):
    assert language in cd.encoding_languages(code_page)


@pytest.mark.parametrize("code_page", ["cp1252", "latin_1", "iso8859_2", "cp850"])
def test_latin_code_pages_are_latin_based(cd, code_page):
    assert cd.encoding_languages(code_page) == ["Latin Based"]


@pytest.mark.parametrize("name", ["utf_8", "shift_jis", "gb18030"])
def test_multi_byte_code_pages_are_refused(cd, name):
    with pytest.raises(OSError, match="^Function not supported on multi-byte code page$"):
        cd.encoding_unicode_range(name)
    with pytest.raises(OSError):
        cd.encoding_languages.__wrapped__(name)


def test_unknown_code_page(cd):
    with pytest.raises(ModuleNotFoundError):
        cd.encoding_unicode_range("no_such_codec")


def fake_codec(mapping):
    """An importlib stand-in whose one codec decodes bytes through mapping."""
    class Decoder:
        def __init__(self, errors="strict"):
            assert errors == "ignore"

        def decode(self, data):
            return mapping.get(data[0], "")
    module = types.SimpleNamespace(IncrementalDecoder=Decoder)
    return types.SimpleNamespace(import_module=lambda name: module)


def test_share_of_exactly_fifteen_percent_is_kept(cd, cd_global):
    # 160 counted characters: 113 Basic Latin, 24 Cyrillic (15 %), 23 Greek.
    chars = ["a"] * 113 + ["ж"] * 24 + ["λ"] * 23 + [""] * 30 + ["\u0300"]
    cd_global("importlib", fake_codec({0x40 + i: c for i, c in enumerate(chars)}))
    assert cd.encoding_unicode_range("fake") == ["Basic Latin", "Cyrillic"]
    assert cd.encoding_languages.__wrapped__("fake")[:1] == ["Russian"]


def test_nothing_counted_gives_an_empty_list(cd, cd_global):
    cd_global("importlib", fake_codec({}))
    assert cd.encoding_unicode_range("fake") == []
    assert cd.encoding_languages.__wrapped__("fake") == ["Latin Based"]


def test_unicode_range_languages(cd, tables):
    tables({"A": "ab", "B": "жa", "C": "xж"})
    assert cd.unicode_range_languages("Cyrillic") == ["B", "C"]
    assert cd.unicode_range_languages("Tangut") == []


@pytest.mark.parametrize("name, languages", [
    ("cp932", ["Japanese"]), ("shift_jis", ["Japanese"]), ("euc_jp", ["Japanese"]),
    ("iso2022_jp_2", ["Japanese"]), ("gb2312", ["Chinese"]), ("gbk", ["Chinese"]),
    ("big5", ["Chinese"]), ("iso2022_kr", ["Korean"]), ("cp949", ["Korean"]),
    ("euc_kr", ["Korean"]), ("utf_8", []),
])
def test_multi_byte_languages(cd, name, languages):
    assert cd.mb_encoding_languages(name) == languages


def test_rules_run_in_order_and_sets_are_checked(cd, cd_global):
    cd_global("ZH_NAMES", frozenset({"shift_odd"}))
    assert cd.mb_encoding_languages("shift_odd") == ["Japanese"]
    cd_global("KO_NAMES", {"johab"})
    with pytest.raises(TypeError, match="^frozenset object expected; got set$"):
        cd.mb_encoding_languages("johab")


def test_cached_results_are_the_same_object(cd):
    assert cd.encoding_languages("cp1251") is cd.encoding_languages("cp1251")
    assert cd.encoding_languages.cache_info().maxsize == 128
    assert cd.mb_encoding_languages.cache_info().maxsize == 128
