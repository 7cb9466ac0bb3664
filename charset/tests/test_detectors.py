"""The nine detector plugins fed directly, case by case, and their base."""

import pytest


@pytest.fixture
def feed(md):
    """Feeds a detector the characters of a text, each with its own record."""
    def run(detector, text):
        record = md.CharInfo()
        for c in text:
            record.update(c)
            detector.feed_info(c, record)
        return detector
    return run


def test_base_raises_not_implemented(md):
    base = md.MessDetectorPlugin()
    record = md.CharInfo()
    for action in (lambda: base.feed_info("a", record), base.reset, lambda: base.ratio):
        with pytest.raises(NotImplementedError):
            action()
    detector = md.UnprintablePlugin()
    with pytest.raises(NotImplementedError):
        md.MessDetectorPlugin.feed_info(detector, "a", record)


@pytest.mark.parametrize("cls", ["TooManySymbolOrPunctuationPlugin", "TooManyAccentuatedPlugin",
                                 "UnprintablePlugin", "SuspiciousDuplicateAccentPlugin",
                                 "SuspiciousRange", "SuperWeirdWordPlugin", "CjkUncommonPlugin",
                                 "ArchaicUpperLowerPlugin", "ArabicIsolatedFormPlugin"])
def test_common_contract(md, cls):
    detector = getattr(md, cls)()
    assert detector.ratio == 0.0
    assert detector.__getstate__() == {name: getattr(detector, name)
                                       for name in type(detector).__quern_attrs__}
    with pytest.raises(TypeError, match="^glyphsift.md.CharInfo object expected; got str$"):
        detector.feed_info("a", "a")
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        detector.feed_info(1, md.CharInfo())
    with pytest.raises(TypeError, match="^__init__\\(\\) takes at most 0 arguments"):
        getattr(md, cls)(1)
    bare = detector.__internal_quern_setup(type(detector))
    with pytest.raises(AttributeError, match="undefined$"):
        bare.ratio
    with pytest.raises(AttributeError, match="cannot be deleted$"):
        delattr(detector, type(detector).__quern_attrs__[0])


@pytest.mark.parametrize("text, ratio", [
    ("", 0.0),
    (",;!abcdefg", 0.0),      # ',' and ';' are safe, '!' alone is 1/10
    ("!?.abcdefg", 0.3),      # three punctuation among ten
    ("!?abcdefgh", 0.0),
])
def test_symbols(md, feed, text, ratio):
    assert feed(md.TooManySymbolOrPunctuationPlugin(), text).ratio == ratio


def test_symbols_repeats_and_emoticons(md, feed, md_global):
    detector = feed(md.TooManySymbolOrPunctuationPlugin(), "!!!!")
    assert (detector._punctuation_count, detector._character_count) == (1, 4)
    detector.reset()
    feed(detector, "!")
    assert (detector._punctuation_count, detector._character_count) == (0, 1)
    assert feed(md.TooManySymbolOrPunctuationPlugin(), "😀")._symbol_count == 0
    assert feed(md.TooManySymbolOrPunctuationPlugin(), "©")._symbol_count == 2
    assert feed(md.TooManySymbolOrPunctuationPlugin(), "٣")._symbol_count == 0
    md_global("is_emoticon", lambda c: 0)
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        feed(md.TooManySymbolOrPunctuationPlugin(), "©")


@pytest.mark.parametrize("letters, ratio", [
    ("ééééééé", 0.0), ("éééaaaaa", 0.375), ("é" * 7 + "a" * 13, 0.35), ("é" * 6 + "a" * 14, 0.0),
])
def test_accents(md, feed, letters, ratio):
    assert feed(md.TooManyAccentuatedPlugin(), letters).ratio == ratio


def test_accents_written_fields(md):
    detector = md.TooManyAccentuatedPlugin()
    detector._character_count = detector._accentuated_count = 8
    assert detector.ratio == 1.0
    with pytest.raises(TypeError, match="^int object expected; got str$"):
        detector._character_count = "8"


