"""Loading the library: capsules, module creation and registration, dunder
attributes, failure clean-up and retry, and the engine's error conventions."""

import sys
import types

import pytest


def test_library_module_holds_two_capsules_and_is_reused():
    import siftcore
    assert type(siftcore.init_glyphsift___md).__name__ == "PyCapsule"
    assert "siftcore.init_glyphsift___md" in repr(siftcore.init_glyphsift___md)
    assert "siftcore.init_glyphsift___cd" in repr(siftcore.init_glyphsift___cd)


def test_capsule_returns_the_same_module_and_runs_the_body_once(md):
    from glyphsift._loader import load
    assert load("md") is md
    assert sys.modules["glyphsift.md"] is md
    assert load("md").mess_ratio is md.mess_ratio


def test_dunder_attributes(md, stage_dir):
    import siftcore
    suffix = siftcore.__file__[len(str(stage_dir / "siftcore")):]
    assert md.__package__ == "glyphsift"
    assert md.__file__ == str(stage_dir / "glyphsift" / "md") + suffix
    assert md.__spec__.origin == md.__file__
    assert md.__spec__.name == "glyphsift.md"
    assert type(md.__spec__.loader).__name__ == "ExtensionFileLoader"
    assert md.__loader__ is md.__spec__.loader


def test_module_shape(md):
    assert type(md.CharInfo) is type
    assert md.CharInfo.__module__ == "glyphsift.md"
    assert md.TooManyAccentuatedPlugin.__bases__ == (md.MessDetectorPlugin,)
    assert md.MessDetectorPlugin.__quern_attrs__ == ()
    assert md.mess_ratio.cache_info().maxsize == 2048
    assert md.is_suspiciously_successive_range.cache_info().maxsize == 1024
    assert md.mess_ratio.__wrapped__.__text_signature__ == (
        "(decoded_sequence, maximum_threshold=0.2, debug=False, /)")
    assert md._GLYPH_MASK == md._CJK | md._HANGUL | md._KATAKANA | md._HIRAGANA | md._THAI


def test_md_never_imports_cd(run_isolated):
    result = run_isolated("""
        import sys, glyphsift.md
        print('glyphsift.cd' in sys.modules)
    """, check=True)
    assert result.stdout.strip() == "False"


# The library's state is process-wide and the main interpreter's: a legacy
# subinterpreter that loads a module is refused, whether it comes before or
# after the main interpreter, which then has its complete modules.
@pytest.mark.parametrize("main_first", [True, False])
def test_legacy_subinterpreter_is_refused(run_isolated, main_first):
    result = run_isolated(f"""
import _interpreters
def use_from_main():
    import glyphsift.md as md, glyphsift.cd as cd
    print("main:", md.mess_ratio("hello world"), cd.coherence_ratio("hello world") is not None)
if {main_first}:
    use_from_main()
interp = _interpreters.create("legacy")
_interpreters.run_string(interp, '''
for name in ("glyphsift.md", "glyphsift.cd"):
    try:
        __import__(name)
    except ImportError as e:
        print("sub:", e)
''')
_interpreters.destroy(interp)
use_from_main()
""")
    assert result.returncode == 0, result.stderr
    refused = [f"sub: glyphsift.{name} can only be loaded in the main interpreter: its state is shared by "
               "the whole process" for name in ("md", "cd")]
    assert result.stdout.splitlines() == ["main: 0.0 True"] * main_first + refused + ["main: 0.0 True"]


def test_failed_body_leaves_no_entry_and_a_retry_works(run_isolated):
    result = run_isolated("""
        import sys, importlib
        import glyphsift.constant as constant
        trace = constant.TRACE
        del constant.TRACE
        try:
            import glyphsift.md
        except ImportError as e:
            print("error:", e)
        print("glyphsift.md" in sys.modules)
        constant.TRACE = trace
        import glyphsift.md as md
        print(md.mess_ratio("retry works"), sys.modules["glyphsift.md"] is md)
    """, check=True)
    lines = result.stdout.splitlines()
    assert lines[0].startswith("error: cannot import name 'TRACE' from 'glyphsift.constant' (")
    assert lines[1:] == ["False", "0.0 True"]


def test_failed_body_reports_its_statement_in_the_traceback(run_isolated):
    result = run_isolated("""
        import traceback
        import glyphsift.constant as constant
        constant._CJK = "not an int"
        try:
            import glyphsift.md
        except TypeError as e:
            print(e)
            entry = traceback.extract_tb(e.__traceback__)[-1]
            print(entry.filename, entry.name, entry.lineno)
    """, check=True)
    assert result.stdout.splitlines() == ["int object expected; got str",
                                          "src/glyphsift/md <module> 44"]


@pytest.mark.parametrize("value, description", [
    (None, "None"),
    (1.5, "float"),
    ((1, "a"), "tuple[int, str]"),
    (tuple(range(11)), "tuple[<11 items>]"),
    (types.SimpleNamespace(), "types.SimpleNamespace"),
])
def test_type_mismatch_describes_the_value(md, value, description):
    with pytest.raises(TypeError) as err:
        md.mess_ratio.__wrapped__(value)
    assert str(err.value) == f"str object expected; got {description}"
    entry = err.value.__traceback__
    while entry.tb_next:
        entry = entry.tb_next
    assert (entry.tb_frame.f_code.co_filename, entry.tb_frame.f_code.co_name,
            entry.tb_lineno) == ("src/glyphsift/md", "mess_ratio", 811)


