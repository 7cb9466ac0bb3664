"""A private bus daemon for the tests, the demo and the benchmark.

It runs a session bus of its own, without service activation, on a socket in
a temporary folder, so nothing reaches the machine's bus.
"""

import contextlib
import os
import subprocess
import tempfile
from pathlib import Path

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def clean_env():
    """The environment for programs we start: without the sanitizer preload."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


@contextlib.contextmanager
def private_bus(stderr=None):
    """Runs a dbus-daemon for the length of the block and yields its address.

    stderr is where the daemon's own messages go (default: ours).
    """
    with tempfile.TemporaryDirectory(prefix="relay-bus-") as folder:
        config = Path(folder) / "bus.conf"
        config.write_text(CONFIG.format(socket=Path(folder) / "socket"))
        daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address",
                                   f"--config-file={config}"],
                                  stdout=subprocess.PIPE, stderr=stderr, text=True,
                                  env=clean_env())
        try:
            yield daemon.stdout.readline().strip()
        finally:
            daemon.terminate()
            daemon.wait(timeout=10)
            daemon.stdout.close()
