#!/usr/bin/env python3
"""End-to-end tests of the display server's network side: a real `server --headless` on
loopback, driven the way controllers drive it. Usage: server_network_test.py SERVER_BINARY"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import free_port_pair, wait_until  # noqa: E402,F401

SERVER = None
DEADLINE = 10.0  # seconds for any single wait


def wait_for(condition, timeout=DEADLINE, what="condition"):
    return wait_until(condition, timeout, what, interval=0.01)


class Controller:
    """One controller: a command connection and, when asked, an image connection."""

    def __init__(self, port, session_id=None):
        self.command = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.buffer = b""
        self.image = None
        if session_id is not None:
            self.image = socket.create_connection(("127.0.0.1", port + 1), timeout=DEADLINE)
            time.sleep(0.05)
            self.image.sendall(b"IMG-MAGIC_Number:%d\r\n" % session_id)
            time.sleep(0.01)
            self.send("248#%d" % session_id)

    def send(self, text):
        self.command.sendall(text.encode("latin-1") + b"\r\n")

    def send_raw(self, data):
        self.command.sendall(data)

    def reply(self, timeout=DEADLINE):
        """The next reply text (without its LF CR)."""
        end = time.monotonic() + timeout
        while b"\n\r" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no reply; received so far %r" % self.buffer)
            self.command.settimeout(left)
            data = self.command.recv(65536)
            if not data:
                raise AssertionError("connection closed; received %r" % self.buffer)
            self.buffer += data
        text, self.buffer = self.buffer.split(b"\n\r", 1)
        return text.decode("latin-1")

    def ask(self, text):
        self.send(text)
        return self.reply()

    def read_image(self, size):
        data = b""
        self.image.settimeout(DEADLINE)
        while len(data) < size:
            chunk = self.image.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def fetch_preview(self, force=False):
        """Offer and fetch; the JPEG bytes, or None when nothing new was offered."""
        offer = self.ask("254#1#1" if force else "254#1")
        if not offer.startswith("254#2#"):
            return None
        size = int(offer.split("#")[2])
        time.sleep(0.001)
        self.send("254#3")
        data = self.read_image(size)
        assert len(data) == size, "preview cut short"
        return data

    def send_upload(self, slot, data):
        """Announces `data` for `slot` and, once the server is ready for it, sends the bytes;
        the server's answer to them is left to read."""
        answer = self.ask("250#1#%d#%d" % (slot, len(data)))
        if answer != "250#2#%d" % len(data):
            raise AssertionError("upload announcement answered %r" % answer)
        time.sleep(0.02)
        self.send("250#3#%d" % slot)
        time.sleep(0.001)
        self.send_raw(data)

    def close(self):
        self.command.close()
        if self.image:
            self.image.close()


def wait_for_preview(controller, check, what, scratch):
    """Fetches previews until one passes check(width, height, rgb); returns (width, height,
    rgb) of that one. The pictures are decoded in the folder `scratch`."""
    def fresh_and_right():
        data = controller.fetch_preview(force=True)
        if data is None:
            return False
        width, height, rgb = pixels(data, scratch)
        return (width, height, rgb) if check(width, height, rgb) else False
    return wait_for(fresh_and_right, what=what)


def pixels(jpeg_bytes, directory):
    """(width, height, list of (r, g, b)) of a JPEG, decoded by ImageMagick."""
    path = os.path.join(directory, "picture.jpg")
    with open(path, "wb") as f:
        f.write(jpeg_bytes)
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                          capture_output=True, text=True).stdout.split()
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    rgb = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
    return int(size[0]), int(size[1]), rgb


def share(rgb, test):
    return sum(1 for p in rgb if test(p)) / len(rgb)


def is_black(p):
    return max(p) < 40


