#!/usr/bin/env python3
"""CPU use of a running display server, as the share of one core it takes from the machine.

Starts `server --headless --port=N` in a temporary HOME and reads the process's own CPU time
(user + system, all threads, from /proc/PID/stat) over a stretch of wall time:
  1. idle: the start-up picture, nothing happening;
  2. running clock: after the command "3#0" (the clock redraws five times a second).
An idle `sleep` process is measured over the same stretches as the baseline. Prints figures
and asserts nothing.

Usage: server_cpu.py [SERVER_BINARY] [--seconds=S]   (default build/server/server, 10 s)"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_support import free_port_pair, wait_until  # noqa: E402

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
START_DEADLINE = 60.0
# The start-up frame and its preview are made just after the port opens; the idle stretch
# begins once the CPU time has stopped growing for this long.
QUIET_FOR = 1.0


def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open("/proc/%d/stat" % pid) as f:
        # The command name is in parentheses and may hold blanks: split after it.
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the line (utime, stime); fields[0] here is field 3 (state).
    return int(fields[11]) + int(fields[12])


def connect(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return None


def measure(processes, seconds):
    """Share of one core, in percent, that each process used over the same `seconds`."""
    before = [cpu_ticks(p.pid) for p in processes]
    start = time.monotonic()
    time.sleep(seconds)  # the measured stretch itself
    wall = time.monotonic() - start
    after = [cpu_ticks(p.pid) for p in processes]
    return [(a - b, 100.0 * (a - b) / TICKS_PER_SECOND / wall) for a, b in zip(after, before)], wall


def wait_for_quiet(pid):
    """Waits until the process's CPU time has not grown for QUIET_FOR seconds."""
    state = {"ticks": cpu_ticks(pid), "since": time.monotonic()}

    def quiet():
        ticks = cpu_ticks(pid)
        now = time.monotonic()
        if ticks != state["ticks"]:
            state["ticks"], state["since"] = ticks, now
        return now - state["since"] >= QUIET_FOR

    wait_until(quiet, START_DEADLINE, "the server to settle")


def report(name, figures, wall):
    (server_ticks, server_pct), (base_ticks, base_pct) = figures
    print("%-28s server %6.2f %% of one core (%4d ticks)   baseline sleep %5.2f %% (%d ticks)"
          "   over %.1f s" % (name, server_pct, server_ticks, base_pct, base_ticks, wall))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--seconds=")]
    seconds = 10.0
    for a in sys.argv[1:]:
        if a.startswith("--seconds="):
            seconds = float(a.split("=", 1)[1])
    server_path = os.path.abspath(args[0] if args else "build/server/server")
    if not os.access(server_path, os.X_OK):
        sys.exit("no server program at %s\n\n%s" % (server_path, __doc__))

    home = tempfile.mkdtemp(prefix="qortavo-cpu-")
    port = free_port_pair()
    env = dict(os.environ, HOME=home)
    server = subprocess.Popen([server_path, "--headless", "--port=%d" % port], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    baseline = subprocess.Popen(["sleep", "100000"])
    link = None
    try:
        probe = None

        def port_open():
            nonlocal probe
            if server.poll() is not None:
                raise RuntimeError("server ended with exit code %d" % server.returncode)
            probe = connect(port)
            return probe is not None

        wait_until(port_open, START_DEADLINE, "the command port")
        probe.close()
        wait_for_quiet(server.pid)

        print("server CPU use, %d clock ticks a second, headless on port %d"
              % (TICKS_PER_SECOND, port))
        figures, wall = measure([server, baseline], seconds)
        report("idle (start-up picture)", figures, wall)

        link = connect(port)
        if link is None:
            raise RuntimeError("cannot connect to the command port")
        ticks = cpu_ticks(server.pid)
        link.sendall(b"3#0\r\n")
        # Measure once the clock is drawing: the server has started to use CPU time.
        wait_until(lambda: cpu_ticks(server.pid) > ticks, START_DEADLINE, "the clock to run")
        figures, wall = measure([server, baseline], seconds)
        report("running clock (3#0)", figures, wall)
        if server.poll() is not None:
            raise RuntimeError("server ended during the measurement")
    finally:
        if link is not None:
            link.close()
        for p in (server, baseline):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
