"""The serializer and the two round trips: events -> text -> events and
tree -> text -> tree, with shared nodes kept shared."""

import io

import pytest

import yaml.events as E
from yaml.nodes import MappingNode, ScalarNode, SequenceNode
from yaml.resolver import INT, MAP, SEQ, STR

from yaml.dumper import emit as emit_events, serialize_all
from yaml.loader import compose_all

from tracing import all_events


def valid_streams(ym, corpus):
    for label, data in corpus:
        try:
            ym.CParser(data).raw_parse()
            list(compose_all(data))
        except Exception:
            continue
        yield label, data


def same_tree(a, b, seen=None):
    """Structural equality that also requires the same sharing pattern."""
    seen = {} if seen is None else seen
    if id(a) in seen:
        return seen[id(a)] is b
    seen[id(a)] = b
    if type(a) is not type(b) or a.tag != b.tag:
        return False
    if type(a) is ScalarNode:
        return a.value == b.value
    if len(a.value) != len(b.value):
        return False
    if type(a) is SequenceNode:
        return all(same_tree(x, y, seen) for x, y in zip(a.value, b.value))
    return all(same_tree(k1, k2, seen) and same_tree(v1, v2, seen)
               for (k1, v1), (k2, v2) in zip(a.value, b.value))


def event_key(event):
    fields = [type(event).__name__]
    for name in ("anchor", "tag", "value"):
        fields.append(getattr(event, name, None))
    # libyaml's emitter writes the non-specific tag of a quoted scalar as
    # nothing at all, which reads back as no tag.
    if fields[2] == "!":
        fields[2] = None
    return tuple(fields)


def test_tree_round_trip_on_the_corpus(ym, generated_corpus):
    count = 0
    for label, data in valid_streams(ym, generated_corpus):
        docs = list(compose_all(data))
        text = serialize_all(docs)
        again = list(compose_all(text))
        assert len(again) == len(docs), label
        for first, second in zip(docs, again):
            assert same_tree(first, second), (label, text)
        count += 1
    assert count > 20


def test_event_round_trip_on_the_corpus(ym, generated_corpus):
    count = 0
    for label, data in valid_streams(ym, generated_corpus):
        events = all_events(ym.CParser(data))
        text = emit_events(events)
        again = all_events(ym.CParser(text))
        assert [event_key(e) for e in again] == [event_key(e) for e in events], (label, text)
        count += 1
    assert count > 20


def test_byte_output_round_trips(ym, Loader, Dumper):
    node = Loader("- é\n- [1, 2]\n").get_single_node()
    for encoding in ("utf-8", "utf-16-le", "utf-16-be"):
        class Sink:
            chunks = []

            def write(self, data):
                self.chunks.append(data)
        sink = Sink()
        dumper = Dumper(sink, encoding=encoding, allow_unicode=True)
        dumper.open()
        dumper.serialize(node)
        dumper.close()
        data = b"".join(sink.chunks)
        assert isinstance(data, bytes)
        assert same_tree(node, Loader(data).get_single_node())


def s(value, tag=STR):
    return ScalarNode(tag, value)


def test_anchor_numbering(Dumper):
    a, b = s("A"), s("B")
    root = SequenceNode(SEQ, [a, b, b, a])
    assert serialize_all([root]) == "- &id002 A\n- &id001 B\n- *id001\n- *id002\n"
    assert serialize_all([root, root]) == ("- &id002 A\n- &id001 B\n- *id001\n- *id002\n"
                                           "---\n- &id002 A\n- &id001 B\n- *id001\n- *id002\n")
    loop = SequenceNode(SEQ, [])
    loop.value.append(loop)
    assert serialize_all([loop]) == "&id001\n- *id001\n"
    assert serialize_all([SequenceNode(SEQ, [s("x"), s("y")])]) == "- x\n- y\n"


def test_implicit_flags_come_from_the_resolver(Dumper):
    assert serialize_all([s("1", INT)]) == "1\n"
    assert serialize_all([s("1")]) == "'1'\n"
    assert serialize_all([s("x", "!custom")]) == "!custom x\n"
    assert serialize_all([MappingNode("!m", [])]) == "!m {}\n"
    assert serialize_all([MappingNode(MAP, [(s("k"), s("v"))], flow_style=True)]) == "{k: v}\n"


def test_resolver_calls(RecordingDumper, ym):
    key, value = s("k"), s("v")
    root = MappingNode(MAP, [(key, value)])
    out = io.StringIO()
    dumper = RecordingDumper(out)
    dumper.open()
    dumper.serialize(root)
    descends = [c[1:] for c in dumper.calls if c[0] == "descend"]
    assert descends == [(None, None), (root, None), (root, key)]
    resolves = [c[1:4] for c in dumper.calls if c[0] == "resolve"]
    assert resolves == [(ym.MappingNode, root.value, True), (ym.ScalarNode, "k", (True, False)),
                        (ym.ScalarNode, "k", (False, True)), (ym.ScalarNode, "v", (True, False)),
                        (ym.ScalarNode, "v", (False, True))]
    assert [c[0] for c in dumper.calls].count("ascend") == 3


