"""A short tour of the foreign-function backend: describe C types, lay out
structs as the C compiler does, allocate and fill C memory, and look at it
through slices, byte buffers and handles; then load the C library and zlib,
call their functions, and hand C a Python function to call back. Each line
printed says what was just done and what came back."""

import _ligo_backend as b

SL_MSVC_BITFIELDS = 0x1

c_int = b.new_primitive_type("int")
c_char = b.new_primitive_type("char")
c_double = b.new_primitive_type("double")
c_uint = b.new_primitive_type("unsigned int")
int_ptr = b.new_pointer_type(c_int)
print("types are made once: new_pointer_type(int) asked twice gives the same object:",
      b.new_pointer_type(c_int) is int_ptr)

# struct sample { char tag; unsigned ready:1; unsigned level:3; int count; double values[]; }
sample = b.new_struct_type("struct sample")
b.complete_struct_or_union(sample, [
    ("tag", c_char),
    ("ready", c_uint, 1),
    ("level", c_uint, 3),
    ("count", c_int),
    ("values", b.new_array_type(b.new_pointer_type(c_double), None)),
])
print(f"\nlaid out {sample.cname}: {b.sizeof(sample)} bytes, aligned to {b.alignof(sample)}"
      " (the open array 'values' adds nothing until an object gets items)")
for name, field in sample.fields:
    if field.bitsize >= 0:
        bits = f"{field.bitsize} bit{'s' if field.bitsize > 1 else ''} from bit {field.bitshift}"
        print(f"  {name:6} {bits} of the {field.type.cname} at offset {field.offset}"
              " (the bits after 'tag', as gcc puts them)")
    else:
        print(f"  {name:6} {field.type.cname} at offset {field.offset}")

# The same start under MSVC's rules, where bit fields never share storage with
# an ordinary field: 'ready' and 'level' get an unsigned int of their own.
ms = b.new_struct_type("struct ms_sample")
b.complete_struct_or_union(ms, [("tag", c_char), ("ready", c_uint, 1), ("level", c_uint, 3)],
                           None, -1, -1, SL_MSVC_BITFIELDS)
print(f"with MSVC bit-field rules the same start takes {b.sizeof(ms)} bytes:",
      ", ".join(f"{n} at offset {f.offset}" for n, f in ms.fields))

p = b.newp(b.new_pointer_type(sample), {"tag": b"S", "ready": 1, "level": 5, "count": 3,
                                        "values": [0.5, 1.5, 2.5]})
print(f"\nnewp() of a sample with three values: {p}"
      f" ({b.sizeof(sample)} for the struct, 3 x 8 for the values)")
print("  read back: tag", p.tag, "ready", p.ready, "level", p.level, "count", p.count,
      "values", list(p.values))
try:
    p.level = 8
except OverflowError as e:
    print("  storing 8 in the 3-bit 'level' is refused:", e)

numbers = b.newp(b.new_array_type(int_ptr, None), list(range(10)))
middle = numbers[3:7]
print(f"\nan int[10] holding 0..9; numbers[3:7] is {middle}, items {list(middle)}")
print("  (numbers + 7) - (numbers + 3) counts items, not bytes:", (numbers + 7) - (numbers + 3))

raw = b.buffer(numbers)
raw[0:4] = (1234).to_bytes(4, "little")
print(f"a byte buffer over the same memory ({len(raw)} bytes); writing 1234 into bytes 0-3"
      f" changes numbers[0] to {numbers[0]}")

text = b.newp(b.new_array_type(b.new_pointer_type(c_char), None), b"hello, world")
print(f"\na char[] from b'hello, world': string() reads up to the NUL: {b.string(text)!r},"
      f" unpack(text, 5) reads 5 chars: {b.unpack(text, 5)!r}")

keeper = {"any": "python object"}
handle = b.newp_handle(b.new_pointer_type(b.new_void_type()), keeper)
back = b.from_handle(b.cast(b.typeof(handle), handle))
print(f"a handle is a void * for C code to hold: {handle};"
      f" from_handle() gives the very object back: {back is keeper}")

print("\ncasts convert as C does:")
for value, ctype in [(300, "unsigned char"), (-1, "unsigned short"), (2.75, "int")]:
    print(f"  cast({ctype}, {value!r}) =", int(b.cast(b.new_primitive_type(ctype), value)))
try:
    b.newp(b.new_pointer_type(b.new_primitive_type("signed char")), 200)
except OverflowError as e:
    print("while storing checks the range: newp(signed char *, 200) raises", repr(e))

print("\ncalling C through libffi:")
libc = b.load_library("libc.so.6")
libz = b.load_library("libz.so.1")
size_t, c_long = b.new_primitive_type("size_t"), b.new_primitive_type("long")
char_ptr = b.new_pointer_type(c_char)
uchar_ptr = b.new_pointer_type(b.new_primitive_type("unsigned char"))
strlen = libc.load_function(b.new_function_type((char_ptr,), size_t), "strlen")
print(f"  {libc} gives strlen as {b.typeof(strlen).cname}; strlen(b'hello, world') =",
      strlen(b"hello, world"), "(the bytes object's own memory is passed, not a copy)")
