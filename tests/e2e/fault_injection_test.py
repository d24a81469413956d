#!/usr/bin/env python3
"""Faults around a real `server --headless`: the process killed (SIGKILL) at random moments
while it stores an uploaded logo or saves its configuration, a full disk, and controllers that
vanish (RST) in the middle of a preview or an upload. Usage: fault_injection_test.py SERVER

What must hold: server.cfg always parses with its group and keys, startup.jpg is always the
old or the new picture and never a broken file, the next start shows a valid logo, a failed
save is reported and leaves the old files as they were while the display goes on, and a
vanished peer changes nothing for the other controllers."""

import os
import random
import resource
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
from server_network_test import Controller, free_port_pair, pixels, wait_for  # noqa: E402

SERVER = None
DEADLINE = 10.0
KILL_ROUNDS = 20
SERVER_KEYS = ("lastconnect", "language", "defaultlogo", "blankfile", "firststart", "screenmode")
COLOURS = {"red": (255, 0, 0), "green": (0, 200, 0), "blue": (0, 0, 255), "yellow": (255, 255, 0)}


def read_config(path):
    """The keys of server.cfg's "[gerenal]" group; fails when the file does not parse."""
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.startswith(b"\xef\xbb\xbf"), "no byte-order mark: %r" % raw[:40]
    lines = raw[3:].decode("utf-8").split("\n")
    assert "[gerenal]" in lines, "no [gerenal] group: %r" % raw
    keys = {}
    for line in lines[lines.index("[gerenal]") + 1:]:
        if "=" in line:
            key, value = line.split("=", 1)
            keys[key.strip()] = value.strip()
    assert set(SERVER_KEYS) <= set(keys), "keys %r" % sorted(keys)
    return keys


def mean_colour(path):
    """The average colour of a picture file, decoded by ImageMagick; None when it does not
    decode completely."""
    result = subprocess.run(["convert", "-regard-warnings", path, "-resize", "1x1!", "-depth",
                             "8", "rgb:-"], capture_output=True)
    if result.returncode != 0 or len(result.stdout) != 3:
        return None
    return tuple(result.stdout)


