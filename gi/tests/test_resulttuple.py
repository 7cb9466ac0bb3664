import pickle

import pytest


@pytest.fixture
def Result(gi):
    return gi.ResultTuple._new_type([None, "x", "y"])


def test_named_fields_and_repr(gi, Result):
    value = Result((1, 2, "three"))
    assert value == (1, 2, "three")
    assert isinstance(value, tuple)
    assert value.x == 2
    assert value.y is value[2]
    assert repr(value) == "(1, x=2, y='three')"
    with pytest.raises(AttributeError):
        value.z
    assert Result.__name__ == "_ResultTuple"


def test_field_names_shadow_tuple_methods(gi):
    Result = gi.ResultTuple._new_type(["count", None])
    value = Result((5, 6))
    assert value.count == 5
    assert value.index(6) == 1


def test_pickle_copy_and_dir(Result):
    value = Result((1, 2, 3))
    restored = pickle.loads(pickle.dumps(value))
    assert type(restored) is tuple
    assert restored == (1, 2, 3)
    assert "x" in dir(value)
    assert "y" in dir(value)
    assert "count" in dir(value)


def test_result_classes_cannot_be_subclassed(Result):
    with pytest.raises(TypeError):
        type("Sub", (Result,), {})


def test_new_type_wants_a_list(gi):
    with pytest.raises(TypeError, match="not a list"):
        gi.ResultTuple._new_type(("a", "b"))
    with pytest.raises(TypeError):
        gi.ResultTuple._new_type()


def test_base_type_has_no_indices(gi):
    with pytest.raises(AttributeError):
        gi.ResultTuple((1,)).x


def test_indices_must_be_a_dict(gi):
    class Odd(gi.ResultTuple):
        _ResultTuple__tuple_indices = None

    Odd.__tuple_indices = 5
    setattr(Odd, "__tuple_indices", [1])
    with pytest.raises(TypeError):
        Odd((1,)).anything


def test_instances_are_reused_across_calls(Fixture):
    # Results of every size go through the free lists; values stay right.
    for _ in range(300):
        assert Fixture.out_two() == (7, 2.5)
        assert Fixture.out_with_return() == (1, 3)
    first = Fixture.out_two()
    assert first.first == 7
    assert first.second == 2.5


def test_python_subclass_with_dict_is_not_reused(gi, Fixture):
    class Rich(gi.ResultTuple):
        pass

    for _ in range(200):
        rich = Rich((1, 2))
        rich.extra = 1
        del rich
        assert Fixture.out_two().second == 2.5


def test_new_type_names_that_change_their_list(gi):
    names = []

    class Clearing(str):
        def __str__(self):
            names.clear()
            return "n"

    names[:] = [Clearing("a"), Clearing("b"), "c"]
    Result = gi.ResultTuple._new_type(names)
    assert repr(Result((1, 2, 3))) == "(n=1, n=2, c=3)"
