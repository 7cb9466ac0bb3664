"""characters_popularity_compare on synthetic tables, against the window
algorithm written out plainly."""

import random
import string

import pytest
import sift_samples


def approved_characters(language_chars, ordered):
    return sift_samples.approved_characters({c: i for i, c in enumerate(language_chars)},
                                            ordered)


def reference(language_chars, ordered):
    """The comparison as the algorithm states it, in plain Python."""
    return len(approved_characters(language_chars, ordered)) / len(ordered)


ALPHABETS = {26: string.ascii_lowercase, 27: string.ascii_lowercase + "é",
             30: string.ascii_lowercase + "éèàç"}


@pytest.mark.parametrize("size", [26, 27, 30])
@pytest.mark.parametrize("seed", range(6))
def test_matches_the_window_algorithm(cd, tables, size, seed):
    letters = ALPHABETS[size]
    tables({"L": letters})
    rng = random.Random(seed * 31 + size)
    ordered = list(letters)
    # Perturb the order a little, drop some letters, add a foreign one.
    for _ in range(seed * 3):
        i, j = rng.randrange(size), rng.randrange(size)
        ordered[i], ordered[j] = ordered[j], ordered[i]
    ordered = [c for c in ordered if rng.random() > 0.15] + ["ж"]
    assert cd.characters_popularity_compare("L", ordered) == reference(letters, ordered)


def test_same_order_is_fully_approved(cd, tables):
    tables({"L": string.ascii_lowercase})
    assert cd.characters_popularity_compare("L", list(string.ascii_lowercase)) == 1.0


def test_small_alphabet_distance_limit(cd, tables):
    letters = string.ascii_lowercase
    tables({"L": letters})
    # 'f' (rank 5) first in the text: five places off its projected rank 0.
    ordered = ["f"] + [c for c in letters if c != "f"]
    assert reference(letters, ordered) == cd.characters_popularity_compare("L", ordered)
    # 'd' (rank 3) first: three places off, goes on to the window test.
    assert cd.characters_popularity_compare("L", ["d", "x"]) == reference(letters, ["d", "x"])


def test_large_alphabet_shortcut(cd, tables):
    letters = ALPHABETS[30]
    tables({"L": letters})
    for distance in (9, 10):
        ordered = [letters[distance]] + [c for c in letters if c != letters[distance]]
        assert cd.characters_popularity_compare("L", ordered) == reference(letters, ordered)


def test_unknown_language_and_no_overlap(cd, tables):
    tables({"L": "abc"})
    with pytest.raises(ValueError, match="^Klingon not available$"):
        cd.characters_popularity_compare("Klingon", ["a"])
    assert cd.characters_popularity_compare("L", ["x", "y"]) == 0.0
    with pytest.raises(ZeroDivisionError, match="^division by zero$"):
        cd.characters_popularity_compare("L", [])


def test_result_is_not_rounded(cd, tables):
    tables({"L": "abcdefghij"})
    assert cd.characters_popularity_compare("L", ["a", "y", "z"]) == 1 / 3


def test_character_listed_twice(cd, tables):
    letters = "abcdefghij"
    tables({"L": letters})
    ordered = ["a", "b", "a", "c"]
    assert cd.characters_popularity_compare("L", ordered) == reference(letters, ordered)


def test_ranks_convert_with_an_overflow_check(cd, tables, cd_global):
    tables({"L": "abc"})
    cd_global("_FREQUENCIES_RANK", {"L": {"a": 2 ** 70, "b": 1, "c": 2}})
    with pytest.raises(OverflowError):
        cd.characters_popularity_compare("L", ["a", "b"])
    cd_global("_FREQUENCIES_RANK", {"L": {"a": "0"}})
    with pytest.raises(TypeError, match="^int object expected; got str$"):
        cd.characters_popularity_compare("L", ["a"])


def test_tables_must_agree(cd, tables, cd_global):
    tables({"L": "abc"})
    cd_global("_FREQUENCIES_SET", {})
    with pytest.raises(KeyError, match="L"):
        cd.characters_popularity_compare("L", ["a"])


@pytest.mark.parametrize("ahead, approved", [("ab", True), ("a", False)])
def test_window_share_of_exactly_forty_percent(cd, tables, ahead, approved):
    letters = string.ascii_lowercase
    tables({"L": letters})
    # 'f' (rank 5) at text rank 5 of 26: two of the five letters ranked ahead
    # of it come before it in the text (2/5 = 0.4), few letters follow.
    fillers = iter("0123456789!?#$%&*+=@^~§¶")
    head = list(ahead) + [next(fillers) for _ in range(5 - len(ahead))]
    ordered = head + ["f", "g", "h"] + [next(fillers) for _ in range(18)]
    assert ("f" in approved_characters(letters, ordered)) is approved
    assert cd.characters_popularity_compare("L", ordered) == reference(letters, ordered)
