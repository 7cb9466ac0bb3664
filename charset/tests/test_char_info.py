"""CharInfo: the seventeen attributes of a character's classification."""

import pytest

ATTRS = ("printable", "alpha", "upper", "lower", "space", "digit", "is_ascii", "case_variable",
         "accentuated", "latin", "is_cjk", "is_arabic", "is_glyph", "punct", "sym")


def true_attributes(record):
    return {name for name in ATTRS if getattr(record, name)}


@pytest.mark.parametrize("character, expected", [
    ("A", {"printable", "alpha", "upper", "case_variable", "latin", "is_ascii"}),
    ("z", {"printable", "alpha", "lower", "case_variable", "latin", "is_ascii"}),
    ("7", {"printable", "digit", "is_ascii"}),
    (" ", {"printable", "space", "is_ascii"}),
    ("\t", {"space", "is_ascii"}),
    ("\x1c", {"is_ascii"}),  # a control character: no predicate is asked
    ("\x07", {"is_ascii"}),
    (",", {"printable", "punct", "is_ascii"}),
    ("+", {"printable", "sym", "is_ascii"}),
    ("é", {"printable", "alpha", "lower", "case_variable", "accentuated", "latin"}),
    ("É", {"printable", "alpha", "upper", "case_variable", "accentuated", "latin"}),
    ("\u00a0", {"space"}),  # no-break space: not printable, white space
    ("中", {"printable", "alpha", "is_cjk", "is_glyph"}),
    ("한", {"printable", "alpha", "is_glyph"}),
    ("か", {"printable", "alpha", "is_glyph"}),
    ("カ", {"printable", "alpha", "is_glyph"}),
    ("ก", {"printable", "alpha", "is_glyph"}),
    ("ﺍ", {"printable", "alpha", "is_arabic"}),  # isolated form
    ("ж", {"printable", "alpha", "lower", "case_variable"}),
    ("😀", {"printable", "sym"}),
    ("\u200b", set()),  # zero-width space: unprintable format character
    ("٣", {"printable", "digit", "sym"}),
])
def test_classification(info, character, expected):
    assert true_attributes(info(character)) == expected


# Code points across the planes, surrogates among them, and characters whose
# classes part from their category (titlecase, letter numbers, superscripts,
# separators, format characters).
SWEEP = [chr(cp) for cp in range(0x80, 0x30000, 41)] + list(
    "\u01c5\u216b\u00b2\u2028\u2029\u00ad\ufeff\ud800\udbff\udc00\udfff"
    "\U0001d400\U0001f600\U0010ffff\u00df\ufb01\u00aa\u3000\u1680\u0660")


def test_classes_agree_with_the_str_methods(md):
    record = md.CharInfo()
    for round_ in range(2):  # the second round reads what the first kept
        for c in SWEEP:
            record.update(c)
            got = (record.printable, record.alpha, record.upper, record.lower, record.space,
                   record.digit, record.case_variable)
            want = (c.isprintable(), c.isalpha(), c.isupper(), c.islower(), c.isspace(),
                    c.isdigit(), c.isupper() != c.islower())
            assert got == want, (round_, hex(ord(c)))


def test_flag_constants_rebound_take_effect(md, md_global, info):
    latin, accentuated = md._LATIN, md._ACCENTUATED
    assert (info("ß").latin, info("ß").accentuated) == (True, False)
    md_global("_LATIN", accentuated)
    md_global("_ACCENTUATED", latin)
    assert (info("ß").latin, info("ß").accentuated) == (False, True)
    assert info("a").flags == accentuated  # an ASCII letter takes _LATIN's value
    md_global("_CJK", latin)
    assert info("ß").is_cjk
    md_global("_LATIN", True)
    assert info("a").flags == 1
    md_global("_LATIN", 1 << 80)
    assert info("a").flags == 1 << 80
    assert not info("ß").latin


def test_flags_come_from_the_companion(md, info):
    assert info("A").flags == md._LATIN
    assert info("é").flags == md._LATIN | md._ACCENTUATED
    assert info("ﺍ").flags == md._ARABIC | md._ARABIC_ISOLATED_FORM
    assert info("\u00a0").flags == 0
    assert info("5").flags == 0


def test_ascii_letters_ask_nothing_but_latin(md, md_global, info):
    calls = []
    md_global("_character_flags", lambda c: calls.append(c) or 0)
    md_global("is_punctuation", lambda c: calls.append(c) or False)
    assert info("A").latin
    assert calls == []
    info("é")
    assert calls == ["é", "é"]


def test_non_alphabetic_characters_skip_the_flag_function(md_global, info):
    md_global("_character_flags", lambda c: 1 / 0)
    record = info("\u00a0")
    assert (record.flags, record.latin, record.accentuated) == (0, False, False)


def test_flags_above_bit_63(md, md_global, info):
    high = 1 << 70
    md_global("_LATIN", high)
    md_global("_character_flags", lambda c: high | 1)
    assert info("a").flags == high
    record = info("é")
    assert record.flags == high | 1
    assert record.latin


def test_arabic_is_reset_by_an_ascii_letter(info, md):
    record = md.CharInfo()
    record.update("ب")
    assert record.is_arabic
    record.update("a")
    assert not record.is_arabic


def test_update_with_two_characters(md):
    record = md.CharInfo()
    with pytest.raises(TypeError,
                       match="^ord\\(\\) expected a character, but a string of length 2 found$"):
        record.update("ab")
    assert record.character == "ab"
    assert record.printable is False


def test_predicate_result_must_be_a_bool(md_global, info):
    md_global("is_punctuation", lambda c: 1)
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        info(",")


def test_missing_global_raises_key_error(md, md_global, info, monkeypatch):
    monkeypatch.delitem(md.__dict__, "is_symbol")
    with pytest.raises(KeyError, match="is_symbol"):
        info(",")


def test_str_subclass_methods_are_called(info):
    class Shouty(str):
        def isupper(self):
            return True
    assert info(Shouty("é")).upper


def test_attribute_types(md):
    record = md.CharInfo()
    record.flags = True
    assert record.flags == 1
    assert type(record.flags) is int
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        record.printable = 1
    with pytest.raises(TypeError, match="^str object expected; got None$"):
        record.character = None
    with pytest.raises(AttributeError,
                       match="^'CharInfo' object attribute 'printable' cannot be deleted$"):
        del record.printable
    assert record.printable is False


def test_init_slot_leaves_the_record_unchanged(info):
    record = info("a")
    record.__init__(1, 2, x=3)
    assert record.character == "a"
    assert record.alpha


def test_constructor_takes_no_arguments(md):
    with pytest.raises(TypeError, match="^__init__\\(\\) takes at most 0 arguments \\(1 given\\)$"):
        md.CharInfo(1)
