"""mess_ratio: block sizes, early stop, the closing line feed, debug output,
rounding, and real text decoded right and wrong."""

import logging

import pytest


@pytest.fixture
def spy(md, md_global):
    """Replaces unicode_range by a recorder so tests see which characters the
    detectors reached."""
    seen = []
    original = md.unicode_range

    def recording(c):
        seen.append(c)
        return original(c)
    md_global("unicode_range", recording)
    return seen


@pytest.mark.parametrize("length, block", [(16, 32), (510, 32), (511, 64), (1023, 64),
                                           (1024, 128)])
def test_block_size(md, caplog, length, block):
    with caplog.at_level(1, logger="glyphsift"):
        md.mess_ratio.__wrapped__("a" * length, 0.2, True)
    assert caplog.messages[0] == (
        "Mess-detector extended-analysis start. intermediary_mean_mess_ratio_calc="
        f"{block} mean_mess_ratio=0.0 maximum_threshold=0.2")


def test_threshold_zero_stops_after_the_first_block(md, spy):
    text = "x" * 32 + "y" * 100
    assert md.mess_ratio.__wrapped__(text, 0.0) == 0.0
    assert "y" not in spy
    assert spy.count("x") == 32


def test_early_stop_skips_the_closing_line_feed(md, caplog):
    garbled = "\x01\x02\x03\x04" * 8 + "plain words follow here " * 4
    with caplog.at_level(1, logger="glyphsift"):
        score = md.mess_ratio.__wrapped__(garbled, 0.2, True)
    # 32 unprintable of 32 characters: the first block alone decides.
    assert score == 8.0
    assert "UnprintablePlugin'>: 8.0" in caplog.messages[-7]


def test_empty_text_feeds_only_the_line_feed(md):
    assert md.mess_ratio.__wrapped__("") == 0.0


def test_final_line_feed_closes_the_last_word(md):
    # Eleven words of which the last, unclosed, is bad: only the line feed
    # makes it count.
    text = "word " * 10 + "ab©c"
    assert md.mess_ratio.__wrapped__(text, 1e9) == round(4 / 44, 3)


@pytest.mark.parametrize("length, extremes", [(16, False), (17, True)])
def test_debug_lines(md, caplog, length, extremes):
    text = "abcdefghijklmnopqrstuvwxyz"[:length]
    with caplog.at_level(1, logger="glyphsift"):
        md.mess_ratio.__wrapped__(text, debug=True)
    assert all(r.levelno == md.TRACE for r in caplog.records)
    assert len(caplog.messages) == 1 + 2 * extremes + 9
    if extremes:
        assert caplog.messages[1] == "Starting with: " + text[:16]
        assert caplog.messages[2] == "Ending with: " + text[-16:]
    assert caplog.messages[-1] == "<class 'glyphsift.md.ArabicIsolatedFormPlugin'>: 0.0"


def test_argument_types(md):
    assert md.mess_ratio.__wrapped__("abc", 1) == 0.0
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        md.mess_ratio.__wrapped__("abc", 0.2, 1)
    with pytest.raises(TypeError, match="^float object expected; got str$"):
        md.mess_ratio.__wrapped__("abc", "0.2")


def test_result_has_three_places(md):
    # 1 unprintable in 7 characters (with the line feed): 8/7 = 1.142857...
    assert md.mess_ratio.__wrapped__("abcde\x01", 1e9) == 1.143


def test_cache_wrapper_calls_the_engine_once(md, md_global):
    md.mess_ratio("cached text")
    md.mess_ratio("cached text")
    assert md.mess_ratio.cache_info().hits >= 1


def test_detector_error_propagates_with_its_traceback(md, md_global):
    md_global("is_separator", lambda c: None)
    with pytest.raises(TypeError) as err:
        md.mess_ratio.__wrapped__("ab+cd")
    names = []
    tb = err.value.__traceback__
    while tb:
        names.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    assert names[-1] == ("feed_info", 505)
    assert names[-2][0] == "mess_ratio"


def test_replaced_feed_info_is_called_through_the_class(md, monkeypatch):
    calls = []
    original = md.TooManyAccentuatedPlugin.feed_info
    monkeypatch.setattr(md.TooManyAccentuatedPlugin, "feed_info",
                        lambda self, c, info: calls.append(c) or original(self, c, info))
    md.mess_ratio.__wrapped__("a1b")
    assert calls == ["a", "b"]


