"""The charset engine against plain-Python baselines doing comparable work.

mess_ratio (uncached, threshold out of reach) against a loop that only asks
unicodedata.category of every character; coherence_ratio (uncached) against
collections.Counter(text).most_common(); the popularity comparison of shuffled
Han characters against a 500-character table, at two sizes, against the same
window algorithm written in Python.
"""

import collections
import gettext
import random
import unicodedata
from pathlib import Path

from run import Case

LOCALE_DIR = Path("/usr/share/locale")
SIZE = 100_000


def catalog_text(folder, size=SIZE):
    pieces, total = [], 0
    for path in sorted((LOCALE_DIR / folder / "LC_MESSAGES").glob("*.mo")):
        try:
            with open(path, "rb") as fp:
                catalog = gettext.GNUTranslations(fp)
        except (OSError, UnicodeDecodeError, ValueError, LookupError):
            continue
        for value in catalog._catalog.values():
            if isinstance(value, str):
                pieces.append(value)
                total += len(value) + 1
        if total >= size:
            break
    text = "\n".join(pieces)
    while len(text) < size:
        text += "\n" + text
    return text[:size]


def category_loop(text):
    category = unicodedata.category
    for c in text:
        category(c)


def python_popularity(ranks, target, ordered):
    count = len(ordered)
    large = target > 26
    ratio = target / count
    positions = {c: i for i, c in enumerate(ordered)}
    pairs = [(lr, positions[c]) for c, lr in ranks.items() if c in positions]
    approved = 0
    for r, c in enumerate(ordered):
        if c not in ranks:
            continue
        L = ranks[c]
        D = abs(int(r * ratio) - L)
        if not large and D > 4:
            continue
        if large and D < target / 3:
            approved += 1
            continue
        before = sum(1 for lr, tp in pairs if lr < L and tp < r)
        after = sum(1 for lr, tp in pairs if lr >= L and tp >= r)
        if ((L == 0 and before <= 4) or (target - L == 0 and after <= 4)
                or (L > 0 and before / L >= 0.4) or (target - L > 0 and after / (target - L) >= 0.4)):
            approved += 1
    return approved / count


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
                        lambda t=text: category_loop(t), lambda t=text: mess(t, 1e9),
                        number=1, repeats=5))
    for name, text in texts.items():
        out.append(Case(f"coherence_ratio {name} 100k vs Counter",
                        lambda t=text: collections.Counter(t).most_common(),
                        lambda t=text: coherence(t), number=1, repeats=5))
    table = cd.FREQUENCIES["Chinese"][:500]
    ranks = {c: i for i, c in enumerate(table)}
    others = [chr(cp) for cp in range(0x4E00, 0x9FFF) if chr(cp) not in ranks]
    rng = random.Random(7)
    for size in (1000, 2000):
        han = table + rng.sample(others, size - len(table))
        rng.shuffle(han)
        out.append(Case(f"popularity {size} Han vs 500 (Python window)",
                        lambda h=han: python_popularity(ranks, len(table), h),
                        lambda h=han: cd.characters_popularity_compare("Chinese", h),
                        number=1, repeats=5))
    return out
