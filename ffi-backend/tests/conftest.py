"""Fixtures for the backend module's tests: the module itself, small type
builders and a C compiler probe that reports what gcc lays out."""

import os
import shutil
import subprocess
import types

import pytest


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

    ns = types.SimpleNamespace(prim=prim, ptr=ptr, arr=arr, struct=struct)
    for name in ("char", "short", "int", "long", "long long", "unsigned char", "unsigned int",
                 "signed char", "double", "float", "long double", "_Bool", "wchar_t",
                 "char16_t", "char32_t", "int8_t", "uint8_t", "int64_t", "uint64_t",
                 "unsigned short", "unsigned long long"):
        setattr(ns, name.replace(" ", "_"), prim(name))
    ns.void = backend.new_void_type()
    ns.voidp = ptr(ns.void)
    ns.charp = ptr(ns.char)
    ns.intp = ptr(ns.int)
    return ns


@pytest.fixture(scope="session")
def c_probe(tmp_path_factory):
    """Compiles a C program with gcc, runs it and returns its standard output."""
    compiler = shutil.which("gcc") or shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler")
    workdir = tmp_path_factory.mktemp("cprobe")
    counter = iter(range(1000))

    def run(source):
        n = next(counter)
        src = workdir / f"probe{n}.c"
        exe = workdir / f"probe{n}"
        src.write_text(source)
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        subprocess.run([compiler, "-std=gnu11", "-w", "-o", str(exe), str(src)], check=True, env=env)
        return subprocess.run([str(exe)], check=True, capture_output=True, text=True, env=env).stdout

    return run