def test_subclass_node_emits_nothing_but_calls_the_resolver(RecordingDumper):
    class Special(ScalarNode):
        pass
    out = io.StringIO()
    dumper = RecordingDumper(out)
    dumper.open()
    dumper.serialize(SequenceNode(SEQ, [Special(STR, "x"), s("y")]))
    dumper.close()
    assert out.getvalue() == "- y\n"
    assert [c[0] for c in dumper.calls].count("descend") == 3


def test_document_settings(Dumper):
    assert serialize_all([s("x")], explicit_start=True, explicit_end=True) == "--- x\n...\n"
    assert serialize_all([s("x")], version=(1, 1)) == "%YAML 1.1\n--- x\n"
    assert serialize_all([s("x")], tags={"!e!": "tag:e.com,1:"}) == "%TAG !e! tag:e.com,1:\n--- x\n"
    out = io.StringIO()
    dumper = Dumper(out, tags={f"!t{i}!": "p" for i in range(129)})
    dumper.open()
    for _ in range(2):
        with pytest.raises(ValueError, match="too many tags"):
            dumper.serialize(s("x"))


def test_state_errors(Dumper, ym):
    dumper = Dumper(io.StringIO())
    with pytest.raises(ym.SerializerError, match="serializer is not opened"):
        dumper.serialize(s("x"))
    dumper.open()
    dumper.close()
    with pytest.raises(ym.SerializerError, match="serializer is closed"):
        dumper.serialize(s("x"))


