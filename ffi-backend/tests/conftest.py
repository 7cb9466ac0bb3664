"""Fixtures for the backend module's tests: the module itself, small type
builders and a C compiler probe that reports what gcc lays out."""

import itertools
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import layout_oracle  # noqa: E402  (helper module beside the tests)


@pytest.fixture(scope="session")
def backend():
    import _ligo_backend
    return _ligo_backend


@pytest.fixture(scope="session")
def t(backend):
    """Type builders by C spelling: t.int, t.ptr(x), t.arr(x, n), t.struct(...)."""
    cache = {}

    def prim(name):
        if name not in cache:
            cache[name] = backend.new_primitive_type(name)
        return cache[name]

    def ptr(item):
        return backend.new_pointer_type(item)

    def arr(item, length=None):
        return backend.new_array_type(backend.new_pointer_type(item), length)

    def struct(name, fields, *args, union=False):
        ct = (backend.new_union_type if union else backend.new_struct_type)(name)
        backend.complete_struct_or_union(ct, list(fields), None, *args)
        return ct

    def fn(args, result, ellipsis=False):
        return backend.new_function_type(tuple(args), result, int(ellipsis))

    ns = types.SimpleNamespace(prim=prim, ptr=ptr, arr=arr, struct=struct, fn=fn)
    for name in ("char", "short", "int", "long", "long long", "unsigned char", "unsigned int",
                 "signed char", "double", "float", "long double", "_Bool", "wchar_t",
                 "char16_t", "char32_t", "int8_t", "uint8_t", "int64_t", "uint64_t",
                 "unsigned short", "unsigned long long", "unsigned long", "size_t", "intptr_t"):
        setattr(ns, name.replace(" ", "_"), prim(name))
    ns.void = backend.new_void_type()
    ns.voidp = ptr(ns.void)
    ns.charp = ptr(ns.char)
    ns.intp = ptr(ns.int)
    return ns


@pytest.fixture(scope="session")
def c_probe(tmp_path_factory):
    """Compiles a C program with gcc, runs it and returns its standard output."""
    if not layout_oracle.compiler():
        pytest.skip("no C compiler")
    workdir = tmp_path_factory.mktemp("cprobe")
    return lambda source: layout_oracle.run_c(source, workdir)


@pytest.fixture(scope="session")
def c_library(tmp_path_factory):
    """Compiles C source into a shared object with gcc; returns its path."""
    if not layout_oracle.compiler():
        pytest.skip("no C compiler")
    workdir = tmp_path_factory.mktemp("clib")
    made = itertools.count()

    def build(source, *flags):
        return layout_oracle.compile_shared(source, workdir / f"libtest{next(made)}.so", *flags)
    return build


class Library:
    """A loaded library whose functions are fetched by C signature:
    lib.fn("strlen", [t.charp], t.size_t) or lib.fn(name, args, result, ellipsis=True)."""

    def __init__(self, backend, t, name):
        self.b, self.t = backend, t
        self.lib = backend.load_library(name)

    def fn(self, name, args, result, ellipsis=False):
        return self.lib.load_function(self.t.fn(args, result, ellipsis), name)

    def __getattr__(self, name):
        return getattr(self.lib, name)


@pytest.fixture(scope="session")
def libc(backend, t):
    return Library(backend, t, "libc.so.6")


@pytest.fixture(scope="session")
def libm(backend, t):
    return Library(backend, t, "libm.so.6")


@pytest.fixture(scope="session")
def libz(backend, t):
    return Library(backend, t, "libz.so.1")


@pytest.fixture(scope="session")
def load_c(backend, t, c_library):
    """A Library over C source compiled for the test."""
    return lambda source, *flags: Library(backend, t, c_library(source, *flags))
