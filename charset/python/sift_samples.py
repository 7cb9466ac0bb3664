"""Real text and plain-Python baselines shared by the charset engine's tests,
benchmark and table generator: the translated messages of the system's gettext
catalogs, the rule that holds a quarter of them out of the frequency tables,
and the popularity window algorithm written out plainly."""

import gettext
import zlib
from pathlib import Path

LOCALE_DIR = Path("/usr/share/locale")


def held_out(domain):
    """A quarter of the catalog domains is kept out of the frequency tables,
    so tests can score real text that did not shape them."""
    return zlib.crc32(domain.encode()) % 4 == 0


def catalog_messages(folder, size, held_out_only=True, min_length=1, native_script=False):
    """Translated messages of the folder's catalogs (of the held-out quarter,
    or all), in a stable order, until they hold size characters counting one
    separator each; native_script keeps only messages without ASCII letters
    (no untranslated names or placeholders)."""
    pieces, total = [], 0
    for path in sorted((LOCALE_DIR / folder / "LC_MESSAGES").glob("*.mo")):
        if held_out_only and not held_out(path.stem):
            continue
        try:
            with open(path, "rb") as fp:
                catalog = gettext.GNUTranslations(fp)
        except (OSError, UnicodeDecodeError, ValueError, LookupError):
            continue
        for key, value in sorted(catalog._catalog.items(), key=lambda kv: str(kv[0])):
            if native_script and any("a" <= c.lower() <= "z" for c in str(value)):
                continue
            if isinstance(value, str) and key and len(value) >= min_length:
                pieces.append(value)
                total += len(value) + 1
        if total >= size:
            break
    return pieces


def approved_characters(ranks, ordered):
    """The characters of ordered (a text's characters, most frequent first)
    that the popularity comparison approves against a language's table, given
    as {character: rank}."""
    target, count = len(ranks), len(ordered)
    large = target > 26
    ratio = target / count
    positions = {c: i for i, c in enumerate(ordered)}
    pairs = [(lr, positions[c]) for c, lr in ranks.items() if c in positions]
    approved = []
    for r, c in enumerate(ordered):
        if c not in ranks:
            continue
        L = ranks[c]
        D = abs(int(r * ratio) - L)
        if not large and D > 4:
            continue
        if large and D < target / 3:
            approved.append(c)
            continue
        before = sum(1 for lr, tp in pairs if lr < L and tp < r)
        after = sum(1 for lr, tp in pairs if lr >= L and tp >= r)
        if ((L == 0 and before <= 4) or (target - L == 0 and after <= 4)
                or (L > 0 and before / L >= 0.4) or (target - L > 0 and after / (target - L) >= 0.4)):
            approved.append(c)
    return approved
