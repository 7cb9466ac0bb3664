"""The argument errors of every Python-callable entry of both modules, text
for text: too many arguments, a required one left out, an unknown keyword,
one given by position and by name."""

import pytest

AT_MOST = "{}() takes at most {} {}argument{} ({} given)"
MISSING = "{}() missing required argument '{}' (pos {})"
INVALID = "'{}' is an invalid keyword argument for {}()"
TWICE = "argument for {}() given by name ('{}') and position (1)"

# (call target, its name in messages, its parameters, how many are required)
ENTRIES = [
    ("md.is_suspiciously_successive_range.__wrapped__", "is_suspiciously_successive_range",
     ["unicode_range_a", "unicode_range_b"], 2),
    ("md.mess_ratio.__wrapped__", "mess_ratio", ["decoded_sequence", "maximum_threshold", "debug"], 1),
    ("cd.alpha_unicode_split", "alpha_unicode_split", ["decoded_sequence"], 1),
    ("cd.alphabet_languages", "alphabet_languages", ["characters", "ignore_non_latin"], 1),
    ("cd.characters_popularity_compare", "characters_popularity_compare", ["language", "ordered_characters"], 2),
    ("cd.coherence_ratio", "coherence_ratio", ["decoded_sequence", "threshold", "lg_inclusion"], 1),
    ("cd.encoding_languages", "encoding_languages", ["iana_name"], 1),
    ("cd.encoding_unicode_range", "encoding_unicode_range", ["iana_name"], 1),
    ("cd.filter_alt_coherence_matches", "filter_alt_coherence_matches", ["results"], 1),
    ("cd.get_target_features", "get_target_features", ["language"], 1),
    ("cd.is_suspiciously_successive_range", "is_suspiciously_successive_range",
     ["unicode_range_a", "unicode_range_b"], 2),
    ("cd.mb_encoding_languages", "mb_encoding_languages", ["iana_name"], 1),
    ("cd.merge_coherence_ratios", "merge_coherence_ratios", ["results"], 1),
    ("cd.unicode_range_languages", "unicode_range_languages", ["primary_range"], 1),
    ("md.CharInfo().update", "update", ["character"], 1),
    ("plugin.feed_info", "feed_info", ["character", "info"], 2),
    ("plugin.reset", "reset", [], 0),
    ("plugin.__init__", "__init__", [], 0),
]


def cases():
    for target, name, params, required in ENTRIES:
        n = len(params)
        yield f"{target}({', '.join(['x'] * (n + 1))})", AT_MOST.format(name, n, "", "" if n == 1 else "s", n + 1)
        if n == 0:
            yield f"{target}(bogus=1)", AT_MOST.format(name, 0, "keyword ", "s", 1)
            continue
        yield f"{target}()", MISSING.format(name, params[0], 1)
        if n > 1:
            yield f"{target}({params[-1]}=x)", MISSING.format(name, params[0], 1)
            # With every parameter required this call has two faults, and the
            # interpreter's parser names the one left out first.
            yield f"{target}(x, {params[0]}=x)", (TWICE.format(name, params[0]) if required < n
                                                 else MISSING.format(name, params[1], 2))
        if n > required:
            yield f"{target}({', '.join(['x'] * required)}, bogus=1)", INVALID.format("bogus", name)


@pytest.mark.parametrize("call, message", list(cases()))
def test_argument_error_texts(md, cd, call, message):
    names = {"md": md, "cd": cd, "x": "x", "plugin": md.ArabicIsolatedFormPlugin()}
    with pytest.raises(TypeError) as err:
        eval(call, names)
    assert str(err.value) == message
