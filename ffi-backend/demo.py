"""A short tour of the foreign-function backend: describe C types, lay out
structs as the C compiler does, allocate and fill C memory, and look at it
through slices, byte buffers and handles. Each line printed says what was
just done and what came back."""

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