@pytest.mark.parametrize("folder, right, wrong", [
    ("ru", "cp1251", "cp1252"),
    ("ru", "cp1251", "koi8_r"),
    ("ru", "cp1251", "latin_1"),
    ("el", "cp1253", "cp1252"),
    ("fr", "cp1252", "cp850"),
])
def test_right_decoding_scores_lower(md, catalog_text, folder, right, wrong):
    text = catalog_text(folder, 3000)
    raw = text.encode(right, errors="ignore")
    good = md.mess_ratio.__wrapped__(raw.decode(right, errors="ignore"), 1e9)
    bad = md.mess_ratio.__wrapped__(raw.decode(wrong, errors="ignore"), 1e9)
    assert good < bad
    assert good < 0.2


@pytest.mark.parametrize("folder", ["ja", "zh_CN", "de", "en_GB"])
def test_real_text_is_clean(md, catalog_text, folder):
    assert md.mess_ratio.__wrapped__(catalog_text(folder, 3000), 1e9) < 0.2


@pytest.fixture
def feed_log(md, monkeypatch):
    """Records (detector class, character) for the three detectors that also
    receive the closing line feed."""
    log = []
    for name in ("UnprintablePlugin", "SuperWeirdWordPlugin", "ArchaicUpperLowerPlugin"):
        cls = getattr(md, name)
        original = cls.feed_info

        def recording(self, c, info, original=original, name=name):
            log.append((name, c))
            return original(self, c, info)
        monkeypatch.setattr(cls, "feed_info", recording)
    return log


def test_empty_text_feeds_the_line_feed_in_order(md, feed_log):
    assert md.mess_ratio.__wrapped__("") == 0.0
    assert feed_log == [("SuperWeirdWordPlugin", "\n"), ("ArchaicUpperLowerPlugin", "\n"),
                        ("UnprintablePlugin", "\n")]


def test_stopping_early_feeds_no_line_feed(md, feed_log):
    md.mess_ratio.__wrapped__("\x01" * 40, 0.5)
    assert len(feed_log) == 3 * 32
    assert ("UnprintablePlugin", "\n") not in feed_log


def test_cached_range_pairs_stay_intact(md):
    # The range test's cache keeps the argument tuples of its misses as keys:
    # every pair the detector asked about must be found again afterwards.
    test = md.is_suspiciously_successive_range
    test.cache_clear()
    md.mess_ratio.__wrapped__("abжзλμ中文カナ한국", 1e9)
    pairs = [("Basic Latin", "Basic Latin"), ("Basic Latin", "Cyrillic"),
             ("Cyrillic", "Cyrillic"), ("Cyrillic", "Greek and Coptic"),
             ("Greek and Coptic", "Greek and Coptic"),
             ("Greek and Coptic", "CJK Unified Ideographs"),
             ("CJK Unified Ideographs", "CJK Unified Ideographs"),
             ("CJK Unified Ideographs", "Katakana"), ("Katakana", "Katakana"),
             ("Katakana", "Hangul Syllables"), ("Hangul Syllables", "Hangul Syllables")]
    assert test.cache_info().currsize == len(pairs)
    hits = test.cache_info().hits
    for a, b in pairs:
        assert test(a, b) is test.__wrapped__(a, b)
    assert test.cache_info().hits == hits + len(pairs)


def test_a_global_rebound_mid_text_is_read_from_then_on(md, md_global):
    # A companion rebinds another global on its fifth call: every character
    # from the one being classified on goes to the new function.
    seen = []
    original = md.is_punctuation

    def block(c):
        seen.append(c)
        return "Latin-1 Supplement"

    def punctuation(c):
        punctuation.calls += 1
        if punctuation.calls == 5:
            md.__dict__["unicode_range"] = block
        return original(c)
    punctuation.calls = 0

    md_global("unicode_range", md.unicode_range)  # restored after the test
    md_global("is_punctuation", punctuation)
    text = "éàèùâêîôûç" * 2
    md.mess_ratio(text)
    assert seen == list(text[4:])