def mean_of(rgb):
    """The mean colour of a list of (r, g, b) pixels."""
    return tuple(sum(p[i] for p in rgb) // len(rgb) for i in range(3))


def closest_colour(rgb):
    return min(COLOURS, key=lambda name: sum((a - b) ** 2 for a, b in zip(COLOURS[name], rgb)))


def make_jpeg(directory, colour):
    path = os.path.join(directory, "upload-%s.jpg" % colour)
    if not os.path.exists(path):
        # Noise makes the file big enough that storing it takes a moment.
        subprocess.run(["convert", "-size", "1920x1080", "xc:" + colour, "-attenuate", "0.3",
                        "+noise", "Uniform", "-quality", "95", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def reset_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class ServerProcess:
    """A headless server whose output is collected by a thread (a pipe is not a file, so a
    file-size limit on the server does not touch it)."""

    def __init__(self, home, port, file_size_limit=None):
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)

        def limit():
            if file_size_limit is not None:
                # Writes past the limit fail with EFBIG instead of ending the process.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        self.process = subprocess.Popen(
            [SERVER, "--headless", "--port=%d" % port], env=env, cwd=home,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=limit)
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

        def accepting():
            if self.process.poll() is not None:
                raise AssertionError("server ended at start: %r" % self.output())
            try:
                socket.create_connection(("127.0.0.1", port + 1), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(accepting, what="server ports")

    def _read(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            self.chunks.append(chunk)

    def output(self):
        return b"".join(self.chunks).decode("latin-1")

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.reader.join(timeout=DEADLINE)


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qortavo-faults-")
        self.pictures = tempfile.mkdtemp(prefix="qortavo-pictures-")
        self.port = free_port_pair()
        self.servers = []
        self.controllers = []
        self.mounted = None

    def tearDown(self):
        for c in self.controllers:
            c.close()
        for s in self.servers:
            s.kill()
        if self.mounted:
            subprocess.run(["umount", "-l", self.mounted])
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.pictures, ignore_errors=True)

    def start(self, home=None, **kwargs):
        server = ServerProcess(home or self.home, self.port, **kwargs)
        self.servers.append(server)
        return server

    def connect(self, session_id=None):
        c = Controller(self.port, session_id)
        self.controllers.append(c)
        return c

    def data_dir(self, home=None):
        return os.path.join(home or self.home, ".qor-tavo")

    def logo_preview(self, c, check=lambda width, height, rgb: (width, height) == (490, 276),
                     what="the logo"):
        """Shows the logo stretched over the frame and fetches the previews of the frames made
        after that until one passes check(width, height, rgb); returns (width, height, rgb)
        of that one."""
        c.fetch_preview(force=True)  # what is on the screen now counts as delivered
        c.send("200#0#1")
        scratch = tempfile.mkdtemp(dir=self.pictures)
        last = []

        def shown():
            data = c.fetch_preview()  # only a frame made after the command is offered
            if not data:
                return False
            last[:] = [pixels(data, scratch)]
            return last[0] if check(*last[0]) else False
        try:
            return wait_for(shown, what=what)
        except AssertionError:
            if not last:
                raise
            width, height, rgb = last[0]
            raise AssertionError("%s not shown; the last preview was %dx%d of mean colour %r"
                                 % (what, width, height, mean_of(rgb)))

    # ---- kill -9 while storing ----

    def check_state_after_a_kill(self, pictures):
        """Checks the files: server.cfg parses, startup.jpg decodes and is one of `pictures`
        (or is not there yet). Returns (the colour of startup.jpg or None, the logo the next
        start must show: that colour, or "built-in" when the configuration names no file)."""
        config = read_config(os.path.join(self.data_dir(), "server.cfg"))
        stored = os.path.join(self.data_dir(), "startup.jpg")
        name = None
        if os.path.exists(stored):
            colour = mean_colour(stored)
            self.assertIsNotNone(colour, "startup.jpg does not decode")
            name = closest_colour(colour)
            self.assertIn(name, pictures, "startup.jpg is neither the old nor the new picture")
        if config["defaultlogo"] == "":
            return name, "built-in"
        self.assertEqual(config["defaultlogo"], stored)
        self.assertIsNotNone(name, "the configuration names a logo file that is not there")
        return name, name

    def test_kill_while_storing_pictures_and_saving_the_configuration(self):
        rng = random.Random(7411)
        # The built-in logo as it appears in the preview, for comparison.
        server = self.start()
        builtin = self.logo_preview(self.connect(session_id=1))
        server.kill()
        self.controllers.clear()

        # A first upload without a kill measures how long storing takes.
        server = self.start()
        c = self.connect(session_id=2)
        data = make_jpeg(self.pictures, "red")
        started = time.monotonic()
        c.send_upload(1, data)
        self.assertEqual(c.reply(), "250#4#%d#1" % len(data))
        store_time = time.monotonic() - started
        server.kill()
        self.controllers.clear()
        stored_colour = "red"

        colours = ["green", "blue", "yellow", "red"]
        kills_in_upload = kills_in_shutdown = 0
        outcomes = set()
        for round_ in range(KILL_ROUNDS):
            server = self.start()
            c = self.connect(session_id=10 + round_)
            # The next start shows a valid logo: the stored picture or the built-in one.
            stored_colour, expected = self.check_state_after_a_kill({stored_colour})

            def valid_logo(width, height, rgb):
                if (width, height) != (490, 276):
                    return False
                if expected == "built-in":
                    return self.difference(rgb, builtin[2]) < 8
                return closest_colour(mean_of(rgb)) == expected
            self.logo_preview(c, valid_logo, "round %d: the logo %s" % (round_, expected))

            new = stored_colour
            if round_ % 2 == 0:
                # During an upload: receiving, decoding, writing startup.jpg, saving the
                # configuration.
                new = colours[round_ // 2 % len(colours)]
                c.send_upload(1, make_jpeg(self.pictures, new))
                time.sleep(rng.uniform(0, store_time * 1.3))
                kills_in_upload += 1
            else:
                # During the configuration save at the end: the slot reset changes the
                # logo setting, and ending the server writes it.
                c.send("250#10#1")
                self.assertEqual(c.reply(), "OK")
                c.send("255#1")
                time.sleep(rng.uniform(0.15, 0.3))
                kills_in_shutdown += 1
            server.kill()
            self.controllers.clear()
            before = stored_colour
            stored_colour, logo = self.check_state_after_a_kill({stored_colour, new} - {None})
            outcomes.add((round_ % 2, "new" if stored_colour != before else "old", logo))

        leftovers = [name for name in os.listdir(self.data_dir())
                     if name not in ("server.cfg", "startup.jpg")]
        print("\nkilled %d times while storing an upload and %d times while saving at the end "
              "(storing takes %.0f ms); outcomes seen %s; files left behind by interrupted "
              "writes: %d" % (kills_in_upload, kills_in_shutdown, store_time * 1000,
                              sorted(outcomes), len(leftovers)), file=sys.stderr)
        for name in leftovers:
            self.assertIn(".tmp-", name)

        # And a last clean start and end.
        server = self.start()
        c = self.connect(session_id=99)
        self.check_state_after_a_kill({stored_colour})
        c.send("255#1")
        self.assertEqual(c.reply(), "KILL")
        self.assertEqual(server.process.wait(timeout=DEADLINE), 0)

    @staticmethod
    def difference(a, b):
        """Mean absolute difference of two pictures of the same size, per channel."""
        return sum(abs(x - y) for p, q in zip(a, b) for x, y in zip(p, q)) / (3 * len(a))

    # ---- full disk ----

    def fill_disk_and_check(self, home, fill=None, file_size_limit=None):
        """Stores a first logo, makes the disk full (fill, or a restart under a file-size
        limit), then checks that the next saves fail visibly while the display goes on and
        the old files stay as they were."""
        server = self.start(home)
        c = self.connect(session_id=5)
        first = make_jpeg(self.pictures, "blue")
        c.send_upload(1, first)
        self.assertEqual(c.reply(), "250#4#%d#1" % len(first))
        config_path = os.path.join(self.data_dir(home), "server.cfg")
        stored = os.path.join(self.data_dir(home), "startup.jpg")
        with open(config_path, "rb") as f:
            config_before = f.read()
        with open(stored, "rb") as f:
            picture_before = f.read()
        if fill:
            fill()
        if file_size_limit is not None:
            c.send("255#1")
            self.assertEqual(c.reply(), "KILL")
            self.assertEqual(server.process.wait(timeout=DEADLINE), 0)
            server = self.start(home, file_size_limit=file_size_limit)
            c = self.connect(session_id=6)

        second = make_jpeg(self.pictures, "yellow")
        c.send_upload(1, second)
        self.assertEqual(c.reply(), "250#0")  # refused: the picture could not be stored
        wait_for(lambda: "Can't save picture file" in server.output(), what="the save error")
        self.assertEqual(c.ask("1"), "1#PING")

        # The display goes on, and the configuration save at the end fails visibly as well
        # while the server still ends normally.
        c.send("250#10#1")  # a change the configuration would have to take
        self.assertEqual(c.reply(), "OK")
        self.assertEqual(c.reply(), "")  # "OK" carries a line end of its own
        self.logo_preview(c)
        c.send("255#1")
        self.assertEqual(c.reply(), "KILL")
        self.assertEqual(server.process.wait(timeout=DEADLINE), 0)
        server.reader.join(timeout=DEADLINE)
        self.assertIn("can't write " + config_path, server.output())

        with open(config_path, "rb") as f:
            self.assertEqual(f.read(), config_before)
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), picture_before)
        self.assertEqual(sorted(os.listdir(self.data_dir(home))), ["server.cfg", "startup.jpg"])
        return " | ".join(line for line in server.output().splitlines()
                          if "ERROR" in line or "can't" in line)

    def test_full_disk_on_a_small_file_system(self):
        mount_point = tempfile.mkdtemp(dir=self.home)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs",
                                 mount_point], capture_output=True, text=True)
        if result.returncode != 0:
            self.skipTest("no tmpfs can be mounted here (%s); the file-size limit test "
                          "stands in for it" % result.stderr.strip())
        self.mounted = mount_point

        def fill():
            try:
                with open(os.path.join(mount_point, "filler"), "wb") as f:
                    while True:
                        f.write(b"\0" * 4096)
                        f.flush()
            except OSError:
                pass  # full
        print("\nfull tmpfs: " + self.fill_disk_and_check(mount_point, fill=fill),
              file=sys.stderr)

    def test_file_size_limit_makes_saves_fail(self):
        # After a normal start, the server runs where no file may grow beyond 16 bytes.
        print("\nfile size limit: " + self.fill_disk_and_check(self.home, file_size_limit=16),
              file=sys.stderr)

    # ---- peers that vanish ----

    def test_vanishing_peers_change_nothing_for_the_others(self):
        server = self.start()
        good = self.connect(session_id=77)
        data = make_jpeg(self.pictures, "green")
        good.send_upload(1, data)
        self.assertEqual(good.reply(), "250#4#%d#1" % len(data))
        stored = os.path.join(self.data_dir(), "startup.jpg")
        with open(stored, "rb") as f:
            picture = f.read()
        config_path = os.path.join(self.data_dir(), "server.cfg")
        with open(config_path, "rb") as f:
            config = f.read()

        for round_ in range(5):
            # Mid-preview: an image connection that reads almost nothing, reset while the
            # preview is being written to it.
            vanishing = Controller(self.port)
            image = socket.socket()
            image.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            image.connect(("127.0.0.1", self.port + 1))
            image.sendall(b"IMG-MAGIC_Number:%d\r\n" % (500 + round_))
            time.sleep(0.05)
            vanishing.send("248#%d" % (500 + round_))
            offer = vanishing.ask("254#1#1")
            self.assertTrue(offer.startswith("254#2#"), offer)
            vanishing.send("254#3")
            time.sleep(0.01)
            reset_close(image)
            reset_close(vanishing.command)

            # Mid-upload: half the bytes of a new picture, then gone.
            half = socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE)
            other = make_jpeg(self.pictures, "red")
            half.sendall(b"250#1#1#%d\r\n" % len(other))
            time.sleep(0.02)
            half.sendall(b"250#3#1\r\n")
            time.sleep(0.01)
            half.sendall(other[:len(other) // 2])
            time.sleep(0.01)
            reset_close(half)

            # The other controller: answers, fresh previews of the right picture.
            self.assertEqual(good.ask("1"), "1#PING")
            self.logo_preview(good, lambda width, height, rgb: (width, height) == (490, 276)
                              and closest_colour(mean_of(rgb)) == "green", "the green logo")

        # Nothing of the vanished upload was stored; the good controller still uploads.
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), picture)
        with open(config_path, "rb") as f:
            self.assertEqual(f.read(), config)
        blue = make_jpeg(self.pictures, "blue")
        good.send_upload(1, blue)
        self.assertEqual(good.reply(), "250#4#%d#1" % len(blue))
        self.assertEqual(closest_colour(mean_colour(stored)), "blue")
        good.send("255#1")
        self.assertEqual(good.reply(), "KILL")
        self.assertEqual(server.process.wait(timeout=DEADLINE), 0)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
