"""The reports the interpreter makes through its unraisable hook: exceptions
that C code has no way to hand back, such as those raised inside a callback."""

import contextlib
import sys


@contextlib.contextmanager
def unraisable_reports():
    """(message, exception type) of each report made inside the block. The
    hook is set inside the test itself, where pytest's own does not replace
    it."""
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append((u.err_msg, u.exc_type))
    try:
        yield seen
    finally:
        sys.unraisablehook = old
