#!/usr/bin/env python3
"""A real `server --headless` against hostile and broken peers, while a well-behaved controller
keeps working on its own connections. Usage: adversarial_test.py SERVER_BINARY

The peers send random bytes, binary zeros, 10 000-character lines, 1 000 garbage lines in one
write, huge, negative and missing-bytes upload announcements, bytes without an announcement,
garbage identification lines; a progressive JPEG of thousands of tiny scans, a few hundred
bytes claiming 8192 x 8192, a picture twice the frame's size; a hundred power-off and
machine-name requests in one write; 1 000 slot resets and 3 120 one-byte uploads in one write;
50 peers that flood pings and never read; 70 connections from one address; 200 connections
open and close; one client sends one byte a second. Throughout, the controller's pings are
answered (its p99 compared with the same server quiet just before) and it keeps getting fresh
previews, every refused input is answered, and the server's memory and open descriptors stay
bounded and come back. Afterwards the server still shows a text and ends cleanly. A second
test starts the server with stored pictures it cannot use and leftovers of killed stores."""

import mmap
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_network_test import (Controller, free_port_pair, is_black, is_red,  # noqa: E402
                                 share, wait_for, wait_for_preview)

SERVER = None
SANITIZED = False
DEADLINE = 10.0
# A ping answered later than this means the server really stalled. Far above any normal
# round trip (well under a millisecond), so a busy test machine cannot make it fail.
STALL_LIMIT = 2.0
# Bounds for the server process. A few frames of 1920 x 1080 and the fonts take well under
# 150 MB; the limit leaves room for one 64 MiB upload buffer at a time.
RSS_GROWTH_LIMIT_KB = 150 * 1024
# Where the server's size must come back to once the attacks are over: its baseline and a
# little for what the allocator keeps.
RSS_RETURN_KB = 32 * 1024
# The 200 connections held open at once, and a few more. The attacks before them must have
# given their descriptors back first, so that is all the server may hold at its peak.
FD_GROWTH_LIMIT = 200 + 40


def built_with_address_sanitizer(program):
    """True for a server built with AddressSanitizer: its shadow memory and the quarantine of
    freed blocks make the process size say nothing about the server's own memory, so the
    memory bounds below are checked on the plain build only."""
    with open(program, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
        return image.find(b"__asan_init") >= 0


def proc_status(pid):
    """(RSS in kB, number of open descriptors) of a process, from /proc."""
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def harmless(data):
    """Random bytes that cannot end or power off the server by chance."""
    return data.replace(b"255#", b"256#")


def drain(sock, seconds=0.2):
    """Reads what the server has answered so far; returns the bytes."""
    sock.settimeout(seconds)
    received = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    except (socket.timeout, ConnectionError):
        pass
    return received


def jpeg_segments(jpeg):
    """(start, end) of each marker segment and scan of a JPEG, in order."""
    pos, segments = 2, []
    while pos + 4 <= len(jpeg):
        marker = jpeg[pos + 1]
        end = pos + 2 + struct.unpack(">H", jpeg[pos + 2:pos + 4])[0]
        if marker == 0xDA:  # a scan runs to the next marker that is no stuffed zero or restart
            while end + 1 < len(jpeg) and not (jpeg[end] == 0xFF and jpeg[end + 1] != 0
                                               and not 0xD0 <= jpeg[end + 1] <= 0xD7):
                end += 1
        segments.append((pos, end))
        if marker == 0xD9:
            break
        pos = end
    return segments


def made_jpeg(directory, name, *convert_args):
    """A JPEG made by ImageMagick; its bytes."""
    path = os.path.join(directory, name)
    subprocess.run(["convert"] + list(convert_args) + [path], check=True)
    with open(path, "rb") as f:
        return f.read()


def scan_bomb(directory, copies):
    """A progressive JPEG whose first scan comes again `copies` times: a few bytes each, and
    each a pass of the decoder over the whole picture."""
    jpeg = made_jpeg(directory, "progressive.jpg", "-size", "256x256", "gradient:red-blue",
                     "-interlace", "JPEG", "-quality", "80")
    first = next((a, b) for a, b in jpeg_segments(jpeg) if jpeg[a + 1] == 0xDA)
    return jpeg[:first[1]] + jpeg[first[0]:first[1]] * copies + jpeg[first[1]:]


def huge_header(directory):
    """A baseline JPEG of a few hundred bytes whose frame header claims 8192 x 8192."""
    jpeg = bytearray(made_jpeg(directory, "tiny.jpg", "-size", "8x8", "xc:red", "-quality", "50"))
    frame = next(a for a, b in jpeg_segments(jpeg) if jpeg[a + 1] == 0xC0)
    jpeg[frame + 5:frame + 9] = struct.pack(">HH", 8192, 8192)
    return bytes(jpeg)


def picture_size(path):
    """Width and height of a picture file, as ImageMagick reads it."""
    out = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                         capture_output=True, text=True).stdout
    return tuple(int(v) for v in out.split())


