"""Fixtures of the charset engine's tests: the two native modules, a way to
swap a module global for one test, and real text from the system's gettext
catalogs (the held-out quarter that did not build the frequency tables)."""

import pytest
from sift_samples import catalog_messages


def _catalog_text(folder, size=4000, held_out=True, min_length=1, native_script=False):
    """Translated messages of the folder's catalogs, up to size characters;
    native_script keeps only messages without ASCII letters (no untranslated
    names or placeholders)."""
    pieces = catalog_messages(folder, size, held_out, min_length, native_script)
    if sum(len(piece) + 1 for piece in pieces) < size // 2:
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


def _global_swapper(module, caches, monkeypatch):
    """Yields swap(name, value), which rebinds a global of module for one test;
    the module's caches are cleared on every swap and once more at the end."""
    def clear():
        for cache in caches:
            cache.cache_clear()

    def swap(name, value):
        monkeypatch.setitem(module.__dict__, name, value)
        clear()
    yield swap
    clear()


@pytest.fixture
def md_global(md, monkeypatch):
    """Rebinds a global of glyphsift.md for one test, clearing md's caches."""
    yield from _global_swapper(md, [md.mess_ratio, md.is_suspiciously_successive_range],
                               monkeypatch)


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
    yield from _global_swapper(cd, [cd.encoding_languages, cd.mb_encoding_languages,
                                    cd.get_target_features, cd.coherence_ratio], monkeypatch)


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
