"""Mark: construction, text form, pickling and the stored pickled form."""

import gc
import pickle
import weakref

import pytest


def test_fields_and_text(ym):
    m = ym.Mark("f", 3, 0, 0, None, None)
    assert (m.name, m.index, m.line, m.column, m.buffer, m.pointer) == ("f", 3, 0, 0, None, None)
    assert str(m) == '  in "f", line 1, column 1'
    assert str(ym.Mark(None, 0, 9, 4, None, None)) == '  in "None", line 10, column 5'
    with pytest.raises(AttributeError):
        m.line = 3
    assert m != ym.Mark("f", 3, 0, 0, None, None)
    assert hash(m) == hash(m)


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("f", -1, 0, 0, None, None), {}, OverflowError, "can't convert negative value to size_t"),
    (("f", "1", 0, 0, None, None), {}, TypeError, "an integer is required"),
    (("f", 0, 0, 0, None), {}, TypeError, "__init__() takes exactly 6 positional arguments (5 given)"),
    (("f", 0, 0, 0, None, None), {"x": 1}, TypeError, "__init__() got an unexpected keyword argument 'x'"),
    (("f", 0, 0, 0, None, None), {"name": 1}, TypeError,
     "__init__() got multiple values for keyword argument 'name'"),
])
def test_bad_construction(ym, args, kwargs, error, message):
    with pytest.raises(error) as info:
        ym.Mark(*args, **kwargs)
    assert str(info.value) == message


def test_float_index_goes_through_int(ym):
    assert ym.Mark("f", 1.5, 0, 0, None, None).index == 1


@pytest.mark.parametrize("protocol", range(6))
def test_pickle_round_trip(ym, protocol):
    m = ym.CParser("a").get_token().start_mark
    back = pickle.loads(pickle.dumps(m, protocol))
    assert type(back) is ym.Mark
    assert (back.name, back.index, back.line, back.column) == (m.name, m.index, m.line, m.column)


def test_reduce_forms(ym):
    named = ym.Mark("n", 1, 2, 3, None, None)
    restore, args, state = named.__reduce__()
    assert restore is ym._restore_Mark
    assert args == (ym.Mark, 0x27a7a5c, None)
    assert state == (None, 3, 1, 2, "n", None)
    empty = ym.Mark(None, 1, 2, 3, None, None)
    assert empty.__reduce__() == (ym._restore_Mark, (ym.Mark, 0x27a7a5c, (None, 3, 1, 2, None, None)))


class SubMark:  # replaced in the test below with a real subclass
    pass


def test_subclass_instance_dict_is_pickled(ym):
    global SubMark

    class SubMark(ym.Mark):
        pass
    SubMark.__qualname__ = "SubMark"
    m = SubMark("n", 1, 2, 3, None, None)
    m.extra = [1, 2]
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is SubMark
    assert back.extra == [1, 2]
    assert back.line == 2
    assert len(m.__reduce__()[2]) == 7


@pytest.mark.parametrize("checksum", [0x27a7a5c, 0x5c0fd87, 0x3fa45b6])
def test_stored_pickles_load(ym, checksum):
    # Hand-written protocol-0 pickles as a stored file holds them.
    stored = ("cyaml._yaml\n_restore_Mark\n(cyaml._yaml\nMark\nI%d\n"
              "(NI4\nI5\nI6\nVinput\nNttR." % checksum).encode()
    m = pickle.loads(stored)
    assert (m.name, m.index, m.line, m.column) == ("input", 5, 6, 4)
    with_setstate = ("cyaml._yaml\n_restore_Mark\n(cyaml._yaml\nMark\nI%d\nNtR"
                     "(NI1\nI2\nI3\nVname\nNtb." % checksum).encode()
    m = pickle.loads(with_setstate)
    assert (m.name, m.index, m.line, m.column) == ("name", 2, 3, 1)
    assert ym._restore_Mark(ym.Mark, checksum, None).name is None


def test_other_checksum_is_refused(ym):
    with pytest.raises(pickle.PickleError) as info:
        ym._restore_Mark(ym.Mark, 1, None)
    assert str(info.value) == ("Incompatible checksums (0x1 vs (0x27a7a5c, 0x5c0fd87, 0x3fa45b6) = "
                               "(buffer, column, index, line, name, pointer))")


@pytest.mark.parametrize("state, error, message", [
    ([1], TypeError, "Expected tuple, got list"),
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ((None, 1), IndexError, "tuple index out of range"),
])
def test_setstate_refusals(ym, state, error, message):
    m = ym.Mark("n", 1, 2, 3, None, None)
    with pytest.raises(error) as info:
        m.__setstate__(state)
    assert str(info.value) == message


def test_restore_rejects_non_mark_type_and_tuple_subclass(ym):
    with pytest.raises(TypeError):
        ym._restore_Mark(int, 0x27a7a5c, None)
    class T(tuple):
        pass
    with pytest.raises(TypeError, match="Expected tuple, got T"):
        ym._restore_Mark(ym.Mark, 0x27a7a5c, T((None, 1, 2, 3, "n", None)))
    with pytest.raises(TypeError, match="an integer is required"):
        ym._restore_Mark(ym.Mark, "x", None)


def test_get_snippet_is_none(ym):
    assert ym.Mark("n", 1, 2, 3, None, None).get_snippet() is None
    with pytest.raises(TypeError, match=r"get_snippet\(\) takes exactly 0 positional arguments \(1 given\)"):
        ym.Mark("n", 1, 2, 3, None, None).get_snippet(1)


class _Holder:
    """A container that refers back to the mark it is stored in."""


@pytest.mark.parametrize("refill", [
    lambda m, h: m.__setstate__((h, 1, 2, 3, "n", None)),
    lambda m, h: m.__init__("n", 1, 2, 3, h, None),
])
def test_parser_mark_refilled_with_a_cycle_is_collected(ym, refill):
    mark = ym.CParser("a: 1").get_token().start_mark
    holder = _Holder()
    holder.mark = mark
    refill(mark, holder)
    gone = weakref.ref(holder)
    del mark, holder
    gc.collect()
    assert gone() is None
