#!/usr/bin/env python3
"""How long an operator waits between pressing a button of the controller and seeing the new
picture, with a real windowed `server` and a real `controller --connect=127.0.0.1` on one
X screen (a virtual one of 1920 x 1080 is started when $DISPLAY is not set).

The buttons "CD 5m" and "Clock" are clicked in turn through the X server's test extension
(as xdotool clicks), and the time is taken when the X server has the click. Two things are
watched from that moment:
  - the server's frame: a second protocol client asks for a preview every few milliseconds
    ("254#1", fetched with "254#3" when a new one is offered) and tells the pictures apart;
  - the controller's preview gadget: its region of the screen is read with XGetImage every
    few milliseconds and told apart the same way.
Beside them, as the baseline of the first: the same two commands sent straight to the
server, timed to the second client's next preview. Then the preview round trip itself (a
forced offer "254#1#1" until the JPEG bytes are in), with the command round trip of "4#0#10"
as the baseline; and the controller's CPU use while connected with auto-refresh on and a
still picture, beside an idle `sleep`. Prints figures and asserts nothing.

Usage: button_latency.py [SERVER_BINARY [CONTROLLER_BINARY]] [--presses=N] [--idle-seconds=S]
       (defaults: build/server/server, build/controller/controller, 20 presses, 10 s)"""

import ctypes
import ctypes.util
import os
import queue
import random
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from controller_support import (FRAME_WIDTH, PREVIEW, ServerAndController,  # noqa: E402
                                click_at, window_geometry)
from e2e_support import wait_until, xdotool  # noqa: E402

START_DEADLINE = 60.0
PRESS_DEADLINE = 5.0
POLL_INTERVAL = 0.005
ROUND_TRIPS = 50
PREVIEW_TIMER_MS = 700

# Rows of the preview picture (490 x 276 for the frame's 1920 x 1080): the clock's label
# above, the digits of clock and countdown in the centre band.
LABEL_ROWS = (4, 92)
DIGIT_ROWS = (97, 180)
COLUMNS = (60, 430)


def classify(rgb_at):
    """"clock", "countdown" or "other" for a preview picture given as a pixel reader."""
    def whites(rows):
        return sum(1 for y in range(rows[0], rows[1], 3) for x in range(*COLUMNS, 3)
                   if min(rgb_at(x, y)) >= 190)

    label, digits = whites(LABEL_ROWS), whites(DIGIT_ROWS)
    if digits >= 20 and label >= 5:
        return "clock"
    if digits >= 20 and label == 0:
        return "countdown"
    return "other"


# --- A second controller on the wire ---------------------------------------------------------

class Observer:
    """A protocol client with both connections, identified like a controller."""

    def __init__(self, port):
        self.session_id = random.randint(1, 2**31 - 1)
        self.command = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.image = socket.create_connection(("127.0.0.1", port + 1), timeout=10)
        self.command.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.image.sendall(b"IMG-MAGIC_Number:%d\r\n" % self.session_id)
        self.send("248#%d" % self.session_id)

    def send(self, text):
        self.command.sendall(text.encode("latin-1") + b"\r\n")

    def reply(self):
        while b"\n\r" not in self.buffer:
            data = self.command.recv(65536)
            if not data:
                raise ConnectionError("the server closed the connection")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n\r", 1)
        return line.decode("latin-1")

    def ask(self, text):
        self.send(text)
        return self.reply()

    def fetch_preview(self, force=False):
        """The JPEG bytes of a preview, or None when nothing new is offered."""
        offer = self.ask("254#1#1" if force else "254#1")
        if not offer.startswith("254#2#"):
            return None
        size = int(offer.split("#")[2])
        self.send("254#3")
        data = b""
        while len(data) < size:
            ready, _, _ = select.select([self.image, self.command], [], [], 10)
            if not ready:
                raise TimeoutError("no preview bytes within 10 s")
            if self.command in ready and not data:
                # The server handles each connection's lines as they come; until it has read
                # the identification on the image connection it answers the fetch with
                # "254#6" instead of sending the picture.
                answer = self.reply()
                if answer == "254#6":
                    return None
                raise ConnectionError("the fetch was answered %r" % answer)
            if self.image in ready:
                chunk = self.image.recv(size - len(data))
                if not chunk:
                    raise ConnectionError("the image connection closed")
                data += chunk
        return data

    def close(self):
        self.command.close()
        self.image.close()


def decode_jpeg(jpeg):
    """A preview JPEG as a pixel reader, decoded by ImageMagick."""
    raw = subprocess.run(["convert", "jpg:-", "-depth", "8", "rgb:-"], input=jpeg,
                         capture_output=True, check=True).stdout
    width = PREVIEW[2]

    def rgb_at(x, y):
        i = (y * width + x) * 3
        return raw[i], raw[i + 1], raw[i + 2]

    return rgb_at


