"""The perl front end: native modules, exit status, signals, arguments."""

import os
import signal
import subprocess

import pytest


@pytest.fixture(scope="module")
def perl(build_dir):
    path = build_dir / "bin" / "perl"
    assert path.exists(), "the perl front end was not built"
    return str(path)


def run_perl(perl, *args, env=None, timeout=60):
    return subprocess.run([perl, *args], capture_output=True, timeout=timeout, env=env)


def test_native_modules_load_through_the_dynamic_loader(perl):
    result = run_perl(perl, "-e", "use POSIX qw(floor); use List::Util qw(sum);"
                                  "print floor(3.7) + sum(1, 2, 3)")
    assert (result.returncode, result.stdout) == (0, b"9"), result.stderr


@pytest.mark.parametrize("program, status", [
    ("exit 7", 7),
    ("END { $? = 5 }", 5),
    ("exit 3; END { $? = 9 }", 9),
    ('die "boom\\n"', 255),
    ("1;", 0),
])
def test_exit_status_is_the_teardown_status(perl, program, status):
    assert run_perl(perl, "-e", program).returncode == status


def test_syntax_error_skips_the_run(perl):
    result = run_perl(perl, "-e", 'BEGIN { $| = 1 } print "ran\\n"; 1 +;')
    assert result.returncode != 0
    assert b"ran" not in result.stdout
    assert b"syntax error" in result.stderr


def test_interpreter_handler_is_reset_before_teardown(perl):
    # END blocks run during teardown, after the reset: the interpreter's handler
    # is gone, so the default disposition kills the process.
    result = run_perl(perl, "-e", '$SIG{USR1} = sub {}; END { kill "USR1", $$; sleep 2; print "alive" }')
    assert result.returncode == -signal.SIGUSR1
    assert b"alive" not in result.stdout


@pytest.mark.parametrize("disposition", ["'IGNORE'", "'DEFAULT'"])
def test_other_dispositions_are_left_alone(perl, disposition):
    # An ignored signal stays ignored; a default one still kills.
    result = run_perl(perl, "-e", f'$SIG{{USR2}} = {disposition}; END {{ kill "USR2", $$; print "alive" }}')
    if disposition == "'IGNORE'":
        assert (result.returncode, result.stdout) == (0, b"alive")
    else:
        assert result.returncode == -signal.SIGUSR2


def test_arguments_and_environment_reach_the_program_unchanged(perl, tmp_path):
    script = tmp_path / "args.pl"
    script.write_bytes(b'binmode STDOUT; print join("\\0", @ARGV), "\\n", $ENV{PROBE};')
    args = ["plain", "with space", "", "-e", "caf\xc3\xa9".encode("latin-1").decode("latin-1"), "--x=y"]
    env = dict(os.environ, PROBE="v\xe4lue=1 2")
    result = run_perl(perl, str(script), *args, env=env)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.split(b"\n")
    assert lines[0].split(b"\0") == [os.fsencode(a) for a in args]
    assert lines[1] == os.fsencode(env["PROBE"])


def test_program_reads_standard_input(perl):
    result = subprocess.run([perl, "-ne", "print uc"], input=b"abc\ndef\n",
                            capture_output=True, timeout=60)
    assert result.stdout == b"ABC\nDEF\n"


def test_fork_in_the_program_works(perl):
    result = run_perl(perl, "-e", 'my $pid = fork; if (!$pid) { exit 4 } waitpid($pid, 0); print $? >> 8')
    assert result.stdout == b"4"