c_ulong = b.new_primitive_type("unsigned long")
crc32 = libz.load_function(b.new_function_type((c_ulong, uchar_ptr, c_uint), c_ulong), "crc32")
print("  zlib's crc32 of b'hello' =", hex(crc32(0, b"hello", 5)))
div_t = b.new_struct_type("div_t")
b.complete_struct_or_union(div_t, [("quot", c_int), ("rem", c_int)])
r = libc.load_function(b.new_function_type((c_int, c_int), div_t), "div")(17, 5)
print(f"  div(17, 5) returns a struct by value: {r} with quot {r.quot} and rem {r.rem}")
snprintf = libc.load_function(b.new_function_type((char_ptr, size_t, char_ptr), c_int, 1), "snprintf")
out = b.newp(b.new_array_type(char_ptr, 64))
snprintf(out, 64, b"%d apples at %.2f", b.cast(c_int, 3), b.cast(c_double, 0.5))
print("  snprintf is variadic: the extra arguments are cdata of their C types:", b.string(out))
open_ = libc.load_function(b.new_function_type((char_ptr, c_int), c_int), "open")
open_(b"/no/such/file", 0)
print("  open() of a missing file failed; the errno it left, kept for this thread:", b.get_errno())

print("\nC calling Python back:")
compare_t = b.new_function_type((int_ptr, int_ptr), c_int)
qsort = libc.load_function(b.new_function_type((b.new_pointer_type(b.new_void_type()), size_t, size_t,
                                                  compare_t), b.new_void_type()), "qsort")
calls = []
def by_last_digit(x, y):
    calls.append(1)
    return x[0] % 10 - y[0] % 10
numbers = b.newp(b.new_array_type(int_ptr, None), [42, 17, 93, 5, 61, 28])
compare = b.callback(compare_t, by_last_digit)
qsort(numbers, 6, 4, compare)
print(f"  {compare}\n  sorted by last digit with qsort: {list(numbers)}, after {len(calls)} calls into Python")

print("\nC declarations as text, through an FFI object:")
ffi = b.FFI()
print("  ffi.typeof('int *[5]') =", ffi.typeof("int *[5]"), "and 'int(*)(char, ...)' =",
      ffi.typeof("int(*)(char, ...)"))
print("  a text is parsed once per FFI: typeof('int *') is typeof('int *'):",
      ffi.typeof("int *") is ffi.typeof("int *"))
try:
    ffi.typeof("unsigned struct point")
except ffi.error as e:
    print("  a declaration it cannot read is refused with the place shown:", *str(e).split("\n"), sep="\n    ")

# A module used without a C compiler hands FFI() its tables as byte strings:
# here size_t strlen(char *) and a constant, then the running program opened.
word = lambda v: v.to_bytes(4, "big", signed=True)
op = lambda code, arg: word(arg << 8 | code)
# Slot 0: a function of result slot 3 whose argument words follow it, closed
# at slot 2; then size_t, char * and char.
types = op(13, 3) + op(17, 4) + op(15, 0) + op(1, 28) + op(3, 5) + op(1, 2)
abi = b.FFI(module_name="demo", _version=0x2601, _types=types,
            _globals=(op(31, 0) + b"LIMIT", 80, op(35, 0) + b"strlen", 0))
lib = abi.dlopen(None)
print(f"  {lib}: lib.strlen(b'tables from bytes') = {lib.strlen(b'tables from bytes')},"
      f" lib.LIMIT = {lib.LIMIT}, lib.__all__ = {lib.__all__}")
abi.dlclose(lib)
try:
    lib.strlen
except abi.error as e:
    print("  after dlclose:", e)

try:
    import ligo_test_basic as compiled  # a test module over static tables, when the tests were built
except ImportError:
    compiled = None
if compiled:
    module_ffi, clib = compiled.ffi, compiled.lib
    print(f"\na compiled module's tables: {module_ffi.list_types()[1][:3]}..., struct point is"
          f" {module_ffi.sizeof('struct point')} bytes,"
          f" its y at offset {module_ffi.offsetof('point_t', 'y')};")
    print(f"  lib.add(2, 3) = {clib.add(2, 3)},"
          f" and as a C function pointer {module_ffi.addressof(clib, 'add')}; lib.BIG_U = {clib.BIG_U:#x}")

try:
    import ligo_test_extern as with_externs  # a test module with extern "Python" functions
except ImportError:
    with_externs = None
if with_externs:
    xffi, xlib = with_externs.ffi, with_externs.lib
    print('\nextern "Python": C functions of a compiled module whose bodies are Python functions')
    print("  called before ffi.def_extern() attached anything, C gets 0 (and a note on stderr):",
          xlib.call_add(2, 3), flush=True)

    @xffi.def_extern()
    def py_add(a, b):
        return a * 10 + b

    print("  once py_add is attached, the module's C function call_add(2, 3) gets", xlib.call_add(2, 3))
    print("  a thread of C's own calls py_add(i, 1) for i in 0..9; the results add up to", xlib.call_on_thread(10, 1))