def reset_close(sock):
    """Closes with a RST, as a peer that vanishes does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class WellBehavedController(threading.Thread):
    """Pings every 50 ms and fetches a preview every 700 ms, recording what it gets."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.controller = Controller(port, session_id=424242)
        self.stop = threading.Event()
        self.latencies = []
        self.fresh_previews = 0
        self.unchanged = 0
        self.errors = []
        self.last_preview = None

    def run(self):
        try:
            next_preview = time.monotonic()
            while not self.stop.is_set():
                started = time.monotonic()
                reply = self.controller.ask("1")
                self.latencies.append(time.monotonic() - started)
                if reply != "1#PING":
                    self.errors.append("ping answered %r" % reply)
                if time.monotonic() >= next_preview:
                    next_preview += 0.7
                    # The peers may have put a still picture on the display; the clock
                    # asks for a new frame, so there is always a fresh preview to come.
                    self.controller.send("3#0")
                    data = self.controller.fetch_preview()
                    if data is None:
                        self.unchanged += 1
                    elif data[:2] == b"\xff\xd8" and data[-2:] == b"\xff\xd9":
                        self.fresh_previews += 1
                        self.last_preview = data
                    else:
                        self.errors.append("preview is no JPEG (%d bytes)" % len(data))
                time.sleep(0.05)
        except Exception as error:  # reported by the test, not lost in the thread
            self.errors.append("%s: %s" % (type(error).__name__, error))


class SlowClient(threading.Thread):
    """Sends "1" CR LF one byte a second, again and again, and expects the ping answer."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.stop = threading.Event()
        self.answers = 0
        self.errors = []

    def run(self):
        try:
            while not self.stop.is_set():
                for byte in b"1\r\n":
                    self.sock.sendall(bytes([byte]))
                    if self.stop.wait(1.0):
                        break
                else:
                    self.sock.settimeout(DEADLINE)
                    reply = b""
                    while b"\n\r" not in reply:
                        chunk = self.sock.recv(100)
                        if not chunk:
                            raise AssertionError("slow client's connection closed")
                        reply += chunk
                    if reply != b"1#PING\n\r":
                        self.errors.append("slow ping answered %r" % reply)
                    self.answers += 1
        except Exception as error:
            self.errors.append("%s: %s" % (type(error).__name__, error))
        finally:
            self.sock.close()


class Monitor(threading.Thread):
    """Samples the server's RSS and descriptors every 200 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stop = threading.Event()
        self.samples = []

    def run(self):
        while not self.stop.is_set():
            try:
                self.samples.append(proc_status(self.pid))
            except OSError:
                return
            self.stop.wait(0.2)


class AdversarialTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qortavo-adversarial-")
        self.port = free_port_pair()
        self.output = open(os.path.join(self.home, "server-output.txt"), "w+b")
        # Stand-ins for the machine programs: they take a while, count their runs and never
        # power anything off.
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        self.runs = os.path.join(self.home, "runs.txt")
        for name, output in (("shutdown", 'echo "Shutdown refused (stand-in)" >&2'),
                             ("uname", "echo stand-in-machine")):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho %s >> %s\nsleep 1\n%s\n" % (name, self.runs, output))
            os.chmod(path, 0o755)
        env = dict(os.environ, HOME=self.home, PATH=self.bin + os.pathsep + os.environ["PATH"])
        env.pop("DISPLAY", None)
        self.server = subprocess.Popen(
            [SERVER, "--headless", "--port=%d" % self.port], env=env, cwd=self.home,
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT)

        def accepting():
            if self.server.poll() is not None:
                raise AssertionError("server ended at start")
            try:
                socket.create_connection(("127.0.0.1", self.port + 1), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(accepting, what="server ports")
        self.rng = random.Random(20240610)

    def tearDown(self):
        if self.server.poll() is None:
            self.server.send_signal(signal.SIGKILL)
            self.server.wait()
        self.output.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def connect(self, source="127.0.0.1", port=None):
        return socket.create_connection(("127.0.0.1", port or self.port), timeout=DEADLINE,
                                        source_address=(source, 0))

    def program_runs(self, name):
        try:
            with open(self.runs) as f:
                return f.read().split().count(name)
        except FileNotFoundError:
            return 0

    def replies(self, sock, count):
        """Reads until `count` replies have arrived; returns their texts."""
        buffer = b""
        sock.settimeout(DEADLINE)
        while buffer.count(b"\n\r") < count:
            chunk = sock.recv(65536)
            if not chunk:
                break
            buffer += chunk
        return [line.decode("latin-1") for line in buffer.split(b"\n\r")[:count]]

    def ask(self, sock, line):
        sock.sendall(line.encode("latin-1") + b"\r\n")
        return self.replies(sock, 1)[0]

    # ---- the hostile peers ----

    def random_bytes(self):
        for _ in range(5):
            with self.connect() as s:
                s.sendall(harmless(self.rng.randbytes(64 * 1024)))
                drain(s)

    def binary_zeros(self):
        with self.connect() as s:
            s.sendall(b"\0" * 65536)
            s.sendall((b"\0" * 100 + b"\r\n") * 100)
            # The zeros without a line end are one over-long line, refused once and ended by
            # the first CR; each of the other 99 lines is a command that is not one.
            self.assertEqual(self.replies(s, 100), ["0#INCORRECT-CMD!"] * 100)
            self.assertEqual(self.ask(s, "1"), "1#PING")

    def long_lines(self):
        with self.connect() as s:
            s.sendall((b"A" * 10000 + b"\r\n") * 20)
            # Each over-long line is refused once; its tail is never read as a command.
            self.assertEqual(self.replies(s, 20), ["0#INCORRECT-CMD!"] * 20)
            self.assertEqual(self.ask(s, "1"), "1#PING")
            self.assertEqual(drain(s), b"")

    def garbage_burst(self):
        with self.connect() as s:
            s.sendall(b"".join(b"garbage %d\r\n" % i for i in range(1000)))
            self.assertEqual(self.replies(s, 1000), ["0#INCORRECT-CMD!"] * 1000)
            self.assertEqual(self.ask(s, "1"), "1#PING")

    def upload_announcements(self):
        with self.connect() as s:
            for size in ("99999999999999999999", "-5", "0", "67108865", "-67108864",
                         "$FFFFFFFFFFFFFFFF", "abc"):
                self.assertEqual(self.ask(s, "250#1#1#" + size), "250#0", size)
            # The largest size allowed is accepted; its buffer goes with the connection.
            self.assertEqual(self.ask(s, "250#1#1#67108864"), "250#2#67108864")
        # Many connections that each announce the largest upload and send nothing.
        held = [self.connect() for _ in range(10)]
        for s in held:
            self.assertEqual(self.ask(s, "250#1#2#67108864"), "250#2#67108864")
        self.held_peak = proc_status(self.server.pid)[0]
        for s in held:
            reset_close(s)

    def announcement_without_bytes(self):
        with self.connect() as s:
            self.assertEqual(self.ask(s, "250#1#1#5000"), "250#2#5000")
            s.sendall(b"250#3#1\r\n")
            started = time.monotonic()
            self.assertEqual(self.replies(s, 1), ["250#0"])
            self.assertLess(time.monotonic() - started, 5.0)
            self.assertEqual(self.ask(s, "1"), "1#PING")

    def bytes_that_are_no_picture(self):
        with self.connect() as s:
            data = harmless(self.rng.randbytes(30000))
            self.assertEqual(self.ask(s, "250#1#1#%d" % len(data)), "250#2#%d" % len(data))
            time.sleep(0.02)
            s.sendall(b"250#3#1\r\n")
            time.sleep(0.01)
            s.sendall(data)
            # Acknowledged, but nothing is stored: the bytes do not decode.
            self.assertEqual(self.replies(s, 1), ["250#4#%d#1" % len(data)])
        self.assertFalse(os.path.exists(os.path.join(self.home, ".qor-tavo", "startup.jpg")))

    def upload(self, slot, data):
        """Uploads on a connection of its own; the server's answer to the bytes."""
        c = Controller(self.port)
        try:
            c.send_upload(slot, data)
            return c.reply(timeout=30)
        finally:
            c.close()

    def stored(self, name):
        return os.path.join(self.home, ".qor-tavo", name)

    def pathological_pictures(self):
        # Refused within the limits, answered, and nothing stored.
        bomb = scan_bomb(self.scratch, 4000)
        self.assertGreater(len(bomb), 200000)
        self.assertEqual(self.upload(1, bomb), "250#0")
        self.assertEqual(self.upload(2, huge_header(self.scratch)), "250#0")
        self.assertFalse(os.path.exists(self.stored("startup.jpg")))
        self.assertFalse(os.path.exists(self.stored("blank.jpg")))

    def picture_larger_than_the_frame(self):
        data = made_jpeg(self.scratch, "large.jpg", "-size", "3840x2160", "gradient:yellow-navy",
                         "-quality", "85")
        self.assertEqual(self.upload(1, data), "250#4#%d#1" % len(data))
        # Kept at the frame's size, whatever the upload's.
        self.assertEqual(picture_size(self.stored("startup.jpg")), (1920, 1080))
        with self.connect() as s:
            # "OK" is sent as a reply text that carries its own line end.
            s.sendall(b"250#10#1\r\n")
            self.assertEqual(self.replies(s, 2), ["OK", ""])
            # Nothing left to reset: answered all the same, and cheap.
            s.sendall(b"250#10#1\r\n" * 200)
            self.assertEqual(self.replies(s, 400), ["OK", ""] * 200)

    def trickling_uploads(self):
        """Uploads of the largest size that send a byte now and then: two fill the server's
        upload budget, the ones after them are refused at once."""
        peers = [self.connect("127.0.0.%d" % (51 + i)) for i in range(4)]
        for i, s in enumerate(peers):
            self.assertEqual(self.ask(s, "250#1#%d#67108864" % (3 + i)), "250#2#67108864")
        answers = []
        for i, s in enumerate(peers):
            s.sendall(b"250#3#%d\r\n" % (3 + i) + b"x")
            if i >= 2:
                answers.append(self.replies(s, 1)[0])
        self.assertEqual(answers, ["250#0", "250#0"])
        for s in peers[:2]:
            s.sendall(b"y")
            self.assertEqual(drain(s, 0.05), b"")  # still receiving, nothing answered
        self.trickle_rss, fds_before = proc_status(self.server.pid)
        for s in peers:
            reset_close(s)
        wait_for(lambda: proc_status(self.server.pid)[1] <= fds_before - 4,
                 what="the trickling connections closed")
        # The budget is free again once they are gone.
        with self.connect() as s:
            self.assertEqual(self.ask(s, "250#1#7#10"), "250#2#10")
            s.sendall(b"250#3#7\r\n0123456789")
            self.assertEqual(self.replies(s, 1), ["250#4#10#7"])

    def machine_program_flood(self):
        with self.connect() as s:
            s.sendall(b"255#89\r\n" * 100 + b"253#4\r\n" * 50)
            self.assertEqual(self.replies(s, 150),
                             ["255#89#0"] * 100 + ["253#4#stand-in-machine"] * 50)
        # Requests that came while the same one was under way shared its run.
        self.assertLessEqual(self.program_runs("shutdown"), 3)
        self.assertLessEqual(self.program_runs("uname"), 2)

    def command_flood(self):
        with self.connect() as s:
            s.sendall(b"250#10#1\r\n" * 1000)
            self.assertEqual(self.replies(s, 2000), ["OK", ""] * 1000)
            s.sendall(b"250#10#3\r\n" * 50)
            self.assertEqual(self.replies(s, 100), ["OK", ""] * 50)

    def many_one_byte_uploads(self):
        with self.connect() as s:
            s.sendall(b"250#1#5#1\r\n250#3#5\r\nX" * 3120)
            replies = self.replies(s, 2 * 3120)
            # Each upload is answered once its configuration save is on disk, so the answers
            # may come behind later announcements; none is missing.
            self.assertEqual(sorted(replies), ["250#2#1"] * 3120 + ["250#4#1#5"] * 3120)

    def flood_without_reading(self):
        """50 peers write pings and never read a reply; each is cut off."""
        peers = []
        for i in range(50):
            p = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # A small receive room, so that the replies it never reads back up to the server
            # soon, as they would over a slow network.
            p.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            p.bind(("127.0.0.%d" % (21 + i % 2), 0))
            p.connect(("127.0.0.1", self.port))
            p.setblocking(False)
            peers.append(p)
        chunk = b"1\r\n" * 20000
        open_peers = set(range(50))
        end = time.monotonic() + 30
        while open_peers and time.monotonic() < end:
            for i in list(open_peers):
                try:
                    peers[i].send(chunk)
                except BlockingIOError:
                    pass
                except OSError:  # reset or closed by the server
                    open_peers.discard(i)
            time.sleep(0.005)
        for p in peers:
            p.close()
        self.assertEqual(open_peers, set(), "peers that were never cut off")

    def connection_caps(self):
        held = [self.connect("127.0.0.31") for _ in range(70)]
        for s in held:
            s.setblocking(False)
        closed = set()

        def closed_by_server():
            for i, s in enumerate(held):
                try:
                    if i not in closed and s.recv(1) == b"":
                        closed.add(i)
                except BlockingIOError:
                    pass
                except ConnectionError:
                    closed.add(i)
            return len(closed) >= 70 - 64
        wait_for(closed_by_server, what="the connections beyond the cap closed")
        # The first 64 stay; only the ones beyond the cap were closed.
        self.assertEqual(closed, set(range(64, 70)))
        # Other addresses still get in.
        with self.connect() as s:
            self.assertEqual(self.ask(s, "1"), "1#PING")
        for s in held:
            reset_close(s)

    def bytes_without_announcement(self):
        with self.connect() as s:
            s.sendall(b"250#3#1\r\n")  # a start of bytes that nothing announced
            s.sendall(b"\xff\xd8\xff\xe0" + harmless(self.rng.randbytes(100000)) + b"\r\n")
            drain(s, 0.5)
            self.assertEqual(self.ask(s, "1"), "1#PING")

    def garbage_identification(self):
        for line in (b"IMG-MAGIC_Number:\r\n", b"IMG-MAGIC_Number:99999999999999999999\r\n",
                     b"IMG-MAGIC_Number:-\r\n", b"IMG-MAGIC\r\n", b"\0" * 5000,
                     harmless(self.rng.randbytes(20000))):
            with socket.create_connection(("127.0.0.1", self.port + 1), timeout=DEADLINE) as s:
                s.sendall(line)
        # A command connection whose session id is garbage gets no one's preview.
        with self.connect() as s:
            s.sendall(b"248#garbage\r\n")
            wait_for(lambda: self.ask(s, "254#1#1").startswith("254#2#"), what="an offer")
            self.assertEqual(self.ask(s, "254#3"), "254#6")

    def open_and_close(self):
        # One after the other, then all 200 open at once; some are reset rather than closed.
        for round_ in range(2):
            # Each round starts once the server has let go of every earlier connection, so
            # a slow reaper shows as a failure here, not as a peak that looks like a leak.
            wait_for(lambda: proc_status(self.server.pid)[1] <= self.baseline_fds,
                     what="descriptors of the earlier attacks closed")
            held = []
            for i in range(200):
                port = self.port + (i % 2)
                # Spread over four loopback addresses: one address may hold only 64.
                s = self.connect("127.0.0.%d" % (11 + i % 4), port)
                if i % 3 == 0:
                    s.sendall(b"1\r\n" if port == self.port else b"IMG-MAGIC_Number:7\r\n")
                if round_ == 1:
                    held.append(s)
                elif i % 4 == 0:
                    reset_close(s)
                else:
                    s.close()
            if held:
                self.held_fds = wait_for(lambda: (lambda fds: fds if fds >= 200 else 0)(
                    proc_status(self.server.pid)[1]), what="200 connections accepted")
            for i, s in enumerate(held):
                reset_close(s) if i % 4 == 0 else s.close()

    # ---- the scenario ----

    def test_hostile_peers_do_not_disturb_a_controller(self):
        monitor = Monitor(self.server.pid)
        monitor.start()
        good = WellBehavedController(self.port)
        good.start()
        slow = SlowClient(self.port)
        slow.start()
        self.scratch = tempfile.mkdtemp(dir=self.home)
        wait_for(lambda: good.fresh_previews >= 1 and len(good.latencies) >= 30,
                 what="a first preview and pings on the quiet server")
        quiet = sorted(good.latencies)
        quiet_p99 = quiet[int(len(quiet) * 0.99) - 1]
        pings_before = len(good.latencies)
        baseline_rss, baseline_fds = proc_status(self.server.pid)
        self.baseline_fds = baseline_fds

        self.held_peak = 0
        self.held_fds = 0
        attacks = [self.random_bytes, self.binary_zeros, self.long_lines, self.garbage_burst,
                   self.upload_announcements, self.announcement_without_bytes,
                   self.bytes_that_are_no_picture, self.pathological_pictures,
                   self.picture_larger_than_the_frame, self.machine_program_flood,
                   self.command_flood, self.many_one_byte_uploads, self.trickling_uploads,
                   self.flood_without_reading,
                   self.connection_caps, self.bytes_without_announcement,
                   self.garbage_identification, self.open_and_close]
        started = time.monotonic()
        previews_before = good.fresh_previews
        timings = []
        for attack in attacks:
            attack_started = time.monotonic()
            attack()
            timings.append("%s %.1f s" % (attack.__name__, time.monotonic() - attack_started))
            self.assertIsNone(self.server.poll(), "server ended during " + attack.__name__)
        # Give the slow client time for a few answers and the controller for more previews.
        try:
            wait_for(lambda: slow.answers >= 3 and good.fresh_previews >= previews_before + 5,
                     timeout=30, what="slow answers and fresh previews")
        except AssertionError:
            raise AssertionError("%d slow answers, %d fresh previews (%d before the attacks), "
                                 "%d unchanged; errors %r %r"
                                 % (slow.answers, good.fresh_previews, previews_before,
                                    good.unchanged, good.errors, slow.errors))
        elapsed = time.monotonic() - started

        for thread in (slow, good):
            thread.stop.set()
            thread.join(timeout=DEADLINE)
        monitor.stop.set()
        monitor.join()

        self.assertEqual(good.errors, [])
        self.assertEqual(slow.errors, [])
        latencies = sorted(good.latencies[pings_before:])
        worst = latencies[-1]
        p99 = latencies[int(len(latencies) * 0.99) - 1]
        peak_rss = max(rss for rss, _ in monitor.samples)
        peak_fds = max([fds for _, fds in monitor.samples] + [self.held_fds])
        end_rss, end_fds = proc_status(self.server.pid)
        print("\nquiet server: ping p99 %.1f ms; %s" % (quiet_p99 * 1000, ", ".join(timings)),
              file=sys.stderr)
        print("\nadversarial run: %.1f s, %d pings (p99 %.1f ms, worst %.1f ms), %d fresh "
              "previews, %d slow answers; RSS %d kB at start, %d kB peak (%d kB with ten 64 MiB "
              "announcements), %d kB at end; descriptors %d at start, %d peak, %d at end"
              % (elapsed, len(latencies), p99 * 1000, worst * 1000, good.fresh_previews,
                 slow.answers, baseline_rss, peak_rss, self.held_peak, end_rss, baseline_fds,
                 peak_fds, end_fds), file=sys.stderr)

        self.assertLess(worst, STALL_LIMIT, "the server stalled for %.2f s" % worst)
        # Generous, against the same server quiet a moment ago: a display loop held by an
        # attack shows as pings hundreds of times slower, not as a few slow ones.
        self.assertLess(p99, max(0.5, 50 * quiet_p99),
                        "ping p99 %.1f ms under attack, %.1f ms quiet" % (p99 * 1000,
                                                                          quiet_p99 * 1000))
        self.assertGreaterEqual(good.fresh_previews - previews_before, 5)
        if not SANITIZED:
            self.assertLess(peak_rss - baseline_rss, RSS_GROWTH_LIMIT_KB)
        self.assertLess(peak_fds - baseline_fds, FD_GROWTH_LIMIT)
        # Every connection of the attacks is gone again.
        wait_for(lambda: proc_status(self.server.pid)[1] <= baseline_fds,
                 what="descriptors back to where they were")
        if not SANITIZED:
            wait_for(lambda: proc_status(self.server.pid)[0] <= baseline_rss + RSS_RETURN_KB,
                     what="memory back near where it was")

        # Still showing what it is told.
        c = good.controller
        c.send('2#0#FF0000#"STILL HERE"')
        wait_for_preview(c, lambda width, height, rgb: (width, height) == (490, 276)
                         and share(rgb, is_black) > 0.6 and share(rgb, is_red) > 0.003,
                         "the text in the preview", tempfile.mkdtemp(dir=self.home))

        c.send("255#1")
        self.assertEqual(c.reply(), "KILL")
        self.assertEqual(self.server.wait(timeout=DEADLINE), 0)
        c.close()


class StartUpTest(unittest.TestCase):
    """Whatever the data directory holds, the server starts."""

    def test_bad_stored_pictures_and_leftovers_do_not_stop_the_start(self):
        home = tempfile.mkdtemp(prefix="qortavo-startup-")
        self.addCleanup(shutil.rmtree, home, True)
        data = os.path.join(home, ".qor-tavo")
        os.makedirs(data, mode=0o700)
        huge = os.path.join(data, "huge.jpg")
        with open(huge, "wb") as f:
            f.truncate(64 << 30)  # sparse: 64 GiB claimed, nothing written
        leftovers = [os.path.join(data, name) for name in
                     ("startup.jpg.tmp-Ab3dE9", "blank.jpg.tmp-000000", "server.cfg.tmp-zzzzzz")]
        for path in leftovers:
            with open(path, "wb") as f:
                f.write(b"\xff\xd8" + b"\0" * 1000)
        other = os.path.join(data, "notes.tmp-keepme")
        open(other, "w").close()
        with open(os.path.join(data, "server.cfg"), "w") as f:
            f.write("[gerenal]\nfirststart = 0\ndefaultlogo = %s\nblankfile = %s\n"
                    % (huge, huge))
        port = free_port_pair()
        output = open(os.path.join(home, "server-output.txt"), "w+b")
        self.addCleanup(output.close)
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        server = subprocess.Popen([SERVER, "--headless", "--port=%d" % port], env=env, cwd=home,
                                  stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=subprocess.STDOUT)
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))

        def up():
            if server.poll() is not None:
                raise AssertionError("server ended at start")
            try:
                return Controller(port)
            except OSError:
                return None
        c = wait_for(up, what="the server accepting")
        self.assertEqual(c.ask("1"), "1#PING")
        if not SANITIZED:
            rss, _ = proc_status(server.pid)
            self.assertLess(rss, RSS_GROWTH_LIMIT_KB)
        for path in leftovers:
            self.assertFalse(os.path.exists(path), path)
        self.assertTrue(os.path.exists(other))
        output.flush()
        output.seek(0)
        reported = output.read().decode("latin-1")
        self.assertIn("ERROR: Can't load default logo file", reported)
        self.assertIn("ERROR: Can't load blank file", reported)
        c.send("255#1")
        self.assertEqual(c.reply(), "KILL")
        self.assertEqual(server.wait(timeout=DEADLINE), 0)
        c.close()


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    SANITIZED = built_with_address_sanitizer(SERVER)
    unittest.main()
