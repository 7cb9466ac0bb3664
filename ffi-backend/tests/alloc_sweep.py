"""The paths the allocation-failure sweep runs for the FFI backend
(./run alloc-sweep ffi-backend)."""

from allocfail import Sweep

TYPES = """
import _ligo_backend as b
c_int = b.new_primitive_type("int")
c_char = b.new_primitive_type("char")
c_double = b.new_primitive_type("double")
c_uint = b.new_primitive_type("unsigned int")
size_t = b.new_primitive_type("size_t")
int_ptr = b.new_pointer_type(c_int)
char_ptr = b.new_pointer_type(c_char)
"""

SWEEPS = [
    Sweep("ffi-import", body="import _ligo_backend"),
    Sweep("ffi-types", prepare="import _ligo_backend as b", body="""
        c_int = b.new_primitive_type("int")
        c_uint = b.new_primitive_type("unsigned int")
        c_double = b.new_primitive_type("double")
        int_ptr = b.new_pointer_type(c_int)
        sample = b.new_struct_type("struct sample")
        b.complete_struct_or_union(sample, [
            ("tag", b.new_primitive_type("char")),
            ("ready", c_uint, 1),
            ("level", c_uint, 3),
            ("count", c_int),
            ("values", b.new_array_type(b.new_pointer_type(c_double), None)),
        ])
        p = b.newp(b.new_pointer_type(sample), {"tag": b"S", "ready": 1, "level": 5, "count": 3,
                                                "values": [0.5, 1.5, 2.5]})
        list(p.values)
        numbers = b.newp(b.new_array_type(int_ptr, None), list(range(10)))
        list(numbers[3:7])
        b.buffer(numbers)[0:4] = (1234).to_bytes(4, "little")
        b.string(b.newp(b.new_array_type(b.new_pointer_type(b.new_primitive_type("char")), None), b"hi"))
        handle = b.newp_handle(b.new_pointer_type(b.new_void_type()), [1])
        b.from_handle(b.cast(b.typeof(handle), handle))
        int(b.cast(b.new_primitive_type("unsigned char"), 300))
    """),
    Sweep("ffi-calls", prepare=TYPES, body="""
        libc = b.load_library("libc.so.6")
        strlen = libc.load_function(b.new_function_type((char_ptr,), size_t), "strlen")
        strlen(b"hello, world")
        div_t = b.new_struct_type("div_t")
        b.complete_struct_or_union(div_t, [("quot", c_int), ("rem", c_int)])
        libc.load_function(b.new_function_type((c_int, c_int), div_t), "div")(17, 5)
        snprintf = libc.load_function(b.new_function_type((char_ptr, size_t, char_ptr), c_int, 1),
                                      "snprintf")
        out = b.newp(b.new_array_type(char_ptr, 64))
        snprintf(out, 64, b"%d apples", b.cast(c_int, 3))
        compare_t = b.new_function_type((int_ptr, int_ptr), c_int)
        void_ptr = b.new_pointer_type(b.new_void_type())
        qsort = libc.load_function(b.new_function_type((void_ptr, size_t, size_t, compare_t),
                                                       b.new_void_type()), "qsort")
        numbers = b.newp(b.new_array_type(int_ptr, None), [42, 17, 93, 5])
        qsort(numbers, 4, 4, b.callback(compare_t, lambda x, y: x[0] - y[0]))
    """),
]
