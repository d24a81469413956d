#!/usr/bin/env python3
"""A good controller's ping round trips while the display server is under attack, each beside
the same figure on the quiet server measured in this run, and how much the server's memory
rises during each attack.

Starts `server --headless --port=N` in a temporary HOME. A good controller pings ("1") every
10 ms throughout. Phases, each a few seconds:
  quiet             nothing else happens;
  command flood     50 peers write pings as fast as they can and never read a reply, and one
                    more writes slot resets ("250#10#1") in 64 KiB pieces;
  parallel uploads  8 peers upload a 2 MB picture again and again into slots 1, 2 and 5;
  scan-bomb upload  a peer uploads, again and again, a progressive JPEG whose first scan is
                    repeated thousands of times.
Prints one tab-separated row per figure (figure, value, unit, baseline, baseline name) to
standard output or, with --rows=FILE, appends them there. Asserts nothing.

Usage: attack_bench.py [SERVER_BINARY] [--seconds=S] [--rows=FILE]"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from e2e_support import free_port_pair, wait_until  # noqa: E402
from adversarial_test import made_jpeg, proc_status, scan_bomb  # noqa: E402
from server_network_test import Controller  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(len(values) * p / 100.0))]


class Pinger(threading.Thread):
    """The good controller: one ping every 10 ms; round trips go to the current phase."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.controller = Controller(port)
        self.phase = None
        self.trips = {}
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            started = time.monotonic()
            self.controller.ask("1")
            if self.phase:
                self.trips.setdefault(self.phase, []).append(time.monotonic() - started)
            time.sleep(0.01)


class MemoryWatch(threading.Thread):
    """The server's largest RSS in the current phase."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.phase = None
        self.peak = {}
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            rss = proc_status(self.pid)[0]
            if self.phase:
                self.peak[self.phase] = max(self.peak.get(self.phase, 0), rss)
            self.stop.wait(0.05)


def command_flood(port, stop):
    peers = []
    for i in range(50):
        p = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        p.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        p.bind(("127.0.0.%d" % (41 + i % 2), 0))
        p.connect(("127.0.0.1", port))
        p.setblocking(False)
        peers.append(p)
    resets = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.43", 0))
    resets.setblocking(False)
    chunk = b"1\r\n" * 20000
    reset_chunk = b"250#10#1\r\n" * 6500
    while not stop.is_set():
        for p in list(peers):
            try:
                p.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                peers.remove(p)
                p.close()
        try:
            resets.send(reset_chunk)
            while resets.recv(1 << 20):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            pass
        time.sleep(0.002)
    for p in peers:
        p.close()
    resets.close()


def upload_loop(port, data, slots, stop, source):
    while not stop.is_set():
        for slot in slots:
            c = Controller(port)
            try:
                c.send_upload(slot, data)
                c.reply(timeout=30)
            except (AssertionError, OSError):
                pass
            finally:
                c.close()
            if stop.is_set():
                return


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    server_binary = os.path.abspath(args[0] if args else "build/server/server")
    seconds = float(options.get("seconds", "5"))
    home = tempfile.mkdtemp(prefix="qortavo-attack-bench-")
    port = free_port_pair()
    env = dict(os.environ, HOME=home)
    env.pop("DISPLAY", None)
    output = open(os.path.join(home, "server-output.txt"), "wb")
    server = subprocess.Popen([server_binary, "--headless", "--port=%d" % port], env=env,
                              cwd=home, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=subprocess.STDOUT)
    rows = []
    try:
        def up():
            try:
                socket.create_connection(("127.0.0.1", port + 1), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(up, 60, "the server's ports")
        pictures = os.path.join(home, "pictures")
        os.makedirs(pictures)
        big = made_jpeg(pictures, "big.jpg", "-size", "2400x1600", "plasma:fractal", "-seed",
                        "7", "-quality", "97")
        bomb = scan_bomb(pictures, 4000)

        pinger = Pinger(port)
        pinger.start()
        memory = MemoryWatch(server.pid)
        memory.start()
        baseline_rss = proc_status(server.pid)[0]

        def phase(name, workers):
            stop = threading.Event()
            threads = [threading.Thread(target=w, args=(stop,), daemon=True) for w in workers]
            for t in threads:
                t.start()
            time.sleep(0.3)  # the attack under way before the figures count
            pinger.phase = memory.phase = name
            time.sleep(seconds)
            pinger.phase = memory.phase = None
            stop.set()
            for t in threads:
                t.join(timeout=60)
            # Let the server settle before the next phase.
            time.sleep(1.0)

        phase("quiet", [])
        phase("command flood", [lambda stop: command_flood(port, stop)])
        phase("parallel uploads",
              [lambda stop, i=i: upload_loop(port, big, (1, 2, 5), stop, i) for i in range(8)])
        phase("scan-bomb upload", [lambda stop: upload_loop(port, bomb, (1,), stop, 0)])
        pinger.stop.set()
        memory.stop.set()

        quiet = pinger.trips.get("quiet", [])
        for name in ("command flood", "parallel uploads", "scan-bomb upload"):
            trips = pinger.trips.get(name, [])
            for p in (50, 99):
                rows.append(["Good controller ping p%d during %s" % (p, name),
                             "%.3f" % (percentile(trips, p) * 1000), "ms",
                             "%.3f" % (percentile(quiet, p) * 1000), "same, quiet server"])
            rows.append(["Server RSS rise during %s" % name,
                         "%.1f" % ((memory.peak.get(name, baseline_rss) - baseline_rss) / 1024.0),
                         "MB", "", "RSS before the attacks"])
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGKILL)
            server.wait()
        output.close()
        shutil.rmtree(home, ignore_errors=True)
    text = "".join("\t".join(row + [""]) + "\n" for row in rows)
    if "rows" in options:
        with open(options["rows"], "a") as f:
            f.write(text)
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
