"""A real display server and a real controller connected to it on one virtual X screen: their
start, the controller's window on screen, its buttons clicked by their geometry, and its
preview picture as a region of a screenshot. Shared by the controller's end-to-end test and
the button-latency benchmark; standard library only."""

import os
import subprocess

from e2e_support import (TempHome, WaitTimeout, config_value, find_window, free_port_pair,
                         stop_process, wait_until, xdotool)

SERVER_TITLE = "Qor TAVO Server"
CONTROLLER_TITLE = "Qor TAVO Controller"
SERVER_INFO_TITLE = "Qor TAVO Controller Server Info"

# The controller's gadget area below its menu bar (the window is this plus the menu bar).
GADGET_AREA_WIDTH = 502
GADGET_AREA_HEIGHT = 413

# Linux geometry of the main window's buttons and preview: x, y, width, height inside the
# gadget area.
GADGETS = {
    "Send_Text": (10, 10, 100, 30),
    "Default_Logo": (10, 50, 100, 30),
    "Blank": (10, 90, 100, 30),
    "View_Clock": (120, 10, 120, 30),
    "View_Clock_Date": (120, 50, 120, 30),
    "View_only_Date": (120, 90, 120, 30),
    "CD_1m": (250, 10, 60, 30),
    "CD_2m": (250, 50, 60, 30),
    "CD_5m": (250, 90, 60, 30),
    "CD_STOP": (445, 50, 50, 30),
}
PREVIEW = (5, 130, 490, 276)

FRAME_WIDTH = 1920
FRAME_HEIGHT = 1080


def is_light(rgb):
    return min(rgb) >= 200


