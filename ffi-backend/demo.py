"""A short tour of the foreign-function backend: describe C types, lay out a
struct, allocate and fill C memory, and look at it through views and buffers."""

import _ligo_backend as b

c_int = b.new_primitive_type("int")
c_char = b.new_primitive_type("char")
c_double = b.new_primitive_type("double")
int_ptr = b.new_pointer_type(c_int)

# struct sample { char tag; int count; double values[]; } with two bit fields
# packed into a flags word after the tag.
flags = b.new_primitive_type("unsigned int")
sample = b.new_struct_type("struct sample")
b.complete_struct_or_union(sample, [
    ("tag", c_char),
    ("ready", flags, 1),
    ("level", flags, 3),
    ("count", c_int),
    ("values", b.new_array_type(b.new_pointer_type(c_double), None)),
])
print("layout of", sample.cname, "size", b.sizeof(sample), "align", b.alignof(sample))
for name, field in sample.fields:
    bits = f" bits {field.bitshift}..{field.bitshift + field.bitsize - 1}" if field.bitsize >= 0 else ""
    print(f"  {name:7} {field.type.cname:12} offset {field.offset}{bits}")

p = b.newp(b.new_pointer_type(sample), {"tag": b"S", "ready": 1, "level": 5, "count": 3,
                                        "values": [0.5, 1.5, 2.5]})
print(p, "->", p.tag, p.ready, p.level, p.count, list(p.values))

numbers = b.newp(b.new_array_type(int_ptr, None), list(range(10)))
middle = numbers[3:7]
print("slice", middle, list(middle), "pointer difference", (numbers + 7) - (numbers + 3))

raw = b.buffer(numbers)
raw[0:4] = (1234).to_bytes(4, "little")
print("first item after a byte write:", numbers[0], "| buffer length", len(raw))

text = b.newp(b.new_array_type(b.new_pointer_type(c_char), None), b"hello, world")
print("string():", b.string(text), "unpack():", b.unpack(text, 5))

keeper = {"any": "python object"}
handle = b.newp_handle(b.new_pointer_type(b.new_void_type()), keeper)
print("handle", handle, "round trip:", b.from_handle(b.cast(b.typeof(handle), handle)) is keeper)

for value, ctype in [(300, "unsigned char"), (-1, "unsigned short"), (2.75, "int")]:
    print(f"cast({ctype}, {value!r}) =", int(b.cast(b.new_primitive_type(ctype), value)))
try:
    b.newp(b.new_pointer_type(b.new_primitive_type("signed char")), 200)
except OverflowError as e:
    print("range check:", e)
