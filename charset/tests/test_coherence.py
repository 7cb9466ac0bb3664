"""coherence_ratio: candidates, thresholds, inclusion lists, and real text."""

import pytest


def test_texts_without_scored_layers(cd):
    assert cd.coherence_ratio.__wrapped__("1234 5678 !!!") == []
    assert cd.coherence_ratio.__wrapped__("short words only") == []


def test_inclusion_list_markers(cd, catalog_text):
    text = catalog_text("fr", 2000)
    latin_only = cd.coherence_ratio.__wrapped__(text, 0.1, "Latin Based")
    assert latin_only
    assert all(cd.get_target_features(name)[1] for name, _ in latin_only)
    assert [name for name, _ in cd.coherence_ratio.__wrapped__(text, 0.1, "German")] == ["German"]
    with pytest.raises(ValueError, match="^ not available$"):
        cd.coherence_ratio.__wrapped__(text, 0.1, "")
    with pytest.raises(ValueError, match="^ German not available$"):
        cd.coherence_ratio.__wrapped__(text, 0.1, "French, German")
    with pytest.raises(ValueError, match="^Klingon not available$"):
        cd.coherence_ratio.__wrapped__(text, 0.1, "Klingon")


def test_threshold_and_sufficient_matches(cd, tables):
    letters = "abcdefghijklmnopqrstuvwxyz"
    tables({"One": letters, "Two": letters, "Three": letters, "Four": letters})
    text = "".join(c * (30 - i) for i, c in enumerate(letters))
    ratios = cd.coherence_ratio.__wrapped__(text)
    # Three sufficient matches stop the layer.
    assert ratios == [("One", 1.0), ("Two", 1.0), ("Three", 1.0)]
    everything = cd.coherence_ratio.__wrapped__(text, 1.0, "Four,One")
    assert everything == [("Four", 1.0), ("One", 1.0)]
    assert cd.coherence_ratio.__wrapped__(text, 1.0000001, "Four") == []


def test_ratios_have_four_places_and_are_sorted(cd, catalog_text):
    result = cd.coherence_ratio.__wrapped__(catalog_text("de", 3000), 0.0)
    assert [r for _, r in result] == sorted((r for _, r in result), reverse=True)
    assert all(round(r, 4) == r for _, r in result)


def test_argument_checks(cd):
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        cd.coherence_ratio.__wrapped__("abc", 0.1, 3)
    with pytest.raises(TypeError, match="^float object expected; got str$"):
        cd.coherence_ratio.__wrapped__("abc", "0.1")
    assert cd.coherence_ratio.__wrapped__("abc", 1) == []


def test_cache(cd):
    assert cd.coherence_ratio.cache_info().maxsize == 2048
    text = "plusieurs mots en français pour remplir une couche assez longue"
    assert cd.coherence_ratio(text) is cd.coherence_ratio(text)


@pytest.mark.parametrize("folder, language, native_script", [
    ("fr", "French", False), ("de", "German", False), ("es", "Spanish", False),
    ("pl", "Polish", False), ("ru", "Russian", True), ("el", "Greek", True),
    ("ja", "Japanese", True), ("zh_CN", "Chinese", True),
])
def test_held_out_text_ranks_its_language_first(cd, catalog_text, folder, language,
                                                native_script):
    text = catalog_text(folder, 4000, native_script=native_script)
    result = cd.coherence_ratio.__wrapped__(text)
    assert result
    assert result[0][0] == language, result[:4]