@pytest.mark.parametrize("item, message", [
    ((s("a"), s("b"), s("c")), "too many values to unpack (expected 2)"),
    ((s("a"),), "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    (iter([s("a")]), "need more than 1 value to unpack"),
])
def test_bad_mapping_items(Dumper, item, message):
    with pytest.raises(ValueError) as info:
        serialize_all([MappingNode(MAP, [item])])
    assert str(info.value) == message


def test_mapping_pairs_may_be_lists_or_iterables(Dumper):
    a, b = s("a"), s("b")

    class Pair:
        def __iter__(self):
            return iter([a, b])
    assert serialize_all([MappingNode(MAP, [[s("k"), s("v")], Pair()])]) == "k: v\na: b\n"


@pytest.mark.parametrize("node, message", [
    (ScalarNode(5, "x"), "tag must be a string"),
    (ScalarNode(STR, None), "value must be a string"),
    (SequenceNode(b"\xff", []), "not valid UTF-8"),
])
def test_bad_node_fields(Dumper, ym, node, message):
    with pytest.raises((TypeError, ym.EmitterError), match=message):
        serialize_all([node])


def test_tree_changed_between_passes(Dumper, ym):
    shared = s("x")
    grows = SequenceNode(SEQ, [])

    class Sneaky(Dumper):
        def descend_resolver(self, parent, index):
            # After the anchor pass: add a node the pass never saw twice.
            if parent is None:
                grows.value.extend([shared, shared])
    with pytest.raises(KeyError):
        serialize_all([grows], dumper=Sneaky)

    shared2 = s("y")
    once = SequenceNode(SEQ, [shared2])

    class Sneakier(Dumper):
        def descend_resolver(self, parent, index):
            if parent is None:
                once.value.append(shared2)
    with pytest.raises(ym.SerializerError, match="tree changed"):
        serialize_all([once], dumper=Sneakier)


def test_resolver_reentering_the_emitter_is_refused(Dumper):
    seen = []

    class Reentrant(Dumper):
        def descend_resolver(self, parent, index):
            for attempt in (self.close, lambda: self.serialize(s("inner")), self.open):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
    assert serialize_all([SequenceNode(SEQ, [s("x")])], dumper=Reentrant) == "- x\n"
    assert seen == ["CEmitter object is already in use"] * 6


def test_deep_tree_is_a_recursion_error(run_isolated):
    result = run_isolated("""
        import sys
        from yaml.nodes import SequenceNode
        from yaml.dumper import serialize_all
        root = node = SequenceNode("tag:yaml.org,2002:seq", [])
        for _ in range(100000):
            child = SequenceNode("tag:yaml.org,2002:seq", [])
            node.value.append(child)
            node = child
        sys.setrecursionlimit(10**6)
        try:
            serialize_all([root])
        except RecursionError:
            print("RecursionError")
        sys.setrecursionlimit(1000)
        try:
            serialize_all([root])
        except RecursionError:
            print("RecursionError")
    """, timeout=300)
    assert result.stdout.split() == ["RecursionError", "RecursionError"], result.stderr[-2000:]


# Nodes of exactly the package's classes are read through their slots and kept
# by identity; every other node is read through its attributes and kept by its
# own hash and equality. Each case below could tell the two apart.

class Proxy:
    """Not a node: hashes and compares as the node it stands for."""

    def __init__(self, node):
        self.node = node

    def __hash__(self):
        return hash(self.node)

    def __eq__(self, other):
        return other is self.node or (isinstance(other, Proxy) and other.node is self.node)


def proxied_after():
    a = s("x")
    return [a, Proxy(a)]


def proxied_before():
    a = s("x")
    return [Proxy(a), a]


def shared_subclass_node():
    class Special(ScalarNode):
        pass
    node = Special(STR, "x")
    return [node, node]


@pytest.mark.parametrize("items, expected", [
    (proxied_after, "- &id001 x\n- *id001\n"),
    (proxied_before, "- *id001\n"),
    (shared_subclass_node, "- *id001\n"),
    (lambda: [s("x"), s("y"), Proxy(s("z"))], "- x\n- y\n"),
])
def test_nodes_are_found_by_their_own_equality(Dumper, items, expected):
    assert serialize_all([SequenceNode(SEQ, items())]) == expected


def test_node_class_with_its_own_equality(Dumper, monkeypatch):
    monkeypatch.setattr(ScalarNode, "__eq__", lambda a, b: a.value == getattr(b, "value", None))
    monkeypatch.setattr(ScalarNode, "__hash__", lambda a: hash(a.value))
    assert serialize_all([SequenceNode(SEQ, [s("x"), s("y"), s("x")])]) == \
        "- &id001 x\n- y\n- *id001\n"


class Changed(ScalarNode):
    __slots__ = ()
    value = property(lambda self: "changed")


def rebind_scalar_class(ym, monkeypatch, node):
    monkeypatch.setattr(ym, "ScalarNode", Changed)


def give_class_a_tag_property(ym, monkeypatch, node):
    monkeypatch.setattr(ScalarNode, "tag", property(lambda self: "!changed"))


def change_node_class(ym, monkeypatch, node):
    node.__class__ = Changed


@pytest.mark.parametrize("change, expected", [
    (rebind_scalar_class, "- a\n"),
    (give_class_a_tag_property, "- a\n- !changed b\n- !changed c\n"),
    (change_node_class, "- a\n- changed\n- c\n"),
])
def test_a_hook_changing_classes_mid_document(Dumper, ym, monkeypatch, change, expected):
    class Changing(Dumper):
        def descend_resolver(self, parent, index):
            if index == 1:
                change(ym, monkeypatch, parent.value[index])
    root = SequenceNode(SEQ, [s("a"), s("b"), s("c")])
    assert serialize_all([root], dumper=Changing) == expected


def test_an_empty_slot_is_the_attribute_error(Dumper):
    node = ScalarNode.__new__(ScalarNode)
    node.tag, node.value = STR, "x"
    with pytest.raises(AttributeError) as expected:
        node.style
    with pytest.raises(AttributeError) as info:
        serialize_all([node])
    assert str(info.value) == str(expected.value)


def test_nodes_kept_after_a_failed_document_are_collected(Dumper):
    import gc
    import weakref

    class Failing(Dumper):
        def resolve(self, kind, value, implicit):
            if value == "boom":
                raise RuntimeError("boom")
            return super().resolve(kind, value, implicit)
    dumper = Failing(io.StringIO())
    dumper.open()
    kept = s("x")
    kept.start_mark = dumper  # a cycle through the emitter's tables
    with pytest.raises(RuntimeError):
        dumper.serialize(SequenceNode(SEQ, [kept, s("boom")]))
    alive = weakref.ref(dumper)
    del dumper, kept
    gc.collect()
    assert alive() is None


def test_node_class_globals_are_looked_up_at_each_use(run_isolated):
    result = run_isolated("""
        import builtins
        import yaml._yaml as ym
        from yaml.dumper import serialize_all
        from yaml.loader import Loader
        tree = Loader("[a, b]").get_single_node()
        print(serialize_all([tree]).strip())
        scalar_class = ym.ScalarNode
        del ym.ScalarNode
        for attempt in (lambda: Loader("[a]").get_single_node(), lambda: serialize_all([tree])):
            try:
                attempt()
            except NameError as e:
                print(e)
        builtins.ScalarNode = scalar_class  # where a global missing from the module is sought
        print(serialize_all([tree]).strip(), Loader("c").get_single_node().value)
    """)
    assert result.stdout.splitlines() == ["[a, b]", "name 'ScalarNode' is not defined",
                                          "name 'ScalarNode' is not defined", "[a, b] c"], result.stderr


@pytest.mark.parametrize("side", ["compose", "serialize"])
def test_resolver_hooks_are_looked_up_at_each_call(Loader, Dumper, side):
    calls = []
    text = "[a, b]"

    def run(cls, setup=lambda obj: None):
        if side == "compose":
            obj = cls(text)
            setup(obj)
            obj.get_single_node()
        else:
            obj = cls(io.StringIO())
            setup(obj)
            obj.open()
            obj.serialize(Loader(text).get_single_node())
    base = Loader if side == "compose" else Dumper

    class Swapping(base):
        __slots__ = ()

        def descend_resolver(self, parent, index):
            if index == 1:  # after the first item's ascend_resolver
                type(self).ascend_resolver = lambda self: calls.append("class")
    run(Swapping)

    class Own(base):
        pass
    run(Own, lambda obj: setattr(obj, "ascend_resolver", lambda: calls.append("instance")))
    assert calls == ["class"] * 2 + ["instance"] * 3
