"""Foreign-function backend, declaration half: type look-ups through an FFI
object against the stdlib ctypes building the same types in the same run.

- 10,000 distinct array texts "int *[N]" through a new FFI's typeof (parse,
  realize, cache) against ctypes making POINTER(c_int) * N.
- The first look-up of 1,000 structs of a generated compiled module (text
  parsed, struct realized, its fields read from the static tables when the
  field offset is asked for) against ctypes defining the same 1,000
  Structure classes. The module's tables are put back to their opcodes and
  the module bound again before each run, so that every run looks each
  struct up for the first time. A bound module's FFI is never freed (its
  tables live as long as the process), so each run leaves its FFI and type
  cache behind: about half a megabyte, which is why the case runs once per
  sample.
- A cached typeof hit against the least a cache hit costs from Python: a
  call of a Python function doing one dict look-up.
"""

import ctypes
import importlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from itertools import repeat
from pathlib import Path

import _ligo_backend as b

from harness import Case

ARRAYS = 10_000
STRUCTS = 1_000
HITS = 1_000
HEADER_DIR = Path(__file__).resolve().parent.parent / "tests" / "cmodules"

# Each struct: int a; long b; short c; checked against the compiler.
STRUCT_SOURCE = """\
#include "ligo_module.h"

{structs}

enum {{ T_INT, T_LONG, T_SHORT, T_FN, T_FN_END, T_FIRST_STRUCT }};
#define T_COUNT (T_FIRST_STRUCT + {n})

static ligo_op_t types[T_COUNT];
static ligo_op_t pristine[T_COUNT] = {{
    [T_INT] = LIGO_OP(LIGO_OP_PRIM, 7), [T_LONG] = LIGO_OP(LIGO_OP_PRIM, 9),
    [T_SHORT] = LIGO_OP(LIGO_OP_PRIM, 5), [T_FN] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
{records}
}};

static const struct ligo_field fields[] = {{
{fields}
}};

static const struct ligo_struct_union struct_unions[] = {{
{entries}
}};

static void *slots[28];
static struct ligo_descriptor descriptor;

/* Puts every slot back to its opcode, dropping what it was realized into. */
static PyObject *w_reset(PyObject *self, PyObject *unused) {{
    (void)self;
    (void)unused;
    for (int i = 0; i < T_COUNT; i++) {{
        if (types[i] && !((uintptr_t)types[i] & 1))
            Py_DECREF((PyObject *)types[i]);
        types[i] = pristine[i];
    }}
    return PyLong_FromLong(0);
}}

static PyObject *w_descriptor(PyObject *self, PyObject *unused) {{
    (void)self;
    (void)unused;
    return PyLong_FromVoidPtr(&descriptor);
}}

static const struct ligo_global globals[] = {{
    {{"descriptor", (void *)w_descriptor, LIGO_OP(LIGO_OP_BUILTIN_NOARGS, T_FN), NULL}},
    {{"reset", (void *)w_reset, LIGO_OP(LIGO_OP_BUILTIN_NOARGS, T_FN), NULL}},
}};

static const struct ligo_type_context context = {{
    types, globals, fields, struct_unions, NULL, NULL, 2, {n}, 0, 0, NULL, T_COUNT, 0,
}};

static struct ligo_descriptor descriptor = {{"ligo_bench_structs", 0x2801, slots, &context}};

PyMODINIT_FUNC PyInit_ligo_bench_structs(void) {{
    memcpy(types, pristine, sizeof types);
    return ligo_bind(&descriptor);
}}
"""


def struct_names(n):
    return [f"s{i:04d}" for i in range(n)]


def generated_module(folder):
    """Writes, compiles and imports the module of STRUCTS structs; None
    without a C compiler."""
    cc = shutil.which("gcc") or shutil.which("cc")
    if not cc:
        return None
    names = struct_names(STRUCTS)
    source = STRUCT_SOURCE.format(
        n=STRUCTS,
        structs="\n".join(f"struct {s} {{ int a; long b; short c; }};" for s in names),
        records="\n".join(f"    [T_FIRST_STRUCT + {i}] = LIGO_OP(LIGO_OP_RECORD, {i})," for i in range(STRUCTS)),
        fields="\n".join(
            f"    LIGO_FIELD(struct {s}, a, T_INT), LIGO_FIELD(struct {s}, b, T_LONG), "
            f"LIGO_FIELD(struct {s}, c, T_SHORT)," for s in names),
        entries="\n".join(
            f'    {{"{s}", T_FIRST_STRUCT + {i}, LIGO_SU_CHECK_FIELDS, sizeof(struct {s}), '
            f"_Alignof(struct {s}), {3 * i}, 3}}," for i, s in enumerate(names)))
    c_file = Path(folder) / "ligo_bench_structs.c"
    c_file.write_text(source)
    target = Path(folder) / ("ligo_bench_structs" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-I", sysconfig.get_paths()["include"], "-I", str(HEADER_DIR),
                    str(c_file), "-o", str(target)], check=True)
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module("ligo_bench_structs")
    finally:
        sys.path.remove(str(folder))


def cases():
    texts = [f"int *[{n}]" for n in range(1, ARRAYS + 1)]
    lengths = range(1, ARRAYS + 1)

    def arrays_ours():
        typeof = b.FFI().typeof
        for text in texts:
            typeof(text)

    def arrays_ctypes():
        pointer = ctypes.POINTER(ctypes.c_int)
        for n in lengths:
            pointer * n

    result = [Case(f"{ARRAYS} distinct 'int *[N]' through FFI.typeof vs ctypes", arrays_ctypes, arrays_ours,
                   number=1, goal=0.5, per=ARRAYS)]

    folder = tempfile.mkdtemp(prefix="ligo-bench-")
    module = generated_module(folder)
    if module is not None:
        struct_texts = ["struct " + s for s in struct_names(STRUCTS)]
        init = b._init_ligo_1_0_external_module
        state = {"lib": module.lib}

        def structs_ours():
            lib = state["lib"]
            lib.reset()
            fresh = init(lib.descriptor())
            state["lib"] = fresh.lib
            offsetof = fresh.ffi.offsetof
            for text in struct_texts:
                offsetof(text, "c")

        fields = [("a", ctypes.c_int), ("b", ctypes.c_long), ("c", ctypes.c_short)]
        names = struct_names(STRUCTS)

        def structs_ctypes():
            for name in names:
                type(name, (ctypes.Structure,), {"_fields_": fields}).c.offset

        result.append(Case(f"first look-up of {STRUCTS} structs of a compiled module vs ctypes",
                           structs_ctypes, structs_ours, number=1, goal=0.5, per=STRUCTS))

    ffi = b.FFI()
    typeof = ffi.typeof
    typeof("int *")
    cache = {"int *": typeof("int *")}
    key = "int *"

    def calls(fn, *args):
        def run(fn=fn, args=args):
            for _ in repeat(None, HITS):
                fn(*args)
        return run

    result.append(Case("FFI.typeof('int *') hit vs lambda: cache[key]", calls(lambda: cache[key]),
                       calls(typeof, "int *"), goal=3, per=HITS))
    return result
