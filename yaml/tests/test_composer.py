"""The composer: node trees with anchors, aliases and resolved tags, the
resolver call protocol and the composer's errors."""

import pytest

from yaml.resolver import BOOL, INT, MAP, NULL, SEQ, STR


def test_tree_and_tags(Loader, ym):
    root = Loader("a: 1\nb: [x, 'y', !t z, ! w]\nc: ~\nd: true\n").get_single_node()
    assert type(root) is ym.MappingNode
    assert root.tag == MAP
    assert root.flow_style is False
    (ka, va), (kb, vb), (kc, vc), (kd, vd) = root.value
    assert (ka.tag, ka.value, va.tag, va.value) == (STR, "a", INT, "1")
    assert vb.tag == SEQ
    assert vb.flow_style is True
    assert [(n.tag, n.value, n.style) for n in vb.value] == [
        (STR, "x", ""), (STR, "y", "'"), ("!t", "z", ""), (STR, "w", "")]
    assert (vc.tag, vd.tag) == (NULL, BOOL)
    assert root.start_mark.line == 0
    assert root.end_mark.line == 4
    assert va.start_mark.column == 3
    assert va.end_mark.column == 4


def test_alias_identity_and_self_reference(Loader):
    root = Loader("- &a {k: v}\n- *a\n- *a\n").get_single_node()
    assert root.value[0] is root.value[1] is root.value[2]
    seq = Loader("&s [1, *s]").get_single_node()
    assert seq.value[1] is seq
    mapping = Loader("&m {self: *m}").get_single_node()
    assert mapping.value[0][1] is mapping


def test_documents(Loader):
    parser = Loader("--- &a 1\n--- [*a]\n")
    assert parser.check_node() is True
    assert parser.get_node().value == "1"
    assert parser.check_node() is True
    with pytest.raises(Exception) as info:
        parser.get_node()
    assert info.value.problem == "found undefined alias"
    empty = Loader("")
    assert empty.check_node() is False
    assert empty.get_node() is None
    assert empty.get_node() is None


def test_same_anchor_in_two_documents(Loader):
    parser = Loader("--- &a 1\n--- &a 2\n")
    assert [parser.get_node().value, parser.get_node().value] == ["1", "2"]
    assert parser.get_node() is None


def test_get_node_first_composes_the_first_document(Loader):
    assert Loader("[x]").get_node().value[0].value == "x"


def test_get_single_node(Loader, ym):
    assert Loader("").get_single_node() is None
    with pytest.raises(ym.ComposerError) as info:
        Loader("--- 1\n--- 2\n").get_single_node()
    error = info.value
    assert error.context == "expected a single document in the stream"
    assert error.problem == "but found another document"
    assert (error.context_mark.line, error.problem_mark.line) == (0, 1)
    assert error.problem_mark.column == 0


def test_composer_errors(Loader, ym):
    with pytest.raises(ym.ComposerError) as info:
        Loader("- *nothing").get_single_node()
    assert (info.value.context, info.value.context_mark, info.value.problem) == (
        None, None, "found undefined alias")
    assert info.value.problem_mark.column == 2
    with pytest.raises(ym.ComposerError) as info:
        Loader("- &a 1\n- &a 2\n").get_single_node()
    assert info.value.context == "found duplicate anchor; first occurrence"
    assert info.value.problem == "second occurrence"
    assert (info.value.context_mark.line, info.value.problem_mark.line) == (0, 1)


def test_parser_errors_reach_the_composer(Loader, ym):
    with pytest.raises(ym.ParserError):
        Loader("- a\nb: c").get_single_node()


def test_resolver_call_protocol(RecordingLoader, ym):
    loader = RecordingLoader("- a\n- {k: 'v'}\n")
    root = loader.get_single_node()
    _, mapping = root.value
    (key, value), = mapping.value
    descends = [c[1:] for c in loader.calls if c[0] == "descend"]
    assert descends == [(None, None), (root, 0), (root, 1), (mapping, None), (mapping, key)]
    resolves = [c[1:4] for c in loader.calls if c[0] == "resolve"]
    assert resolves == [(ym.SequenceNode, None, True), (ym.ScalarNode, "a", (True, False)),
                        (ym.MappingNode, None, True), (ym.ScalarNode, "k", (True, False)),
                        (ym.ScalarNode, "v", (False, True))]
    kinds = [c[0] for c in loader.calls]
    assert kinds.count("ascend") == kinds.count("descend") == 5
    # Each node's ascend comes after all of its children.
    assert kinds[-2:] == ["ascend", "ascend"]


def test_explicit_tags_skip_the_resolver(RecordingLoader, ym):
    loader = RecordingLoader("!!str 1")
    node = loader.get_single_node()
    assert node.tag == "tag:yaml.org,2002:str"
    assert not [c for c in loader.calls if c[0] == "resolve"]


def test_missing_hooks(ym):
    with pytest.raises(AttributeError, match="descend_resolver"):
        ym.CParser("a").get_single_node()

    class NoResolve(ym.CParser):
        def descend_resolver(self, parent, index):
            pass

        def ascend_resolver(self):
            pass
    with pytest.raises(AttributeError, match="resolve"):
        NoResolve("a").get_single_node()
    assert NoResolve("!x a").get_single_node().tag == "!x"


def test_hook_exception_stops_composition(Loader):
    class Failing(Loader):
        def ascend_resolver(self):
            raise LookupError("stop")
    with pytest.raises(LookupError, match="stop"):
        Failing("[a]").get_single_node()


def test_resolver_reentering_the_parser_is_refused(Loader):
    class Reentrant(Loader):
        def resolve(self, kind, value, implicit):
            try:
                self.get_event()
            except RuntimeError as e:
                return "!refused:" + str(e)
            return "!not-refused"
    node = Reentrant("a").get_single_node()
    assert node.tag == "!refused:CParser object is already in use"


def test_deep_nesting_is_a_recursion_error(Loader, run_isolated):
    result = run_isolated("""
        import sys
        from yaml.loader import Loader
        sys.setrecursionlimit(10**6)
        depth = 200000
        try:
            Loader("[" * depth + "]" * depth).get_single_node()
        except RecursionError as e:
            print("RecursionError")
        sys.setrecursionlimit(1000)
        try:
            Loader("[" * 5000 + "]" * 5000).get_single_node()
        except RecursionError as e:
            print("RecursionError")
        print(Loader("[" * 100 + "]" * 100).get_single_node().tag)
    """, timeout=300)
    assert result.stdout.split() == ["RecursionError", "RecursionError",
                                     "tag:yaml.org,2002:seq"], result.stderr[-2000:]


def test_document_start_as_node_is_refused(Loader, ym):
    # Nothing after an error: the next compose sees no node event.
    parser = Loader("- a\nb: c")
    with pytest.raises(ym.ParserError):
        parser.get_single_node()
    with pytest.raises(ym.ComposerError, match="expected a node"):
        parser.get_node()
