"""Helpers shared by the end-to-end tests that run real programs on a virtual X screen:
temporary homes, free ports, deadline waits, window lookup, keys and screenshots read as
plain RGB pixels (no modules beyond the standard library)."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


class WaitTimeout(AssertionError):
    pass


def wait_until(condition, timeout, what, interval=0.05):
    """Polls `condition` until it returns something true and returns that. Fails with the
    last value seen once `timeout` seconds have passed."""
    end = time.monotonic() + timeout
    last = None
    while True:
        last = condition()
        if last:
            return last
        if time.monotonic() >= end:
            raise WaitTimeout("timed out after %.0f s waiting for %s (last: %r)"
                              % (timeout, what, last))
        time.sleep(interval)


def free_port_pair(count=2):
    """A command port whose image port (+1) is free as well; with count=3, the web port
    (+2) too."""
    for _ in range(200):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port + count - 1 > 65535:
            continue
        probes = []
        try:
            for offset in range(count):
                probe = socket.socket()
                probes.append(probe)
                probe.bind(("0.0.0.0", port + offset))
            return port
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise RuntimeError("no free port pair")


class TempHome:
    """A fresh HOME for one program run, removed afterwards."""

    def __init__(self, prefix="qortavo-e2e-"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def env(self):
        env = dict(os.environ)
        env["HOME"] = self.path
        return env

    def data_file(self, name):
        return os.path.join(self.path, ".qor-tavo", name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def config_value(path, key):
    """The value of `key` in an INI file written by the programs (UTF-8 with BOM), or None."""
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8-sig") as f:
        for line in f:
            name, sep, value = line.partition("=")
            if sep and name.strip() == key:
                return value.strip()
    return None


def stop_process(proc, timeout=10):
    """Ends a process still running (SIGTERM, then SIGKILL) and reaps it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# --- X screen -------------------------------------------------------------------------------

def xdotool(*args, timeout=10):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)


def find_window(title):
    """The id of the one visible window whose title is exactly `title`, or None."""
    result = xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
    ids = [int(w) for w in result.stdout.split()]
    return ids[0] if len(ids) == 1 else None


def visible_window_titles():
    """The titles of every visible window, for a failure's message."""
    result = xdotool("search", "--onlyvisible", "--name", "")
    titles = []
    for window in result.stdout.split():
        name = xdotool("getwindowname", window)
        if name.returncode == 0 and name.stdout.strip():
            titles.append(name.stdout.strip())
    return titles


def press_key(window, key):
    """Gives `window` the keyboard focus and types `key` (press and release) through the X
    server, as a keyboard would. Keys are not sent to the window directly: a key that
    replaces the window would leave the release without a target, and the X server would
    then repeat the key as if it were held down."""
    focus = xdotool("windowfocus", "--sync", str(window))
    if focus.returncode != 0:
        return False
    return xdotool("key", key).returncode == 0


class Picture:
    """An RGB picture: width, height and 3 bytes per pixel, rows from the top."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    def rgb(self, x, y):
        i = (y * self.width + x) * 3
        return self.data[i], self.data[i + 1], self.data[i + 2]

    def brightness(self, x, y):
        return sum(self.rgb(x, y))


def parse_ppm(blob):
    """A binary PPM (P6, maxval 255) as a Picture."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while blob[pos:pos + 1].isspace():
            pos += 1
        if blob[pos:pos + 1] == b"#":
            pos = blob.index(b"\n", pos) + 1
            continue
        start = pos
        while not blob[pos:pos + 1].isspace():
            pos += 1
        fields.append(blob[start:pos])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit P6 picture")
    width, height = int(fields[1]), int(fields[2])
    data = blob[pos + 1:pos + 1 + width * height * 3]
    if len(data) != width * height * 3:
        raise ValueError("picture cut short")
    return Picture(width, height, data)


def screenshot(path):
    """Takes a picture of the whole screen, keeps it as `path` (PNG) and returns it as a
    Picture, or None when the screen could not be read."""
    taken = subprocess.run(["import", "-window", "root", path], capture_output=True, timeout=60)
    if taken.returncode != 0:
        return None
    ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True,
                         timeout=60)
    if ppm.returncode != 0:
        return None
    return parse_ppm(ppm.stdout)


def wait_for_screenshot(path, problems_of, deadline, what, steady=True, each_time=None):
    """Takes screenshots into `path` until `problems_of(picture)` lists nothing wrong and,
    with `steady`, the screen did not change since the screenshot before (so that a passing
    moment during a change does not count); returns that picture. `each_time` runs before
    every screenshot (a check that the program under test still runs). Fails with the
    problems of the last screenshot."""
    last = ["no screenshot yet"]
    previous = [None]

    def looks_right():
        if each_time is not None:
            each_time()
        pic = screenshot(path)
        if pic is None:
            last[:] = ["screenshot failed"]
            return None
        still = previous[0] is not None and previous[0].data == pic.data
        previous[0] = pic
        last[:] = problems_of(pic)
        if not last and steady and not still:
            last[:] = ["the screen was still changing"]
        return None if last else pic

    try:
        return wait_until(looks_right, deadline, what, interval=0.1)
    except WaitTimeout as timeout:
        raise WaitTimeout("%s\nlast screenshot %s:\n  %s"
                          % (timeout, path, "\n  ".join(last))) from None