def is_red(p):
    return p[0] > 150 and p[1] < 90 and p[2] < 90


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qortavo-e2e-")
        self.port = free_port_pair()
        self.controllers = []
        self.server = None

    def tearDown(self):
        for c in self.controllers:
            c.close()
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGKILL)
            self.server.wait()
        if self.server:
            self.server_output.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def start_server(self, extra_env=None, wait=True):
        env = dict(os.environ, HOME=self.home)
        env.pop("DISPLAY", None)
        if extra_env:
            env.update(extra_env)
        # Output goes to a file: a pipe nobody reads could stall the server.
        self.server_output = open(os.path.join(self.home, "server-output.txt"), "w+b")
        self.server = subprocess.Popen(
            [SERVER, "--headless", "--port=%d" % self.port], env=env, cwd=self.home,
            stdin=subprocess.DEVNULL, stdout=self.server_output, stderr=subprocess.STDOUT)
        if wait:
            def accepting():
                if self.server.poll() is not None:
                    raise AssertionError("server ended: %r" % self.output())
                try:
                    socket.create_connection(("127.0.0.1", self.port + 1), timeout=1).close()
                    return True
                except OSError:
                    return False
            wait_for(accepting, what="server ports")

    def output(self):
        self.server_output.seek(0)
        return self.server_output.read().decode("latin-1")

    def connect(self, session_id=None):
        c = Controller(self.port, session_id)
        self.controllers.append(c)
        return c

    def data_dir(self):
        return os.path.join(self.home, ".qor-tavo")

    def wait_for_preview(self, controller, check, what):
        return wait_for_preview(controller, check, what, tempfile.mkdtemp(dir=self.home))

    # ---- tests ----

    def test_two_controllers_get_their_own_replies(self):
        self.start_server()
        first, second = self.connect(), self.connect()
        first.send("1")
        second.send("4#5")
        second.send("4#0#10")
        self.assertEqual(first.reply(), "1#PING")
        self.assertEqual(second.reply(), "4#0#1")
        self.assertEqual(first.ask("4#0#10"), "4#0#1")

    def test_commands_back_to_back_in_one_write(self):
        self.start_server()
        c = self.connect()
        c.send_raw(b"1\r\n253#1\r\n253#2\r\nabc\r\n4#0#10\r\n")
        self.assertEqual([c.reply() for _ in range(5)],
                         ["1#PING", "253#1#23", "253#2#2-34", "0#INCORRECT-CMD!", "4#0#0"])

    def test_preview_shows_the_current_frame(self):
        self.start_server()
        c = self.connect(session_id=-77)
        c.send('2#0#FF0000#"RED TEXT"')

        def red_on_black(width, height, rgb):
            return (width, height) == (490, 276) and share(rgb, is_black) > 0.6 \
                and share(rgb, is_red) > 0.003
        width, height, rgb = self.wait_for_preview(c, red_on_black, "a red text preview")
        self.assertEqual((width, height), (490, 276))

        # Delivered: nothing new until the next frame, unless forced.
        self.assertEqual(c.ask("254#1"), "254#4")
        self.assertTrue(c.ask("254#1#1").startswith("254#2#"))

    def test_unidentified_controller_gets_no_preview(self):
        self.start_server()
        c = self.connect()
        wait_for(lambda: c.ask("254#1#1").startswith("254#2#"), what="a preview offer")
        self.assertEqual(c.ask("254#3"), "254#6")

    def make_jpeg(self, colour, width=1920, height=1080):
        path = os.path.join(self.home, "upload-%s.jpg" % colour)
        subprocess.run(["convert", "-size", "%dx%d" % (width, height), "xc:" + colour,
                        "-quality", "90", path], check=True)
        with open(path, "rb") as f:
            return f.read()

    def upload(self, c, slot, data):
        c.send_upload(slot, data)
        return c.reply()

    def test_upload_into_slot_one_becomes_the_logo(self):
        self.start_server()
        c = self.connect(session_id=5)
        config = os.path.join(self.data_dir(), "server.cfg")
        before = os.stat(config).st_mtime_ns
        data = self.make_jpeg("#00C000")
        self.assertEqual(self.upload(c, 1, data), "250#4#%d#1" % len(data))
        stored = os.path.join(self.data_dir(), "startup.jpg")
        wait_for(lambda: os.path.exists(stored), what="startup.jpg")
        with open(stored, "rb") as f:
            width, height, _ = pixels(f.read(), self.home)
        self.assertEqual((width, height), (1920, 1080))
        with open(config, encoding="utf-8-sig") as f:
            self.assertIn("defaultlogo = " + stored, f.read())
        self.assertGreater(os.stat(config).st_mtime_ns, before)

        c.send("200#0#1")

        def green(width, height, rgb):
            return share(rgb, lambda p: p[1] > 150 and p[0] < 60 and p[2] < 60) > 0.9
        self.wait_for_preview(c, green, "the uploaded logo in the preview")

    def test_upload_into_slot_five_stores_nothing(self):
        self.start_server()
        c = self.connect()
        data = self.make_jpeg("blue", 64, 64)
        self.assertEqual(self.upload(c, 5, data), "250#4#%d#5" % len(data))
        self.assertEqual(sorted(os.listdir(self.data_dir())), ["server.cfg"])

    def test_upload_that_stops_halfway_fails_while_others_are_served(self):
        self.start_server()
        uploader, other = self.connect(), self.connect()
        self.assertEqual(uploader.ask("250#1#1#100000"), "250#2#100000")
        time.sleep(0.02)
        uploader.send("250#3#1")
        time.sleep(0.01)
        uploader.send_raw(b"\xff" * 50000)
        started = time.monotonic()
        pings = 0
        while time.monotonic() - started < 1.5:
            self.assertEqual(other.ask("1"), "1#PING")
            pings += 1
            time.sleep(0.05)
        self.assertGreater(pings, 5)
        self.assertEqual(uploader.reply(timeout=5), "250#0")
        self.assertGreater(time.monotonic() - started, 1.5)
        self.assertEqual(uploader.ask("1"), "1#PING")

    def test_kill_ends_the_server_and_writes_the_config(self):
        self.start_server()
        c = self.connect()
        config = os.path.join(self.data_dir(), "server.cfg")
        os.remove(config)
        c.send("255#1")
        self.assertEqual(c.reply(), "KILL")
        self.assertEqual(self.server.wait(timeout=DEADLINE), 0)
        self.assertTrue(os.path.exists(config))

    def test_taken_port_ends_the_server_with_its_message(self):
        blockers = []
        for port in (self.port, self.port + 1):
            s = socket.socket()
            s.bind(("0.0.0.0", port))
            s.listen(1)
            blockers.append(s)
        self.start_server(wait=False)
        returncode = self.server.wait(timeout=DEADLINE)
        for s in blockers:
            s.close()
        self.assertEqual(returncode, 0)
        self.assertIn("Can't create server on port %d!" % self.port, self.output())
        # The image port is never tried once the command port failed.
        self.assertNotIn("port %d!" % (self.port + 1), self.output())

    def stand_in_shutdown(self, script):
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        path = os.path.join(bin_dir, "shutdown")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
        os.chmod(path, 0o755)
        return {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")}

    def test_power_off_scheduled(self):
        self.start_server(self.stand_in_shutdown(
            '[ "$1" = -P ] && [ "$2" = 1 ] || exit 3\n'
            'echo "Shutdown scheduled for Mon 2024-06-10 12:01:00 UTC, use \'shutdown -c\' '
            'to cancel." >&2'))
        c = self.connect()
        self.assertEqual(c.ask("255#89"), "255#89#1")
        self.assertEqual(c.reply(), "KILL")
        self.assertEqual(self.server.wait(timeout=DEADLINE), 0)

    def test_power_off_refused(self):
        self.start_server(self.stand_in_shutdown(
            'echo "Failed to set wall message: Access denied" >&2\nexit 1'))
        c = self.connect()
        self.assertEqual(c.ask("255#89"), "255#89#0")
        self.assertEqual(c.ask("1"), "1#PING")


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