@pytest.mark.parametrize("call, message", [
    (lambda f: f(), "mess_ratio() missing required argument 'decoded_sequence' (pos 1)"),
    (lambda f: f("a", 0.1, False, 4), "mess_ratio() takes at most 3 arguments (4 given)"),
    (lambda f: f("a", bogus=1), "'bogus' is an invalid keyword argument for mess_ratio()"),
    (lambda f: f("a", decoded_sequence="b"),
     "argument for mess_ratio() given by name ('decoded_sequence') and position (1)"),
])
def test_argument_parsing_messages(md, call, message):
    with pytest.raises(TypeError) as err:
        call(md.mess_ratio.__wrapped__)
    assert str(err.value) == message


def test_python_subclass_cannot_be_instantiated(md):
    class Mine(md.CharInfo):
        pass
    with pytest.raises(TypeError, match="^interpreted classes cannot inherit from compiled$"):
        Mine()


def test_getstate_skips_unset_fields_and_setstate_restores(md):
    bare = md.CharInfo.__internal_quern_setup(md.CharInfo(), md.CharInfo)
    assert bare.__getstate__() == {}
    with pytest.raises(AttributeError, match="^attribute 'character' of 'CharInfo' undefined$"):
        bare.character
    record = md.CharInfo()
    record.update("é")
    state = record.__getstate__()
    assert list(state) == list(md.CharInfo.__quern_attrs__)
    bare.__setstate__(state)
    assert bare.__getstate__() == state
    with pytest.raises(TypeError, match="^bool object expected; got int$"):
        bare.__setstate__({"printable": 1})


def test_importing_cd_first_creates_md_natively(run_isolated):
    result = run_isolated("""
        import sys
        import glyphsift.cd as cd
        md = sys.modules["glyphsift.md"]
        import glyphsift
        from glyphsift._loader import load
        print(type(md).__name__, glyphsift.md is md, load("md") is md,
              cd.is_suspiciously_successive_range is md.is_suspiciously_successive_range,
              md.__spec__.origin == md.__file__)
    """, check=True)
    assert result.stdout.split() == ["module", "True", "True", "True", "True"]


def test_cd_reuses_an_existing_md(run_isolated):
    result = run_isolated("""
        import glyphsift.md as md
        md.is_suspiciously_successive_range("Arabic", "Thai")
        import glyphsift.cd as cd
        print(cd.is_suspiciously_successive_range.cache_info().currsize)
    """, check=True)
    assert result.stdout.strip() == "1"


def test_replaced_md_entry_fails_cd(run_isolated):
    result = run_isolated("""
        import sys, types
        import glyphsift.md
        sys.modules["glyphsift.md"] = types.ModuleType("glyphsift.md")
        try:
            import glyphsift.cd
        except ImportError as e:
            print(e)
        print("glyphsift.cd" in sys.modules)
    """, check=True)
    assert result.stdout.splitlines() == [
        "native module 'glyphsift.md' in sys.modules was replaced after initialization", "False"]


def test_failing_md_body_fails_cd_and_both_retry(run_isolated):
    result = run_isolated("""
        import sys
        import glyphsift.utils as utils
        saved = utils.remove_accent
        del utils.remove_accent
        try:
            import glyphsift.cd
        except ImportError as e:
            print(type(e).__name__)
        print("glyphsift.md" in sys.modules, "glyphsift.cd" in sys.modules)
        utils.remove_accent = saved
        import glyphsift.cd as cd
        print(cd.alpha_unicode_split("Retry"))
    """, check=True)
    assert result.stdout.splitlines() == ["ImportError", "False False", "['retry']"]


def test_function_kept_from_a_failed_module_raises(run_isolated):
    result = run_isolated("""
        import sys, types
        import glyphsift.utils as real_utils
        kept = {}

        class Spy(types.ModuleType):
            def __getattr__(self, name):
                md = sys.modules["glyphsift.md"]
                kept["mess_ratio"] = md.mess_ratio
                raise AttributeError(name)
        sys.modules["glyphsift.utils"] = Spy("glyphsift.utils")
        try:
            import glyphsift.md
        except ImportError:
            pass
        sys.modules["glyphsift.utils"] = real_utils
        try:
            kept["mess_ratio"]("text")
        except RuntimeError as e:
            print("RuntimeError")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "RuntimeError"


def test_callback_rebinding_its_own_global_is_safe(run_isolated):
    result = run_isolated("""
        import functools
        import glyphsift.md as md

        def rebinding(c):
            md.__dict__["is_emoticon"] = lambda c: False
            return False
        md.__dict__["is_emoticon"] = functools.lru_cache(None)(rebinding)
        print(md.mess_ratio.__wrapped__("a \\u00a9 b \\u00a9", 1e9))
    """)
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) >= 0.0
