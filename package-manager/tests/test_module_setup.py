"""Module set-up under allocation failure: with any one Python allocation of
apt_pkg's or debarchive's init function failing, the init ends in MemoryError
or gives the whole module; never a module short of attributes or constants,
nor a failure without an exception (the import's SystemError)."""

import json

import pytest

# Calls the init function through ctypes, so that nothing of the import
# machinery runs after it, with the Nth allocation failing, in a child per N,
# until one call succeeds; prints each outcome.
SWEEP = r"""
import ctypes, importlib, importlib.util, json, os, _testcapi
name, preload = {name!r}, {preload!r}
path = importlib.util.find_spec(name).origin

def outcome(fail_at):
    for module in preload:
        importlib.import_module(module)
    init = getattr(ctypes.PyDLL(path), "PyInit_" + name)
    init.restype = ctypes.py_object
    if fail_at:
        _testcapi.set_nomemory(fail_at, 0)
    try:
        module = init()
    except MemoryError:
        return "MemoryError"
    except BaseException as error:
        return f"{{type(error).__name__}}: {{error}}"
    finally:
        _testcapi.remove_mem_hooks()
    # Its attributes, and those of its types (constants live there too).
    return sorted(vars(module)) + sorted(
        f"{{key}}.{{attribute}}" for key, value in vars(module).items()
        if isinstance(value, type) for attribute in vars(value))

results = []
for fail_at in range(0, 100000):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, json.dumps(outcome(fail_at)).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        text = pipe.read()
    os.waitpid(pid, 0)
    results.append(json.loads(text) if text else "died")
    if fail_at and isinstance(results[-1], list):
        break
print(json.dumps(results))
"""


@pytest.mark.parametrize("name, preload", [("apt_pkg", []), ("debarchive", ["apt_pkg"])])
def test_every_failed_step_of_the_init_ends_in_memory_error(run_isolated, name, preload):
    run = run_isolated(SWEEP.format(name=name, preload=preload), timeout=600, check=True)
    whole, *failed = json.loads(run.stdout)
    assert isinstance(whole, list) and "Error" in whole
    *refused, last = failed
    assert len(refused) > 100
    assert {str(outcome) for outcome in refused} == {"MemoryError"}
    assert last == whole