def first_start_controller(controller, home, timeout):
    """Lets the controller's own first start set up `home`: without a display it writes its
    default files (language file, help document) silently and `--help` then ends it, so the
    next start goes straight to its window. Returns an error text, or None."""
    env = home.env()
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    try:
        done = subprocess.run([controller, "--help"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "the controller's first start did not end within %.0f s" % timeout
    if done.returncode != 0:
        return "the controller's first start ended with exit code %d: %s" % (
            done.returncode, done.stderr.decode(errors="replace"))
    if config_value(home.data_file("config.cfg"), "firststart") != "0":
        return "the first start left no config.cfg with firststart = 0"
    if not os.path.exists(home.data_file("lang.ini")):
        return "the first start wrote no lang.ini"
    return None


def window_geometry(window):
    """(x, y, width, height) of a window on the screen, or None."""
    result = xdotool("getwindowgeometry", "--shell", str(window))
    if result.returncode != 0:
        return None
    values = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
    try:
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


def visible_windows(title):
    """Ids of the visible windows whose title is exactly `title`."""
    result = xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
    return [int(w) for w in result.stdout.split()]


def click_at(x, y, park=None):
    """One left click at screen position (x, y); afterwards the pointer is parked at `park`
    so that it does not rest over a gadget and raise its tooltip."""
    # A synchronous move to where the pointer already is would wait for a motion that never
    # comes; the screen keeps the pointer where the last click left it.
    args = [] if pointer_at() == (x, y) else ["mousemove", "--sync", str(x), str(y)]
    args += ["click", "1"]
    if park is not None and park != (x, y):
        args += ["mousemove", "--sync", str(park[0]), str(park[1])]
    return xdotool(*args).returncode == 0


def pointer_at():
    """(x, y) of the pointer on the screen, or None."""
    result = xdotool("getmouselocation", "--shell")
    values = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
    try:
        return int(values["X"]), int(values["Y"])
    except (KeyError, ValueError):
        return None


class ControllerWindow:
    """The controller's main window where it stands on the screen."""

    def __init__(self, window, x, y, width, height):
        self.window, self.x, self.y, self.width, self.height = window, x, y, width, height
        # The window grew by its menu bar's height when the menu bar was added.
        self.menu_bar = height - GADGET_AREA_HEIGHT

    def gadget_centre(self, name):
        gx, gy, gw, gh = GADGETS[name]
        return self.x + gx + gw // 2, self.y + self.menu_bar + gy + gh // 2

    def preview_origin(self):
        """Screen position of the preview picture's top left pixel."""
        return self.x + PREVIEW[0], self.y + self.menu_bar + PREVIEW[1]

    def background_points(self):
        """Screen points inside the window that show its own light background: left of the
        first button, between the button rows and the preview, right of the preview."""
        area = self.y + self.menu_bar
        return [(self.x + 4, area + 20), (self.x + 250, area + 126), (self.x + 498, area + 250),
                (self.x + 200, area + 409)]

    def visible_in(self, pic):
        return all(is_light(pic.rgb(x, y)) for x, y in self.background_points())


class ServerAndController:
    """A windowed `server` and a `controller --connect=127.0.0.1` on the current display, each
    in its own temporary HOME, with their output kept in `log_dir`."""

    def __init__(self, server, controller, log_dir):
        self.server_binary, self.controller_binary = server, controller
        self.log_dir = log_dir
        self.server_home = TempHome("qortavo-e2e-server-")
        self.controller_home = TempHome("qortavo-e2e-controller-")
        self.port = None
        self.server = None
        self.controller = None
        self.logs = []

    def _start(self, name, args, home):
        out = open(os.path.join(self.log_dir, name + ".out"), "w")
        err = open(os.path.join(self.log_dir, name + ".err"), "w")
        self.logs += [out, err]
        return subprocess.Popen(args, env=home.env(), stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)

    def errors_of(self, name):
        for f in self.logs:
            f.flush()
        with open(os.path.join(self.log_dir, name + ".err"), errors="replace") as f:
            return f.read()

    def problem(self):
        """Why the pair cannot go on (a program has ended), or None."""
        for name, proc in (("server", self.server), ("controller", self.controller)):
            if proc is not None and proc.poll() is not None:
                return "%s ended with exit code %d; standard error:\n%s" % (
                    name, proc.returncode, self.errors_of(name))
        return None

    def start_server(self, deadline):
        self.port = free_port_pair()
        self.server = self._start("server", [self.server_binary, "--port=%d" % self.port],
                                  self.server_home)
        return self.wait_for_window(SERVER_TITLE, deadline)

    def start_controller(self, deadline):
        problem = first_start_controller(self.controller_binary, self.controller_home,
                                         deadline)
        if problem:
            raise AssertionError(problem)
        self.controller = self._start(
            "controller",
            [self.controller_binary, "--connect=127.0.0.1", "--port=%d" % self.port],
            self.controller_home)
        return self.wait_for_window(CONTROLLER_TITLE, deadline)

    def wait_for_window(self, title, deadline):
        """The id of the one visible window titled `title`; fails with what the screen shows
        when there is none or more than one by the deadline."""
        try:
            return wait_until(lambda: self._check() or find_window(title), deadline,
                              "the window \"%s\"" % title)
        except WaitTimeout as timeout:
            shown = xdotool("search", "--onlyvisible", "--name", ".")
            names = [xdotool("getwindowname", w).stdout.strip() for w in shown.stdout.split()]
            raise AssertionError("%s; visible windows with a title: %r" % (timeout, names))

    def _check(self):
        problem = self.problem()
        if problem:
            raise AssertionError(problem)
        return None

    def place_controller(self, window, x, y, deadline):
        """Moves the controller's window so that its top left corner is at (x, y) and returns
        it as a ControllerWindow once it stands there with the expected size."""
        def placed():
            self._check()
            geometry = window_geometry(window)
            if geometry is None:
                return None
            if geometry[:2] != (x, y):
                xdotool("windowmove", "--sync", str(window), str(x), str(y))
                return None
            if geometry[2] != GADGET_AREA_WIDTH or geometry[3] <= GADGET_AREA_HEIGHT:
                return None
            return ControllerWindow(window, *geometry)

        return wait_until(placed, deadline, "the controller's window at (%d, %d)" % (x, y))

    def stop(self):
        for proc in (self.controller, self.server):
            if proc is not None:
                stop_process(proc)
        for f in self.logs:
            f.close()
        self.server_home.remove()
        self.controller_home.remove()
