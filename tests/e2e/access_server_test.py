#!/usr/bin/env python3
"""End-to-end tests of the server's access settings: a real `server --headless` on loopback,
with its bind address, its list of allowed peers, its keys and its switches for the machine
commands set in server.cfg or on the command line. Usage: access_server_test.py SERVER_BINARY"""

import hashlib
import hmac
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import free_port_pair, wait_until  # noqa: E402
from server_network_test import Controller  # noqa: E402

SERVER = None
DEADLINE = 10.0  # seconds for any single wait
ACCESS_KEY = "front of house"
VIEW_KEY = "stage-manager"


def wait_for(condition, timeout=DEADLINE, what="condition"):
    return wait_until(condition, timeout, what, interval=0.01)


def proof(key, nonce):
    return hmac.new(key.encode("utf-8"), nonce.encode("ascii"), hashlib.sha256).hexdigest()


class Peer(Controller):
    """A raw command or image connection that reads the server's lines (ended by LF CR)."""

    # Not Controller's own start: that one identifies, and a keyed server must be answered
    # first.
    def __init__(self, port, host="127.0.0.1", source=None):  # pylint: disable=W0231
        self.command = socket.create_connection((host, port), timeout=DEADLINE,
                                                source_address=(source, 0) if source else None)
        self.buffer = b""
        self.image = None

    def line(self, timeout=DEADLINE):
        return self.reply(timeout)

    def closed_within(self, timeout):
        """True when the server closes the connection within `timeout` seconds; whatever it
        sent before is kept in the buffer."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.command.settimeout(max(0.01, end - time.monotonic()))
            try:
                data = self.command.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return True
            if not data:
                return True
            self.buffer += data
        return False

    def prove(self, key):
        challenge = self.line()
        assert challenge.startswith("246#1#") and len(challenge) == 38, challenge
        return self.ask("246#2#" + proof(key, challenge[6:]))


class AccessTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qortavo-e2e-access-")
        self.port = free_port_pair()
        self.peers = []
        self.server = None
        self.server_output = None

    def tearDown(self):
        for p in self.peers:
            p.close()
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGKILL)
            self.server.wait()
        if self.server_output:
            self.server_output.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def data_dir(self):
        return os.path.join(self.home, ".qor-tavo")

    def write_settings(self, **settings):
        os.makedirs(self.data_dir(), mode=0o700, exist_ok=True)
        with open(os.path.join(self.data_dir(), "server.cfg"), "w") as f:
            f.write("[gerenal]\nfirststart = 0\n")
            for key, value in settings.items():
                f.write("%s = %s\n" % (key, value))

    def start_server(self, args=(), extra_env=None, wait_host="127.0.0.1", wait=True):
        env = dict(os.environ, HOME=self.home)
        env.pop("DISPLAY", None)
        if extra_env:
            env.update(extra_env)
        if self.server_output:
            self.server_output.close()
        self.server_output = open(os.path.join(self.home, "server-output.txt"), "w+b")
        self.server = subprocess.Popen(
            [SERVER, "--headless", "--port=%d" % self.port] + list(args), env=env,
            cwd=self.home, stdin=subprocess.DEVNULL, stdout=self.server_output,
            stderr=subprocess.STDOUT)
        if not wait:
            return

        def accepting():
            if self.server.poll() is not None:
                raise AssertionError("server ended: %r" % self.output())
            try:
                socket.create_connection((wait_host, self.port + 1), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(accepting, what="server ports on " + wait_host)

    def output(self):
        self.server_output.flush()
        with open(os.path.join(self.home, "server-output.txt"), "rb") as f:
            return f.read().decode("latin-1")

    def peer(self, port=None, host="127.0.0.1", source=None):
        p = Peer(self.port if port is None else port, host, source)
        self.peers.append(p)
        return p

    def refusal(self, args):
        """Starts the server with settings it must refuse; its exit code and output."""
        self.start_server(args, wait=False)
        code = self.server.wait(timeout=DEADLINE)
        return code, self.output()

    # ---- where the server listens, who may connect ----

    def test_bound_to_one_address_it_is_not_reachable_on_another(self):
        self.start_server(["--listen=127.0.0.2"], wait_host="127.0.0.2")
        self.assertEqual(self.peer(host="127.0.0.2").ask("1"), "1#PING")
        for port in (self.port, self.port + 1):
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=DEADLINE).close()

    def test_listenaddress_setting(self):
        self.write_settings(listenaddress="127.0.0.2")
        self.start_server(wait_host="127.0.0.2")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE).close()

    def test_bad_listen_address_ends_with_exit_code_2(self):
        code, output = self.refusal(["--listen=stage-pc"])
        self.assertEqual(code, 2)
        self.assertIn("--listen=ADDR", output)
        self.write_settings(listenaddress="10.0.0.300")
        code, output = self.refusal([])
        self.assertEqual(code, 2)
        self.assertIn("listenaddress", output)

    def test_a_peer_outside_allowfrom_is_closed_at_once(self):
        self.write_settings(allowfrom="127.0.0.3")
        self.start_server(wait_host="127.0.0.3")
        started = time.monotonic()
        outsider = self.peer()
        outsider.send("255#1")
        self.assertTrue(outsider.closed_within(DEADLINE))
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertEqual(outsider.buffer, b"")
        image = self.peer(port=self.port + 1)
        self.assertTrue(image.closed_within(DEADLINE))
        self.assertIsNone(self.server.poll(), "255#1 from outside must not end the server")
        # The listed address is served; the refusals were noted once.
        self.assertEqual(self.peer(source="127.0.0.3").ask("1"), "1#PING")
        wait_for(lambda: "127.0.0.1" in self.output(), what="the refusal note")
        self.assertEqual(self.output().count("Refused connections from 127.0.0.1"), 1)

    def test_a_malformed_allowfrom_refuses_to_start(self):
        self.write_settings(allowfrom="10.0.0.0/8, stage-pc")
        code, output = self.refusal([])
        self.assertEqual(code, 2)
        self.assertIn('"stage-pc"', output)

    # ---- the key ----

    def test_a_raw_client_that_does_not_answer_gets_nothing_carried_out(self):
        self.write_settings(accesskey=ACCESS_KEY)
        self.start_server()
        raw = self.peer()
        self.assertRegex(raw.line(), r"^246#1#[0-9a-f]{32}$")
        for command in ("2#0#FF0000#\"Hijack\"", "4#5", "255#1", "249#2", "1"):
            self.assertEqual(raw.ask(command), "246#0")
        started = time.monotonic()
        self.assertTrue(raw.closed_within(DEADLINE), "no answer: closed after 5 s")
        self.assertGreater(time.monotonic() - started, 3.0)
        self.assertIsNone(self.server.poll())
        # Nothing of it was carried out: no countdown runs.
        keyed = self.peer()
        self.assertEqual(keyed.prove(ACCESS_KEY), "246#3#1")
        self.assertEqual(keyed.ask("4#0#10"), "4#0#0")
        self.assertEqual(keyed.ask("1"), "1#PING")

    def test_wrong_answers_are_refused_and_the_address_shut_out(self):
        self.write_settings(accesskey=ACCESS_KEY)
        self.start_server()
        for attempt in range(10):
            p = self.peer()
            self.assertEqual(p.prove("guess %d" % attempt), "246#3#0")
        self.assertTrue(p.closed_within(DEADLINE))
        # Shut out: even the right key is no longer asked for.
        late = self.peer()
        self.assertTrue(late.closed_within(DEADLINE))
        self.assertEqual(late.buffer, b"")
        self.assertNotIn(ACCESS_KEY, self.output())

    def test_view_key_watches_only(self):
        self.write_settings(accesskey=ACCESS_KEY, viewkey=VIEW_KEY)
        self.start_server()
        viewer = self.peer()
        self.assertEqual(viewer.prove(VIEW_KEY), "246#3#2")
        self.assertEqual(viewer.ask("4#5"), "0#INCORRECT-CMD!")
        self.assertEqual(viewer.ask("255#1"), "0#INCORRECT-CMD!")
        self.assertEqual(viewer.ask("4#0#10"), "4#0#0")
        self.assertEqual(viewer.ask("253#1"), "253#1#23")
        self.assertIsNone(self.server.poll())

    def test_short_key_refuses_to_start(self):
        self.write_settings(accesskey="1234567")
        code, output = self.refusal([])
        self.assertEqual(code, 2)
        self.assertIn("accesskey is too short", output)
        self.assertNotIn("1234567", output)

    def test_settings_file_is_written_owner_only(self):
        self.write_settings(accesskey=ACCESS_KEY)
        os.chmod(os.path.join(self.data_dir(), "server.cfg"), 0o644)
        self.start_server()
        keyed = self.peer()
        self.assertEqual(keyed.prove(ACCESS_KEY), "246#3#1")
        keyed.send("255#1")  # ends the server, which then saves its settings
        self.assertEqual(self.server.wait(timeout=DEADLINE), 0)
        path = os.path.join(self.data_dir(), "server.cfg")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            self.assertIn("accesskey = " + ACCESS_KEY, f.read())

    # ---- switches for the machine commands ----

    def recording_shutdown(self):
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        record = os.path.join(self.home, "shutdown-ran")
        path = os.path.join(bin_dir, "shutdown")
        with open(path, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n"
                    "echo \"Shutdown scheduled for Mon 2024-06-10 12:01:00 UTC\" >&2\n" % record)
        os.chmod(path, 0o755)
        return {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")}, record

    def test_remotepoweroff_0_refuses_power_off(self):
        self.write_settings(remotepoweroff=0)
        env, record = self.recording_shutdown()
        self.start_server(extra_env=env)
        c = self.peer()
        self.assertEqual(c.ask("255#89"), "0#INCORRECT-CMD!")
        self.assertEqual(c.ask("1"), "1#PING")
        self.assertFalse(os.path.exists(record), "shutdown must not have run")
        wait_for(lambda: "remotepoweroff" in self.output(), what="the refusal note")

    def test_power_off_still_works_by_default(self):
        env, record = self.recording_shutdown()
        self.start_server(extra_env=env)
        self.assertEqual(self.peer().ask("255#89"), "255#89#1")
        self.assertEqual(self.server.wait(timeout=DEADLINE), 0)
        self.assertTrue(os.path.exists(record))

    def test_remotekill_0_refuses_every_spelling(self):
        self.write_settings(remotekill=0)
        self.start_server()
        c = self.peer()
        for command in ("255#1", "255#88", "+255#1", "$FF#1", "255#01"):
            self.assertEqual(c.ask(command), "0#INCORRECT-CMD!", command)
        self.assertEqual(c.ask("1"), "1#PING")
        self.assertIsNone(self.server.poll())


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
