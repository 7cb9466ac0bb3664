"""Fixtures of the charset engine's tests: the two native modules, a way to
swap a module global for one test, and real text from the system's gettext
catalogs (the held-out quarter that did not build the frequency tables)."""

import gettext
import zlib
from pathlib import Path

import pytest

LOCALE_DIR = Path("/usr/share/locale")


def _held_out(domain):
    return zlib.crc32(domain.encode()) % 4 == 0


def _catalog_text(folder, size=4000, held_out=True, min_length=1, native_script=False):
    """Translated messages of the folder's catalogs, up to size characters;
    native_script keeps only messages without ASCII letters (no untranslated
    names or placeholders)."""
    pieces, total = [], 0
    for path in sorted((LOCALE_DIR / folder / "LC_MESSAGES").glob("*.mo")):
        if held_out and not _held_out(path.stem):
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
    if total < size // 2:
        pytest.skip(f"not enough catalog text for {folder}")
    return "\n".join(pieces)[:size]


@pytest.fixture(scope="session")
def catalog_text():
    return _catalog_text


@pytest.fixture(scope="session")
def md():
    import glyphsift.md
    return glyphsift.md


@pytest.fixture(scope="session")
def cd():
    import glyphsift.cd
    return glyphsift.cd


@pytest.fixture
def md_global(md, monkeypatch):
    """Rebinds a global of glyphsift.md for one test, clearing md's caches."""
    caches = [md.mess_ratio, md.is_suspiciously_successive_range]

    def swap(name, value):
        monkeypatch.setitem(md.__dict__, name, value)
        for cache in caches:
            cache.cache_clear()
    yield swap
    for cache in caches:
        cache.cache_clear()


@pytest.fixture
def info(md):
    """A fresh CharInfo record updated with a character: info('é')."""
    def make(character):
        record = md.CharInfo()
        record.update(character)
        return record
    return make


@pytest.fixture
def cd_global(cd, monkeypatch):
    """Rebinds a global of glyphsift.cd for one test, clearing cd's caches."""
    caches = [cd.encoding_languages, cd.mb_encoding_languages, cd.get_target_features,
              cd.coherence_ratio]

    def swap(name, value):
        monkeypatch.setitem(cd.__dict__, name, value)
        for cache in caches:
            cache.cache_clear()
    yield swap
    for cache in caches:
        cache.cache_clear()


@pytest.fixture
def tables(cd_global):
    """Installs synthetic frequency tables: tables({"Lang": "abc", ...})."""
    def install(frequencies):
        frequencies = {name: list(chars) for name, chars in frequencies.items()}
        cd_global("FREQUENCIES", frequencies)
        cd_global("_FREQUENCIES_SET", {n: frozenset(c) for n, c in frequencies.items()})
        cd_global("_FREQUENCIES_RANK", {n: {ch: i for i, ch in enumerate(c)}
                                        for n, c in frequencies.items()})
        return frequencies
    return install