@pytest.mark.parametrize("text, ratio", [
    ("", 0.0), ("\x01" + "a" * 15, 0.5), ("\x01\x02" + "a" * 14, 1.0),
    ("\x01\x02\x03" + "a" * 13, 1.5), ("\x1a\ufeff\t\n" + "a" * 12, 0.0),
])
def test_unprintable(md, feed, text, ratio):
    assert feed(md.UnprintablePlugin(), text).ratio == ratio


def test_unprintable_reset_keeps_the_character_count(md, feed):
    detector = feed(md.UnprintablePlugin(), "\x01\x02" + "a" * 8)
    detector.reset()
    feed(detector, "b" * 10)
    assert (detector._character_count, detector.ratio) == (20, 0.0)
    assert feed(detector, "\x01").ratio == 8 / 21


@pytest.mark.parametrize("text, successive", [
    ("éè", 1),   # same base letter
    ("ÉÀ", 1),   # capitals, different base letters
    ("ÉÈ", 2),   # capitals with the same base letter
    ("aé", 0), ("éa", 0), ("é", 0),
])
def test_duplicate_accent(md, feed, text, successive):
    detector = feed(md.SuspiciousDuplicateAccentPlugin(), text)
    assert detector._successive_count == successive
    assert detector.ratio == successive * 2 / len(text)


def test_duplicate_accent_needs_str_from_remove_accent(md, feed, md_global):
    md_global("remove_accent", lambda c: None)
    with pytest.raises(TypeError, match="^str object expected; got None$"):
        feed(md.SuspiciousDuplicateAccentPlugin(), "éè")


def test_range_counts_suspicious_neighbours(md, feed):
    detector = feed(md.SuspiciousRange(), "a" + "b" * 11 + "ж")
    assert (detector._character_count, detector.ratio) == (13, 0.0)
    feed(detector, "!")
    assert detector.ratio == 2 / 14
    assert feed(md.SuspiciousRange(), "ж!" + "b" * 12)._suspicious_successive_range_count == 0


def test_range_chain_breaks_skip_the_test(md, feed, md_global):
    calls = []
    md_global("is_suspiciously_successive_range", lambda a, b: calls.append((a, b)) or False)
    feed(md.SuspiciousRange(), "a b c d")
    assert calls == []
    md_global("unicode_range", lambda c: None if c == "x" else "Basic Latin")
    detector = feed(md.SuspiciousRange(), "xa")
    assert calls == [(None, "Basic Latin")]
    detector.reset()
    feed(detector, "q")
    assert detector._last_printable_range == "Basic Latin"
    assert len(calls) == 1


class SameHashAs:
    """A set item with a character's hash that equals nothing: a membership
    test of that character has to ask it each time."""
    def __init__(self, character, asked):
        self.character, self.asked = character, asked

    def __hash__(self):
        return hash(self.character)

    def __eq__(self, other):
        self.asked.append(other)
        return False


def test_safe_set_items_that_run_code_are_asked_every_time(md, feed, md_global):
    asked = []
    safe = frozenset({SameHashAs("ж", asked), "y"})
    assert "ж" not in safe
    per_test = len(asked)
    md_global("COMMON_SAFE_ASCII_CHARACTERS", safe)
    for _ in range(2):
        feed(md.SuspiciousRange(), "жyж")
    assert asked == ["ж"] * per_test * 5


class FrozenSubclass(frozenset):
    pass


@pytest.mark.parametrize("make_set", [frozenset, FrozenSubclass])
@pytest.mark.parametrize("character", ["ж", "😀", "\ud800", "a"])
def test_safe_set_membership_follows_the_bound_set(md, feed, md_global, make_set, character):
    # A chain break leaves no open chain behind the character.
    def breaks():
        return feed(md.SuspiciousRange(), character)._last_printable_seen is None
    md_global("COMMON_SAFE_ASCII_CHARACTERS", make_set({character}))
    assert breaks() and breaks()
    md_global("COMMON_SAFE_ASCII_CHARACTERS", make_set({"q"}))
    assert not breaks()
    md_global("COMMON_SAFE_ASCII_CHARACTERS", make_set({character, "q"}))
    assert breaks()


def test_cjk_common_set_rebound(md, feed, md_global):
    md_global("COMMON_CJK_CHARACTERS", frozenset("中"))
    assert feed(md.CjkUncommonPlugin(), "中中国")._uncommon_count == 1
    md_global("COMMON_CJK_CHARACTERS", frozenset("国"))
    assert feed(md.CjkUncommonPlugin(), "中中国")._uncommon_count == 2


