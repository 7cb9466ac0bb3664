"""Bad input never takes the process down, and repeated work does not grow
memory. Each case runs in a fresh interpreter so an abort would show."""

import os

import pytest
from native_testing import measure_isolated

SANITIZED = os.environ.get("NATIVE_SANITIZED") == "1"
# Under the sanitizer freed memory sits in a quarantine, which would look
# like growth; with none, memory is reused as in a normal run.
QUARANTINE_OFF = ({"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
                  if SANITIZED else {})

ABUSE = {
    "uninitialised objects": """
        import yaml._yaml as ym, yaml.events as E
        p = ym.CParser.__new__(ym.CParser)
        e = ym.CEmitter.__new__(ym.CEmitter)
        for call in (p.get_token, p.raw_parse, p.get_single_node, e.open, e.close,
                     lambda: e.emit(E.StreamStartEvent()), lambda: e.serialize(None)):
            try:
                call()
            except RuntimeError:
                pass
        del p, e
    """,
    "mixed token and event access": """
        import yaml._yaml as ym
        from yaml.loader import Loader
        for text in ["a: [1, 2]\\n--- b\\n", "- &x a\\n- *x\\n", "{a: b}", "x: |\\n  y\\n"]:
            for pattern in range(8):
                p = Loader(text)
                for step in range(12):
                    choice = (pattern + step) % 4
                    try:
                        if choice == 0: p.get_token()
                        elif choice == 1: p.get_event()
                        elif choice == 2: p.check_node() and p.get_node()
                        else: p.peek_token()
                    except Exception:
                        pass
    """,
    "events in every order": """
        import itertools, io, yaml._yaml as ym, yaml.events as E
        events = [E.StreamStartEvent(), E.DocumentStartEvent(), E.ScalarEvent("a", None, (True, True), "x"),
                  E.AliasEvent("a"), E.SequenceStartEvent(None, None, True), E.SequenceEndEvent(),
                  E.MappingStartEvent(None, None, True), E.MappingEndEvent(), E.DocumentEndEvent(),
                  E.StreamEndEvent(), E.ScalarEvent(None, None, None, "x"),
                  E.DocumentStartEvent(version=(9, 9)), E.DocumentStartEvent(tags={"x": "y"}),
                  E.ScalarEvent(None, "!", (False, False), ""), E.AliasEvent("")]
        for order in itertools.permutations(range(len(events)), 4):
            emitter = ym.CEmitter(io.StringIO())
            for i in order:
                try:
                    emitter.emit(events[i])
                except Exception:
                    pass
    """,
    "serializer with odd trees": """
        import io
        from yaml.dumper import Dumper
        from yaml.nodes import ScalarNode, SequenceNode, MappingNode
        odd = [ScalarNode(None, "x"), ScalarNode("", ""), SequenceNode(None, None),
               MappingNode(None, [1]), SequenceNode("!s", 5), ScalarNode("!", b"\\xff"),
               MappingNode("!m", [(ScalarNode(None, "k"), None)])]
        for node in odd:
            d = Dumper(io.StringIO())
            d.open()
            try:
                d.serialize(node)
            except Exception:
                pass
            try:
                d.serialize(ScalarNode("tag:yaml.org,2002:str", "after"))
                d.close()
            except Exception:
                pass
    """,
    "writer that reenters and raises": """
        import yaml._yaml as ym, yaml.events as E
        class W:
            def write(self, data):
                try:
                    emitter.emit(E.StreamEndEvent())
                except RuntimeError:
                    pass
                raise ValueError("no")
        emitter = ym.CEmitter(W())
        for ev in [E.StreamStartEvent(), E.DocumentStartEvent(), E.ScalarEvent(None, None, (1, 1), "x"),
                   E.DocumentEndEvent(), E.StreamEndEvent(), E.StreamEndEvent()]:
            try:
                emitter.emit(ev)
            except (ValueError, ym.EmitterError):
                pass
    """,
    "random event sequences": """
        import io, random, yaml._yaml as ym, yaml.events as E
        rng = random.Random(7)
        pool = [E.StreamStartEvent(), E.StreamStartEvent(encoding="utf-16-le"), E.StreamEndEvent(),
                E.DocumentStartEvent(), E.DocumentStartEvent(explicit=True, version=(1, 1),
                                                             tags={"!e!": "tag:e,1:"}),
                E.DocumentEndEvent(), E.DocumentEndEvent(explicit=True), E.AliasEvent("a"),
                E.ScalarEvent("a", None, (True, True), "v"), E.ScalarEvent(None, "!e!x", None, "v\\n", style="|"),
                E.ScalarEvent(None, None, (False, True), "", style="'"), E.ScalarEvent(None, None, (1, 0), "k: v"),
                E.SequenceStartEvent("s", None, True, flow_style=True), E.SequenceStartEvent(None, "!t", False),
                E.SequenceEndEvent(), E.MappingStartEvent(None, None, True), E.MappingStartEvent("m", None, True, flow_style=True),
                E.MappingEndEvent()]
        for _ in range(3000):
            emitter = ym.CEmitter(io.StringIO(), canonical=rng.random() < 0.2, width=rng.choice([None, 3, 80]))
            for _ in range(rng.randint(1, 14)):
                try:
                    emitter.emit(rng.choice(pool))
                except ym.EmitterError:
                    pass
    """,
    "random bytes through every reader": """
        import io, random
        import yaml._yaml as ym
        from yaml.loader import Loader
        rng = random.Random(11)
        alphabet = b"- :?[]{},&*!|>'#%@`abc12" + bytes([9, 10, 32, 34, 0, 0xc3, 0xa9, 0xff, 0xfe])
        for _ in range(400):
            data = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 60)))
            for source in (data, io.BytesIO(data)):
                for method in ("raw_scan", "raw_parse", "get_single_node", "get_node", "check_node",
                               "get_token", "peek_event"):
                    try:
                        getattr(Loader(source if isinstance(source, bytes) else io.BytesIO(data)), method)()
                    except Exception:
                        pass
    """,
    "parser reinitialised from its own callbacks": """
        import yaml._yaml as ym
        from yaml.loader import Loader
        class L(Loader):
            def descend_resolver(self, parent, index):
                try:
                    self.__init__("other")
                except RuntimeError:
                    pass
        print(L("[a, [b]]").get_single_node().tag)
    """,
}


@pytest.mark.parametrize("name", sorted(ABUSE))
def test_abuse_does_not_crash(run_isolated, name):
    result = run_isolated(ABUSE[name], timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]


def test_repeated_cycles_do_not_grow_memory():
    cycles = 2000 if SANITIZED else 20000
    growth = measure_isolated(f"""
        import io, pickle
        import yaml.events as E
        from yaml.loader import Loader
        from yaml.dumper import Dumper
        import yaml._yaml as ym
        text = "a: &x [1, 'two', {{k: v}}]\\nb: *x\\nc: |\\n  block\\n"
        def work():
            node = Loader(text).get_single_node()
            ym.CParser(text.encode()).raw_scan()
            p = ym.CParser(io.BytesIO(text.encode()))
            while p.get_event() is not None:
                pass
            out = io.StringIO()
            d = Dumper(out)
            d.open(); d.serialize(node); d.close()
            for bad in ("- *nope", "- &a 1\\n- &a 2", bytes([255, 254, 0, 216]), "a: 'x", "- a\\nb: c", 42):
                try:
                    Loader(bad).get_single_node()
                except Exception:
                    pass
            mark = node.start_mark
            pickle.loads(pickle.dumps(mark))
            try:
                ym._restore_Mark(ym.Mark, 1, None)
            except Exception:
                pass
            e = ym.CEmitter(io.BytesIO(), encoding="utf-16-le")
            for ev in (E.StreamStartEvent(), E.DocumentStartEvent(tags={{"!a!": "b"}}),
                       E.ScalarEvent(bytes([255]), None, None, "x"), E.AliasEvent(None),
                       E.ScalarEvent("x", "!t", (1, 0), "v"), E.DocumentEndEvent(), E.StreamEndEvent(),
                       E.StreamEndEvent()):
                try:
                    e.emit(ev)
                except Exception:
                    pass
    """, warm=500, rounds=cycles, timeout=600, env=QUARANTINE_OFF)
    assert growth["resident"] < 2048, growth


def available_memory_gib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 2**20
    return 0


@pytest.mark.skipif(SANITIZED or available_memory_gib() < 8, reason="needs a 2 GiB value")
def test_scalar_over_two_gib_is_an_overflow_error(run_isolated):
    result = run_isolated("""
        import io, yaml._yaml as ym, yaml.events as E
        from yaml.dumper import Dumper
        from yaml.nodes import ScalarNode
        huge = b"x" * 2**31
        e = ym.CEmitter(io.BytesIO())
        e.emit(E.StreamStartEvent()); e.emit(E.DocumentStartEvent())
        for attempt in (lambda: e.emit(E.ScalarEvent(None, None, (True, True), huge)),):
            try:
                attempt()
            except OverflowError as err:
                print("OverflowError")
        d = Dumper(io.BytesIO())
        d.open()
        try:
            d.serialize(ScalarNode("tag:yaml.org,2002:str", huge))
        except OverflowError:
            print("OverflowError")
    """, timeout=300)
    assert result.stdout.split() == ["OverflowError", "OverflowError"], result.stderr[-2000:]


@pytest.mark.skipif(SANITIZED or available_memory_gib() < 8, reason="needs a 2 GiB read result")
def test_read_result_over_two_gib_is_handed_out_whole(run_isolated):
    result = run_isolated("""
        import yaml._yaml as ym
        class Stream:
            def __init__(self):
                self.parts = [b"a: 1" + b"\\n" * (2**31 + 8), b"b: 2\\n"]
            def read(self, size):
                return self.parts.pop(0) if self.parts else b""
        parser = ym.CParser(Stream())
        scalars = []
        while (token := parser.get_token()) is not None:
            if type(token).__name__ == "ScalarToken":
                scalars.append((token.value, token.start_mark.index, token.start_mark.line))
        print(scalars)
    """, timeout=600)
    assert result.stdout.strip() == str([("a", 0, 0), ("1", 3, 0), ("b", 2**31 + 12, 2**31 + 8),
                                         ("2", 2**31 + 15, 2**31 + 8)]), result.stderr[-2000:]
