#!/usr/bin/env python3
"""The check of the data carried inside the server program: the built-in start-up JPEG is
followed by four marker bytes, and a copy of the program with any of them changed must stop
at start-up with "FATAL ERROR: Matchnumber fail!" and exit code 0. The program as built
starts normally.

Usage: server_marker_e2e.py SERVER_BINARY
Run under `xvfb-run -a`, so that nothing could ever wait on a real screen."""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import TempHome, free_port_pair, stop_process, wait_until

SERVER = None

# The end of the embedded JPEG (its EOI marker) and the four marker bytes behind it.
JPEG_END = bytes([0xFF, 0xD9])
MARKER = bytes([0x7A, 0xC3, 0x51, 0xE8])
FAILURE = "FATAL ERROR: Matchnumber fail!"
EXIT_DEADLINE = 30.0
# How long the unchanged program must keep running to count as started (not a timing check:
# a failed start ends within milliseconds).
RUNNING_FOR = 1.5


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def marker_offset(program):
    """Offset of the first marker byte in the program; fails unless there is exactly one
    JPEG end followed by the marker."""
    pattern = JPEG_END + MARKER
    first = program.find(pattern)
    if first < 0:
        raise AssertionError("the program holds no JPEG end followed by the marker")
    if program.find(pattern, first + 1) >= 0:
        raise AssertionError("the program holds the JPEG end and the marker more than once")
    return first + len(JPEG_END)


class ServerMarkerTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qortavo-marker-")
        with open(SERVER, "rb") as f:
            self.program = f.read()
        self.offset = marker_offset(self.program)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def write_copy(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, stat.S_IRWXU)
        return path

    def run_headless(self, program, home):
        return subprocess.run([program, "--headless", "--port=%d" % free_port_pair()],
                              env=home.env(), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=EXIT_DEADLINE)

    def test_a_changed_marker_byte_stops_the_start_with_exit_code_0(self):
        for index in range(len(MARKER)):
            with self.subTest(marker_byte=index):
                changed = bytearray(self.program)
                changed[self.offset + index] ^= 0xFF
                copy = self.write_copy("server-changed-%d" % index, changed)
                home = TempHome()
                try:
                    result = self.run_headless(copy, home)
                finally:
                    home.remove()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(FAILURE, result.stderr)

    def test_the_program_as_built_passes_the_check_and_keeps_running(self):
        # A byte-for-byte copy run the same way as the changed ones, so that only the marker
        # differs between the two cases.
        copy = self.write_copy("server-unchanged", self.program)
        home = TempHome()
        port = free_port_pair()
        server = subprocess.Popen([copy, "--headless", "--port=%d" % port], env=home.env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            # Its command port answering shows the start-up went well past the check.
            wait_until(lambda: server.poll() is not None or port_answers(port), EXIT_DEADLINE,
                       "the command port %d" % port)
            running_until = time.monotonic() + RUNNING_FOR
            while server.poll() is None and time.monotonic() < running_until:
                time.sleep(0.05)
            self.assertIsNone(server.poll(), "the unchanged program ended")
        finally:
            stop_process(server)
            _, errors = server.communicate()
            home.remove()
        self.assertNotIn(FAILURE, errors)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