def word_counts(detector):
    return (detector._word_count, detector._bad_word_count, detector._bad_character_count,
            detector._foreign_long_count)


@pytest.mark.parametrize("text, counts", [
    ("éaéa ", (1, 1, 4, 0)),
    ("ééé ", (1, 0, 0, 0)),
    ("abcÉ ", (1, 1, 4, 1)),
    ("abc中 ", (1, 1, 4, 1)),
    ("ab中中 ", (1, 0, 0, 0)),
    ("ж" * 24 + " ", (1, 1, 24, 1)),
    ("Ж" * 5 + "ж" * 19 + " ", (1, 0, 0, 0)),
    ("Ж" * 8 + "ж" * 16 + " ", (1, 1, 24, 1)),
    ("Ж" * 7 + "ж" * 16 + "É ", (1, 1, 24, 2)),
    ("ab©cd ", (1, 1, 5, 0)),
    ("ab1cd ", (1, 0, 0, 0)),
    ("!!!...", (0, 0, 0, 0)),
    ("abcd", (0, 0, 0, 0)),
    ("abcd\n", (1, 0, 0, 0)),
])
def test_weird_words(md, feed, text, counts):
    assert word_counts(feed(md.SuperWeirdWordPlugin(), text)) == counts


def test_weird_word_ratio(md, feed):
    detector = feed(md.SuperWeirdWordPlugin(), "abc " * 10)
    assert detector.ratio == 0.0
    feed(detector, "a©b ")
    assert detector.ratio == 3 / 33
    fresh = md.SuperWeirdWordPlugin()
    fresh._word_count = 11
    with pytest.raises(ZeroDivisionError, match="^division by zero$"):
        fresh.ratio


@pytest.mark.parametrize("text, ratio", [
    ("丂" * 7, 0.0), ("丂" * 8, 0.1), ("丂" * 4 + "的" * 4, 0.0), ("丂" * 5 + "的" * 3, 0.0625),
])
def test_cjk_uncommon(md, feed, text, ratio):
    assert feed(md.CjkUncommonPlugin(), text).ratio == ratio


@pytest.mark.parametrize("text, ratio", [
    ("ﺍ" * 7, 0.0), ("ﺍ" * 8, 1.0), ("ﺍ" * 2 + "ب" * 8, 0.2),
])
def test_arabic_isolated_forms(md, feed, text, ratio):
    assert feed(md.ArabicIsolatedFormPlugin(), text).ratio == ratio


def test_arabic_flag_must_be_an_int(md, feed, md_global):
    detector = md.ArabicIsolatedFormPlugin()
    md_global("_ARABIC_ISOLATED_FORM", "x")
    with pytest.raises(TypeError, match="^int object expected; got str$"):
        feed(detector, "ب")
    assert detector._character_count == 1


def test_init_method_resets_the_counters(md, feed):
    detector = feed(md.CjkUncommonPlugin(), "丂" * 8)
    detector.__init__()
    assert (detector._character_count, detector._uncommon_count) == (0, 0)


@pytest.mark.parametrize("text, ratio", [
    ("éÉéÉ ", 0.4), ("aAaA ", 0.0), ("éÉéÉ1", 0.0), ("AAAa ", 0.0),
    ("éÉ" * 32 + " ", 62 / 65), ("éÉ" * 32 + "é ", 0.0),
])
def test_upper_lower(md, feed, text, ratio):
    assert feed(md.ArchaicUpperLowerPlugin(), text).ratio == ratio


def test_upper_lower_second_separator_opens_a_chunk(md, feed):
    detector = feed(md.ArchaicUpperLowerPlugin(), "ab  ")
    assert (detector._character_count_since_last_sep, detector._last_alpha_seen) == (1, " ")


def test_int_fields_keep_any_size(md):
    detector = md.TooManyAccentuatedPlugin()
    detector._character_count = 1 << 80
    detector._accentuated_count = 1 << 79
    assert detector._character_count == 1 << 80
    assert detector.ratio == 0.5