# --- The controller's preview on the screen --------------------------------------------------

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class ScreenReader:
    """Reads rectangles of the screen straight from the X server (a few milliseconds each,
    where a screenshot program takes hundreds)."""

    def __init__(self):
        self.x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        x11 = self.x11
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.display)

    def read(self, x, y, width, height):
        """A pixel reader over the rectangle, or None."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height,
                                   0xFFFFFFFF, 2)  # all planes, ZPixmap
        if not image:
            return None
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                return None
            stride = img.bytes_per_line
            raw = ctypes.string_at(img.data, stride * height)
        finally:
            self.x11.XDestroyImage(image)

        def rgb_at(px, py):
            i = py * stride + px * 4  # blue, green, red, unused
            return raw[i + 2], raw[i + 1], raw[i]

        return rgb_at

    def close(self):
        self.x11.XCloseDisplay(self.display)


class Pointer:
    """Clicks through the X server's test extension, the way xdotool does, but from inside
    this process: the moment a click has reached the X server is then known to within a
    fraction of a millisecond, where starting xdotool takes tens."""

    def __init__(self):
        x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                              ctypes.c_ulong]
        self.x11, self.xtst = x11, xtst
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSync(self.display, 0)

    def click(self):
        """Presses and releases the left button; returns the time at which the X server had
        both (a button acts on its release)."""
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XSync(self.display, 0)
        return time.monotonic()

    def close(self):
        self.x11.XCloseDisplay(self.display)


# --- Watchers: each records when the picture it watches changes kind -------------------------

class Watcher(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.changes = []  # (monotonic time, kind), one entry per change of kind
        self.lock = threading.Lock()
        self.running = True
        self.error = None

    def note(self, when, kind):
        with self.lock:
            if not self.changes or self.changes[-1][1] != kind:
                self.changes.append((when, kind))

    def first(self, kind, since):
        with self.lock:
            for when, seen in self.changes:
                if when >= since and seen == kind:
                    return when
        return None

    def run(self):
        try:
            while self.running:
                self.step()
                time.sleep(POLL_INTERVAL)
        except Exception as error:  # reported by the main thread
            self.error = error


class FrameWatcher(Watcher):
    """The server's frame, through the second client's previews. The time of a preview is
    when its bytes were in; a thread of its own decodes and tells them apart afterwards, so
    that decoding never holds up the next fetch."""

    def __init__(self, observer):
        super().__init__()
        self.observer = observer
        self.fetches = 0
        self.pending = queue.Queue()
        self.sorter = threading.Thread(target=self.sort, daemon=True)
        self.sorter.start()

    def step(self):
        jpeg = self.observer.fetch_preview()
        if jpeg is None:
            return
        self.pending.put((time.monotonic(), jpeg))
        self.fetches += 1

    def sort(self):
        while True:
            when, jpeg = self.pending.get()
            self.note(when, classify(decode_jpeg(jpeg)))


class PreviewGadgetWatcher(Watcher):
    """The controller's preview gadget on the screen."""

    def __init__(self, origin):
        super().__init__()
        self.origin = origin
        self.samples = 0

    def run(self):
        self.reader = ScreenReader()
        try:
            super().run()
        finally:
            self.reader.close()

    def step(self):
        x, y = self.origin
        rgb_at = self.reader.read(x, y, PREVIEW[2], PREVIEW[3])
        when = time.monotonic()
        if rgb_at is None:
            return
        self.samples += 1
        self.note(when, classify(rgb_at))


# --- Figures -----------------------------------------------------------------------------------

def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def describe(values_ms):
    if not values_ms:
        return "no samples"
    return "p50 %8.3f ms   p90 %8.3f ms   min %8.3f ms   max %8.3f ms   (n = %d)" % (
        statistics.median(values_ms), percentile(values_ms, 0.9), min(values_ms),
        max(values_ms), len(values_ms))


def timed(action, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1000)
    return times


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_share(pids, seconds):
    """Share of one core each process used over `seconds` of wall time, and the smallest
    share that can be told from none (one clock tick)."""
    ticks = os.sysconf("SC_CLK_TCK")
    before = [cpu_ticks(p) for p in pids]
    start = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - start
    return [(cpu_ticks(p) - b) / ticks / wall for p, b in zip(pids, before)], 1 / ticks / wall


