#!/usr/bin/env python3
"""Soak run of the display server: a `server --headless` in a temporary HOME, 50 controllers
that poll previews every 700 ms (fetching every offered picture over their image
connection) and ping once a second, and an operator connection that alternates a one-minute
countdown (which runs out and blinks) with the clock. Every minute it prints the server's
resident memory, open descriptors, CPU share and the ping round trips; at the end it ends
the server with "255#1" and sums up. Loopback traffic only; it asserts nothing and exits 0
unless the server could not be started.

Usage: soak.py [MINUTES] [--server=PATH]    (10 minutes by default)
"""

import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_support import free_port_pair  # noqa: E402

CONTROLLERS = 50
POLL_INTERVAL = 0.7
PING_INTERVAL = 1.0
# Countdown of one minute, then the clock; the countdown reaches zero and blinks before the
# clock takes over.
PHASE_SECONDS = 90
REPLY_LIMIT = 5.0  # a ping or a preview not answered within this counts as an error
LINE_END = b"\n\r"


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    index = max(0, min(len(ordered) - 1, int(-(-p * len(ordered) // 100)) - 1))
    return ordered[index]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    # Fields 14 and 15 of the whole line: utime and stime; the list starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Errors:
    def __init__(self):
        self.counts = {}

    def add(self, kind):
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def total(self):
        return sum(self.counts.values())

    def text(self):
        return ", ".join("%s %d" % kv for kv in sorted(self.counts.items())) or "none"


class Controller:
    def __init__(self, port, session_id, start, errors):
        self.errors = errors
        self.command = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.image = socket.create_connection(("127.0.0.1", port + 1), timeout=5)
        for s in (self.command, self.image):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.image.sendall(b"IMG-MAGIC_Number:%d\r\n" % session_id)
        self.send("248#%d" % session_id)
        self.command.setblocking(False)
        self.image.setblocking(False)
        self.buffer = b""
        self.picture = b""
        self.expected = 0          # preview bytes still to come
        self.picture_deadline = 0
        self.ping_sent = None
        self.next_ping = start
        self.next_poll = start

    def send(self, text):
        try:
            self.command.sendall(text.encode("latin-1") + b"\r\n")
        except (BlockingIOError, OSError):
            self.errors.add("send failed")

    def close(self):
        self.command.close()
        self.image.close()


class Soak:
    def __init__(self, server_binary, minutes):
        self.server_binary = server_binary
        self.minutes = minutes
        self.errors = Errors()
        self.pings = []       # round trips of the current minute, in ms
        self.previews = 0     # previews received whole in the current minute
        self.selector = selectors.DefaultSelector()
        self.controllers = []

    def start_server(self):
        self.home = tempfile.mkdtemp(prefix="qortavo-soak-")
        self.port = free_port_pair()
        env = dict(os.environ, HOME=self.home)
        env.pop("DISPLAY", None)
        self.output = open(os.path.join(self.home, "server-output.txt"), "w+b")
        self.server = subprocess.Popen(
            [self.server_binary, "--headless", "--port=%d" % self.port], env=env,
            cwd=self.home, stdin=subprocess.DEVNULL, stdout=self.output,
            stderr=subprocess.STDOUT)
        end = time.monotonic() + 15
        while time.monotonic() < end:
            if self.server.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port + 1), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def connect_all(self):
        now = time.monotonic()
        for i in range(CONTROLLERS):
            # Spread over one period, as controllers started at different moments are.
            c = Controller(self.port, 5000 + i, now + POLL_INTERVAL * i / CONTROLLERS,
                           self.errors)
            self.selector.register(c.command, selectors.EVENT_READ, (c, False))
            self.selector.register(c.image, selectors.EVENT_READ, (c, True))
            self.controllers.append(c)
        self.operator = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.operator_buffer = b""

    def operate(self, phase):
        """Countdown in even phases, clock in odd ones; checks that the countdown runs."""
        command = "4#1" if phase % 2 == 0 else "3#0"
        self.operator.sendall(command.encode() + b"\r\n")
        self.operator.sendall(b"4#0#10\r\n")
        expected = b"4#0#1" if phase % 2 == 0 else b"4#0#0"
        end = time.monotonic() + REPLY_LIMIT
        while LINE_END not in self.operator_buffer and time.monotonic() < end:
            self.operator.settimeout(max(0.01, end - time.monotonic()))
            try:
                data = self.operator.recv(4096)
            except socket.timeout:
                break
            if not data:
                self.errors.add("operator connection closed")
                return
            self.operator_buffer += data
        line, _, self.operator_buffer = self.operator_buffer.partition(LINE_END)
        if line != expected:
            self.errors.add("countdown state %r after %s" % (line, command))

    def on_command(self, c):
        try:
            data = c.command.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.errors.add("command connection closed")
            self.drop(c)
            return
        c.buffer += data
        while LINE_END in c.buffer:
            line, _, c.buffer = c.buffer.partition(LINE_END)
            if line == b"1#PING" and c.ping_sent is not None:
                now = time.monotonic()
                self.pings.append((now - c.ping_sent) * 1000)
                c.ping_sent = None
                c.next_ping = now + PING_INTERVAL
            elif line.startswith(b"254#2#"):
                size = int(line[6:] or 0)
                # An offer while a picture is still coming in is left alone.
                if size > 0 and c.expected == 0:
                    c.expected = size
                    c.picture = b""
                    c.picture_deadline = time.monotonic() + REPLY_LIMIT
                    c.send("254#3")
            elif line in (b"254#4", b"254#0"):
                pass  # nothing new since the last picture / none yet
            else:
                self.errors.add("unexpected reply %r" % line[:20])

    def on_image(self, c):
        try:
            data = c.image.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.errors.add("image connection closed")
            self.drop(c)
            return
        if c.expected == 0:
            self.errors.add("picture bytes nobody asked for")
            return
        c.picture += data
        if len(c.picture) >= c.expected:
            if len(c.picture) != c.expected or not (c.picture.startswith(b"\xff\xd8") and
                                                     c.picture.endswith(b"\xff\xd9")):
                self.errors.add("broken preview")
            else:
                self.previews += 1
            c.expected = 0
            c.picture = b""

    def drop(self, c):
        if c in self.controllers:
            self.selector.unregister(c.command)
            self.selector.unregister(c.image)
            c.close()
            self.controllers.remove(c)

    def timers(self, now):
        for c in list(self.controllers):
            if c.ping_sent is None and now >= c.next_ping:
                c.send("1")
                c.ping_sent = time.monotonic()
            elif c.ping_sent is not None and now - c.ping_sent > REPLY_LIMIT:
                self.errors.add("ping unanswered")
                c.ping_sent = None
                c.next_ping = now + PING_INTERVAL
            if now >= c.next_poll:
                c.next_poll += POLL_INTERVAL
                c.send("254#1")
            if c.expected and now > c.picture_deadline:
                self.errors.add("preview cut short")
                c.expected = 0

    def run(self):
        if not self.start_server():
            print("soak: the server did not start", file=sys.stderr)
            return 1
        pid = self.server.pid
        try:
            self.connect_all()
            start = time.monotonic()
            phase = 0
            self.operate(phase)
            last_cpu, last_time = cpu_seconds(pid), start
            first = None
            print("%6s %10s %5s %7s %9s %9s %9s %8s  %s" % (
                "minute", "RSS KiB", "fds", "CPU %", "pings", "p50 ms", "p99 ms", "previews",
                "errors so far"), flush=True)
            for minute in range(1, self.minutes + 1):
                minute_end = start + 60 * minute
                while True:
                    now = time.monotonic()
                    if now >= minute_end:
                        break
                    if now >= start + PHASE_SECONDS * (phase + 1):
                        phase += 1
                        self.operate(phase)
                    self.timers(now)
                    for key, _ in self.selector.select(timeout=0.005):
                        c, image = key.data
                        (self.on_image if image else self.on_command)(c)
                if self.server.poll() is not None:
                    print("soak: the server ended during minute %d" % minute, flush=True)
                    self.errors.add("server ended")
                    break
                cpu, wall = cpu_seconds(pid), time.monotonic()
                row = (rss_kib(pid), open_fds(pid))
                first = first or row
                print("%6d %10d %5d %7.2f %9d %9.3f %9.3f %8d  %s" % (
                    minute, row[0], row[1], 100 * (cpu - last_cpu) / (wall - last_time),
                    len(self.pings), percentile(self.pings, 50), percentile(self.pings, 99),
                    self.previews, self.errors.text()), flush=True)
                last_cpu, last_time = cpu, wall
                self.pings, self.previews = [], 0
            for c in list(self.controllers):
                self.drop(c)
            ended = None
            if self.server.poll() is None:
                self.operator.sendall(b"255#1\r\n")
                try:
                    ended = self.server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.errors.add("server did not end on 255#1")
            last = (row[0], row[1]) if first else None
            print("soak: %d controllers, %d minutes; RSS %s -> %s KiB, descriptors %s -> %s; "
                  "server exit code %s; errors: %s" % (
                      CONTROLLERS, self.minutes, first and first[0], last and last[0],
                      first and first[1], last and last[1], ended, self.errors.text()),
                  flush=True)
            return 0
        finally:
            if self.server.poll() is None:
                self.server.send_signal(signal.SIGKILL)
                self.server.wait()
            self.output.close()
            shutil.rmtree(self.home, ignore_errors=True)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    server = os.path.join(here, "..", "build", "server", "server")
    minutes = 10
    for arg in argv:
        if arg.startswith("--server="):
            server = arg[len("--server="):]
        elif arg.isdigit() and int(arg) > 0:
            minutes = int(arg)
        else:
            print(__doc__, file=sys.stderr)
            return 2
    return Soak(os.path.abspath(server), minutes).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
