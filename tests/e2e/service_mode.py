#!/usr/bin/env python3
"""The server's service window on a virtual screen, driven by the keyboard and the mouse.

Usage: xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" service_mode.py SERVER
(without -noreset the X server resets whenever its last client leaves and refuses
connections meanwhile; a server started in that moment gets no window.)

Every run gets its own HOME and working directory. Every wait has a deadline; nothing
relies on a fixed pause.
"""
import ctypes
import glob
import hashlib
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from e2e_support import free_port_pair

SERVER = os.path.abspath(sys.argv[1])
DEADLINE = 20.0
SERVICE = "Qor TAVO Server Service"
POPUP = os.path.basename(SERVER)

# Keys from the open menu bar (F10 opens "Service" with its first item chosen).
ITEM_KEYS = {
    "Read Program Infos": 0,
    "Mode": 1,
    "End with Exitcode": 2,
    "End without Exitcode": 3,
    "Quit (and load program)": 4,
    "Quit and load (Service Level: 1)": 5,
    "Quit and load (Service Level: 2)": 6,
    "Quit and load (Service Level: 3)": 7,
}


class Failure(Exception):
    pass


def wait_for(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def visible_windows():
    """Visible named windows as (id, name) pairs."""
    result = []
    for window in xdotool("search", "--onlyvisible", "--name", ".").split():
        result.append((window, xdotool("getwindowname", window).strip()))
    return result


class Run:
    """One server process with its own HOME and working directory."""

    def __init__(self, args, config=None):
        self.dir = tempfile.TemporaryDirectory(prefix="qortavo-e2e-")
        self.home = os.path.join(self.dir.name, "home")
        self.work = os.path.join(self.dir.name, "work")
        os.makedirs(os.path.join(self.home, ".qor-tavo"), mode=0o700)
        os.makedirs(self.work)
        if config is not None:
            with open(os.path.join(self.home, ".qor-tavo", "server.cfg"), "w") as f:
                f.write(config)
        env = dict(os.environ, HOME=self.home)
        self.stderr = open(os.path.join(self.dir.name, "stderr.txt"), "w+")
        self.process = subprocess.Popen([SERVER, *args], cwd=self.work, env=env,
                                        stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.seen = set()
        self._watching = True
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def _watch(self):
        while self._watching and self.process.poll() is None:
            for _, name in visible_windows():
                self.seen.add(name)
            time.sleep(0.05)

    def window(self, title, other_than=()):
        def find():
            if self.process.poll() is not None:
                raise Failure("the server ended with %s while waiting for %r"
                              % (self.process.returncode, title))
            for window, name in visible_windows():
                if name == title and window not in other_than:
                    return window
            return None
        try:
            return wait_for(find, "window " + repr(title))
        except Failure as failure:
            raise Failure("%s; %s" % (failure, self.diagnosis()))

    def diagnosis(self):
        """What the server was doing, for a failure message."""
        parts = ["server running" if self.process.poll() is None
                 else "server ended with %s" % self.process.returncode]
        try:
            with open("/proc/%d/wchan" % self.process.pid) as f:
                parts.append("waiting in " + f.read().strip())
        except OSError:
            pass
        self.stderr.flush()
        self.stderr.seek(0)
        errors = self.stderr.read().strip()
        if errors:
            parts.append("stderr: " + errors[-2000:])
        return ", ".join(parts)

    def wait_gone(self, window):
        wait_for(lambda: all(w != window for w, _ in visible_windows()),
                 "window %s to close" % window)

    def keys(self, window, *keys):
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", *keys)

    def type(self, window, text):
        xdotool("windowfocus", "--sync", window)
        xdotool("type", "--clearmodifiers", text)

    def choose(self, window, item):
        self.keys(window, "F10")
        # The open menu is a pop-up window named after the program file; keys sent before it
        # is up would go to the window underneath.
        popup = wait_for(lambda: next((w for w, name in visible_windows() if name == POPUP),
                                      None), "the Service menu to open")
        xdotool("key", "--clearmodifiers", *(["Down"] * (ITEM_KEYS[item] + 1)), "Return")
        self.wait_gone(popup)

    def exit_status(self):
        try:
            return self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            raise Failure("the server did not end")

    def log_files(self):
        return glob.glob(os.path.join(self.work, "*_TAVO_Server.txt"))

    def close(self):
        self._watching = False
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        self.dir.cleanup()


def send_close_request(window):
    """Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the display")
    event = Event()
    event.message.type = 33  # ClientMessage
    event.message.window = int(window)
    event.message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.message.format = 32
    event.message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.message.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def colours_in(window, crop):
    """Number of distinct colours in a part ("WxH+X+Y") of a window's picture."""
    shot = subprocess.run(["import", "-window", window, "png:-"], capture_output=True,
                          check=True).stdout
    count = subprocess.run(["convert", "png:-", "-crop", crop, "+repage", "-format", "%k",
                            "info:"], input=shot, capture_output=True, check=True).stdout
    return int(count.decode().strip())


# The menu titles "Service Network Prog load" in the menu bar.
MENU_TITLES = "150x12+5+4"
# The password buttons cover y 5..35 of the area under the menu bar; y 38..52 of the window
# lies inside them for any menu bar between 17 and 33 pixels high.
BUTTON_AREA = "240x14+10+38"


CONFIG = "[gerenal]\nfirststart = 0\n"


def check_exit_code(text, status):
    run = Run(["--ssk_nvt"], CONFIG)
    try:
        service = run.window(SERVICE)
        run.choose(service, "End with Exitcode")
        box = run.window("Qor TAVO Server End")
        run.type(box, text)
        run.keys(box, "Return")
        got = run.exit_status()
        if got != status:
            raise Failure("exit code %r ended with status %s, not %s" % (text, got, status))
        # Menu pop-ups carry the program's file name; a window that closed while it was
        # being looked at has no name any more.
        popups = {"", POPUP}
        others = run.seen - {SERVICE, "Qor TAVO Server End"} - popups
        if others:
            raise Failure("other windows appeared before the end: %r" % sorted(others))
        if run.log_files():
            raise Failure("a log file was written without a service level")
    finally:
        run.close()


def check_log_start(run, level):
    def complete_log():
        files = run.log_files()
        if len(files) != 1:
            return None
        with open(files[0], "rb") as f:
            lines = f.read().split(b"\n")
        return lines if len(lines) >= 3 else None
    lines = wait_for(complete_log, "the log file with its first lines")
    name = os.path.basename(run.log_files()[0])
    if not re.fullmatch(r"\d\d\.\d\d\.\d\d_\d\d-\d\d_TAVO_Server\.txt", name):
        raise Failure("log file name " + name)
    if lines[0] != b"Logging activ: Qor TAVO Server 0.2.3":
        raise Failure("first log line %r" % lines[0])
    if not re.fullmatch(rb"\d\d:\d\d:\d\d ServiceLevel: %d" % level, lines[1]):
        raise Failure("second log line %r" % lines[1])


def log_text(run):
    with open(run.log_files()[0], "rb") as f:
        return f.read()


def check_level_two_then_quit():
    port = free_port_pair()
    run = Run(["--ssk_nvt", "--port=%d" % port], CONFIG)
    try:
        service = run.window(SERVICE)
        run.choose(service, "Quit and load (Service Level: 2)")
        question = run.window(SERVICE, other_than=(service,))
        run.keys(question, "Escape")  # No: stay in the window, the level stays set
        run.wait_gone(question)
        if run.process.poll() is not None:
            raise Failure("the server ended after No")
        run.choose(service, "Quit (and load program)")
        run.wait_gone(service)
        check_log_start(run, 2)
        run.window("Qor TAVO Server")  # the display window of the normal start
        # Level 2 traces the lines a controller sends.
        command = wait_for(lambda: try_connect(port), "the command port")
        with command:
            command.sendall(b"1\r\n")
            wait_for(lambda: re.search(rb"\n\d\d:\d\d:\d\d :: RECEIVE # STRING: 1\r?\n",
                                       log_text(run)),
                     "the received command in the log")
        if re.search(rb"RECEIVE # CHAR: ", log_text(run)):
            raise Failure("level 2 logged single bytes")
        if run.process.poll() is not None:
            raise Failure("the server did not keep running")
    finally:
        run.close()


def try_connect(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    except OSError:
        return None


def check_close_button_quits():
    run = Run(["--ssk_nvt"], CONFIG)
    try:
        service = run.window(SERVICE)
        run.choose(service, "Quit and load (Service Level: 3)")
        question = run.window(SERVICE, other_than=(service,))
        run.keys(question, "Escape")
        run.wait_gone(question)
        send_close_request(service)
        run.wait_gone(service)
        check_log_start(run, 3)
    finally:
        run.close()


def check_password(password, unlocked):
    digest = hashlib.md5("stage door".encode()).hexdigest()
    run = Run(["--vry_ijezuln"], CONFIG + "servicedigest = %s\n" % digest)
    try:
        prompt = run.window("Qor TAVO Server Service Mode")
        run.type(prompt, password)
        run.keys(prompt, "Return")
        service = run.window(SERVICE)
        wait_for(lambda: colours_in(service, MENU_TITLES) > 1, "the window to be drawn")
        colours = colours_in(service, BUTTON_AREA)
        if unlocked and colours <= 1:
            raise Failure("no buttons after the right password")
        if not unlocked and colours != 1:
            raise Failure("buttons after a wrong password (%d colours)" % colours)
        if unlocked:
            geometry = xdotool("getwindowgeometry", service)
            x, y = map(int, re.search(r"Position: (\d+),(\d+)", geometry).groups())
            xdotool("mousemove", "--sync", str(x + 130), str(y + 45))
            xdotool("click", "1")
            box = run.window("Qor TAVO Server")
            run.keys(box, "Return")
            run.wait_gone(box)
        run.choose(service, "End with Exitcode")
        end = run.window("Qor TAVO Server End")
        run.type(end, "3")
        run.keys(end, "Return")
        if run.exit_status() != 3:
            raise Failure("exit status after the password check")
    finally:
        run.close()


def check_missing_config_box():
    run = Run(["--ssk_nvt"])
    try:
        box = run.window("Qor TAVO Server Info")
        run.keys(box, "Return")
        service = run.window(SERVICE)
        run.choose(service, "End with Exitcode")
        end = run.window("Qor TAVO Server End")
        run.type(end, "5")
        run.keys(end, "Return")
        if run.exit_status() != 5:
            raise Failure("exit status after the config box")
    finally:
        run.close()


CHECKS = [
    ("End with Exitcode 7 ends with status 7 before any other window",
     lambda: check_exit_code("7", 7)),
    ("End with Exitcode 300 ends with status 44", lambda: check_exit_code("300", 44)),
    ("level 2, No, then Quit: the server logs a controller's command at level 2",
     check_level_two_then_quit),
    ("the close button leaves the window like Quit", check_close_button_quits),
    ("the right password shows the buttons; Hostname answers",
     lambda: check_password("stage door", True)),
    ("a wrong password shows no buttons", lambda: check_password("stage", False)),
    ("an unreadable configuration shows the Info box first", check_missing_config_box),
]


def main():
    failures = 0
    for name, check in CHECKS:
        try:
            check()
            print("ok   " + name)
        except Failure as failure:
            failures += 1
            print("FAIL " + name + ": " + str(failure))
            print("     visible windows: %r" % visible_windows())
            traceback.print_exc()
    if failures:
        print("%d check(s) failed" % failures)
        return 1
    print("all service window checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