def main(args):
    options = [a for a in args if a.startswith("--")]
    paths = [a for a in args if not a.startswith("--")]
    presses, idle_seconds = 20, 10.0
    for option in options:
        name, _, value = option.partition("=")
        if name == "--presses":
            presses = int(value)
        elif name == "--idle-seconds":
            idle_seconds = float(value)
        else:
            sys.exit(__doc__)
    server = os.path.abspath(paths[0] if paths else "build/server/server")
    controller = os.path.abspath(paths[1] if len(paths) > 1 else
                                 "build/controller/controller")

    log_dir = tempfile.mkdtemp(prefix="qortavo-bench-")
    pair = ServerAndController(server, controller, log_dir)
    watchers = []
    observer = pointer = None
    try:
        pair.start_server(START_DEADLINE)
        window = pair.start_controller(START_DEADLINE)
        height = window_geometry(window)[3]
        screen_height = int(xdotool("getdisplaygeometry").stdout.split()[1])
        ctl = pair.place_controller(window, 0, screen_height - height, START_DEADLINE)
        xdotool("windowraise", str(window))
        observer = Observer(pair.port)
        # The server has taken the identification once a forced offer can be fetched.
        wait_until(lambda: observer.fetch_preview(force=True), START_DEADLINE,
                   "a first preview for the second client")

        preview_trips = timed(lambda: observer.fetch_preview(force=True), ROUND_TRIPS)
        preview_size = len(observer.fetch_preview(force=True))
        command_trips = timed(lambda: observer.ask("4#0#10"), ROUND_TRIPS)

        frames = FrameWatcher(observer)
        gadget = PreviewGadgetWatcher(ctl.preview_origin())
        watchers = [frames, gadget]
        for w in watchers:
            w.start()

        def wait_for(kind, start, watching):
            """The times at which each watcher in `watching` first showed `kind` after
            `start`, or None when one did not within the deadline."""
            end = start + PRESS_DEADLINE
            while time.monotonic() < end:
                for w in watchers:
                    if w.error:
                        raise w.error
                seen = [w.first(kind, start) for w in watching]
                if None not in seen:
                    return seen
                time.sleep(POLL_INTERVAL)
            return None

        def spread(i):
            """Spreads the presses over the phase of the controller's preview timer."""
            time.sleep(0.2 + (i * 0.29) % (PREVIEW_TIMER_MS / 1000))

        pointer = Pointer()
        frame_ms, gadget_ms, missed = [], [], 0
        for i in range(presses):
            button, kind = ("CD_5m", "countdown") if i % 2 == 0 else ("View_Clock", "clock")
            pointer.move(*ctl.gadget_centre(button))
            start = pointer.click()
            seen = wait_for(kind, start, [frames, gadget])
            if seen is None:
                missed += 1
            else:
                frame_ms.append((seen[0] - start) * 1000)
                gadget_ms.append((seen[1] - start) * 1000)
            spread(i)

        # Baseline: the same two commands sent straight over a command connection of its own.
        commander = socket.create_connection(("127.0.0.1", pair.port), timeout=10)
        commander.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        direct_ms, direct_missed = [], 0
        try:
            for i in range(presses):
                message, kind = ("4#5", "countdown") if i % 2 == 0 else ("3#0", "clock")
                start = time.monotonic()
                commander.sendall(message.encode("latin-1") + b"\r\n")
                seen = wait_for(kind, start, [frames])
                if seen is None:
                    direct_missed += 1
                else:
                    direct_ms.append((seen[0] - start) * 1000)
                spread(i)
        finally:
            commander.close()

        for w in watchers:
            w.running = False
        for w in watchers:
            w.join(timeout=10)

        # A still picture: the server makes no new frames, the controller keeps asking.
        click_at(*ctl.gadget_centre("Default_Logo"), park=(FRAME_WIDTH - 10, ctl.y + 400))
        time.sleep(2)
        idle = subprocess.Popen(["sleep", str(idle_seconds + 5)])
        try:
            (controller_cpu, sleep_cpu), resolution = cpu_share(
                [pair.controller.pid, idle.pid], idle_seconds)
        finally:
            idle.kill()
            idle.wait()

        print("Button press to new picture, %d presses alternating \"CD 5m\" and \"Clock\""
              % presses)
        print("  server frame (second client asking for previews every %d ms):"
              % (POLL_INTERVAL * 1000))
        print("    " + describe(frame_ms))
        print("  controller's preview gadget (screen read every %d ms; preview timer %d ms):"
              % (POLL_INTERVAL * 1000, PREVIEW_TIMER_MS))
        print("    " + describe(gadget_ms))
        if missed:
            print("  presses not seen within %.0f s: %d" % (PRESS_DEADLINE, missed))
        print("  baseline: the same commands (\"4#5\", \"3#0\") sent straight to the server, to "
              "the second client's next preview:")
        print("    " + describe(direct_ms))
        if direct_missed:
            print("  commands not seen within %.0f s: %d" % (PRESS_DEADLINE, direct_missed))
        print("Preview round trip (\"254#1#1\" offer, \"254#3\", %d JPEG bytes in), %d fetches:"
              % (preview_size, ROUND_TRIPS))
        print("    " + describe(preview_trips))
        print("  baseline: command round trip (\"4#0#10\" and its reply), %d asks:"
              % ROUND_TRIPS)
        print("    " + describe(command_trips))
        print("Controller CPU, connected, auto-refresh on, still picture, over %.0f s:"
              % idle_seconds)
        print("    controller %.2f%% of one core   (baseline: idle sleep %.2f%%; one clock "
              "tick is %.2f%%)" % (100 * controller_cpu, 100 * sleep_cpu, 100 * resolution))
        print("  second client's previews fetched: %d; controller preview samples read: %d"
              % (frames.fetches, gadget.samples))
    finally:
        for w in watchers:
            w.running = False
        if observer is not None:
            observer.close()
        if pointer is not None:
            pointer.close()
        pair.stop()
        shutil.rmtree(log_dir, ignore_errors=True)


if __name__ == "__main__":
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -r -noreset",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    main(sys.argv[1:])
