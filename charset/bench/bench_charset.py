"""The charset engine against plain-Python baselines doing comparable work.

mess_ratio (uncached, threshold out of reach) against a loop that only asks
unicodedata.category of every character; coherence_ratio (uncached) against
collections.Counter(text).most_common(); the popularity comparison of shuffled
Han characters against a 500-character table, at two sizes, against the same
window algorithm written in Python.
"""

import collections
import random
import unicodedata

from harness import Case
from sift_samples import approved_characters, catalog_messages

SIZE = 100_000


def catalog_text(folder, size=SIZE):
    text = "\n".join(catalog_messages(folder, size, held_out_only=False))
    while len(text) < size:
        text += "\n" + text
    return text[:size]


def category_loop(text):
    category = unicodedata.category
    for c in text:
        category(c)


def python_popularity(ranks, ordered):
    return len(approved_characters(ranks, ordered)) / len(ordered)


def cases():
    import glyphsift.cd as cd
    import glyphsift.md as md

    mess = md.mess_ratio.__wrapped__
    coherence = cd.coherence_ratio.__wrapped__
    out = []
    texts = {name: catalog_text(folder) for name, folder in
             [("English", "en_GB"), ("French", "fr"), ("Russian", "ru"), ("Japanese", "ja")]}
    for name, text in texts.items():
        out.append(Case(f"mess_ratio {name} 100k vs category loop",
                        lambda t=text: category_loop(t), lambda t=text: mess(t, 1e9), goal=3))
    for name, text in texts.items():
        out.append(Case(f"coherence_ratio {name} 100k vs Counter",
                        lambda t=text: collections.Counter(t).most_common(),
                        lambda t=text: coherence(t)))
    table = cd.FREQUENCIES["Chinese"][:500]
    ranks = {c: i for i, c in enumerate(table)}
    others = [chr(cp) for cp in range(0x4E00, 0x9FFF) if chr(cp) not in ranks]
    rng = random.Random(7)
    for size in (1000, 2000):
        han = table + rng.sample(others, size - len(table))
        rng.shuffle(han)
        out.append(Case(f"popularity {size} Han vs 500 (Python window)",
                        lambda h=han: python_popularity(ranks, h),
                        lambda h=han: cd.characters_popularity_compare("Chinese", h)))
    return out
