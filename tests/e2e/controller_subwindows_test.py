#!/usr/bin/env python3
"""End-to-end tests of the controller's sub-windows: a windowed `server` and a `controller`
on a virtual screen, operated with xdotool the way an operator would, and checked on the
server's picture (previews fetched over the protocol and screenshots).

Usage (on a 1920 x 1080 virtual screen):
  xvfb-run -a -s "-screen 0 1920x1080x24" controller_subwindows_test.py SERVER CONTROLLER [ARTEFACTS]
Screenshots of every step are kept in ARTEFACTS (default: a temporary directory)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_network_test import Controller, free_port_pair, pixels, share, wait_for  # noqa: E402
from e2e_support import WaitTimeout, wait_until  # noqa: E402
from controller_support import click_at  # noqa: E402

SERVER = None
CONTROLLER = None
ARTEFACTS = None
DEADLINE = 15.0

# The main window's gadgets (x, y, width, height inside the gadget area below the menu bar), as
# laid out by the controller's gadget table.
GADGETS = {
    "Send_Text": (10, 10, 100, 30),
    "Default_Logo": (10, 50, 100, 30),
    "CD_C": (445, 10, 50, 30),
    "CD_1m": (250, 10, 60, 30),
}
GADGET_AREA_HEIGHT = 413


def xdotool(*args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], check=False,
                          capture_output=True, text=True).stdout


def windows_named(pattern):
    """Visible windows whose name matches the regular expression, with their geometry."""
    found = []
    for line in xdotool("search", "--onlyvisible", "--name", pattern).split():
        geometry = xdotool("getwindowgeometry", "--shell", line)
        values = dict(item.split("=", 1) for item in geometry.split() if "=" in item)
        if "WIDTH" in values:
            found.append({"id": line, "x": int(values["X"]), "y": int(values["Y"]),
                          "width": int(values["WIDTH"]), "height": int(values["HEIGHT"])})
    return found


def wait_for_window(pattern, exclude=(), what=None):
    def there():
        for w in windows_named(pattern):
            if w["id"] not in exclude:
                return w
        return None
    return wait_for(there, timeout=DEADLINE, what=what or ("window " + pattern))


def wait_until_gone(window, what):
    wait_for(lambda: gone(window), timeout=DEADLINE, what=what)


def gone(window):
    return all(w["id"] != window["id"] for w in windows_named("."))


def press_until_gone(window, keys, what, tries=5):
    """Presses keys in the window until it has closed; each try waits a while for it."""
    for _ in range(tries):
        focus(window)
        key(*keys)
        try:
            wait_for(lambda: gone(window), timeout=2.0, what=what)
            return
        except AssertionError:
            pass
    raise AssertionError("timed out waiting for " + what)


def click(x, y):
    click_at(x, y)


def click_in(window, x, y):
    click(window["x"] + x, window["y"] + y)


def focus(window):
    xdotool("windowfocus", "--sync", window["id"])


def type_text(text):
    xdotool("type", "--delay", 40, text)


def key(*keys):
    xdotool("key", "--delay", 40, *keys)


def is_white(p):
    return min(p) > 200


def is_green(p):
    return p[1] > 180 and p[0] < 90 and p[2] < 90


class SubWindowsTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qortavo-subwin-")
        self.port = free_port_pair()
        self.processes = []
        self.viewer = None
        self.shots = os.path.join(ARTEFACTS, self.id().split(".")[-1])
        os.makedirs(self.shots, exist_ok=True)
        # The data directory is prepared without a screen, so the first start writes the
        # default files without asking anybody.
        env = self.environment()
        env.pop("DISPLAY", None)
        subprocess.run([CONTROLLER, "--info"], env=env, cwd=self.home, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=DEADLINE)
        self.start(SERVER, "--port=%d" % self.port)
        wait_for(self.server_accepting, timeout=DEADLINE, what="server ports")
        controller = self.start(CONTROLLER, "--connect=127.0.0.1", "--port=%d" % self.port)
        try:
            self.main = wait_for_window("^Qor TAVO Controller$",
                                        what="the controller's main window")
        except WaitTimeout as timeout:
            # tearDown does not run after a failed setUp: what was on the screen, and what the
            # controller said, are kept here.
            self.screenshot("no-main-window")
            names = [xdotool("getwindowname", w).strip()
                     for w in xdotool("search", "--onlyvisible", "--name", ".").split()]
            with open(os.path.join(self.home, os.path.basename(CONTROLLER) + "-output.txt"),
                      "rb") as f:
                said = f.read().decode("latin-1")
            self.tearDown()
            raise AssertionError("%s; controller %s; visible windows %r; it said: %r"
                                 % (timeout, "running" if controller.poll() is None
                                    else "ended with %s" % controller.returncode, names, said))
        self.menu_bar = self.main["height"] - GADGET_AREA_HEIGHT
        self.viewer = Controller(self.port, session_id=424242)
        self.screenshot("start")

    def tearDown(self):
        self.screenshot("end")
        if self.viewer:
            self.viewer.close()
        for process, output in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
                process.wait()
            output.close()
        for name in os.listdir(self.home):
            if name.endswith("-output.txt"):
                shutil.copy(os.path.join(self.home, name), self.shots)
        shutil.rmtree(self.home, ignore_errors=True)

    def environment(self):
        return dict(os.environ, HOME=self.home)

    def start(self, program, *arguments):
        name = os.path.basename(program)
        output = open(os.path.join(self.home, name + "-output.txt"), "w+b")
        process = subprocess.Popen([program] + list(arguments), env=self.environment(),
                                   cwd=self.home, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT)
        self.processes.append((process, output))
        return process

    def server_accepting(self):
        import socket
        for process, _ in self.processes:
            if process.poll() is not None:
                raise AssertionError("a program ended early")
        try:
            socket.create_connection(("127.0.0.1", self.port + 1), timeout=1).close()
            return True
        except OSError:
            return False

    def screenshot(self, name):
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["import", "-window", "root", path], check=False, capture_output=True)
        return path

    def screen_region(self, path, x, y, width, height):
        raw = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                              "+repage", "-depth", "8", "rgb:-"],
                             check=True, capture_output=True).stdout
        return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]

    def press(self, gadget):
        x, y, width, height = GADGETS[gadget]
        click_in(self.main, x + width // 2, self.menu_bar + y + height // 2)

    def preview(self):
        """The server's current picture, 490 x 276, as a list of pixels."""
        scratch = tempfile.mkdtemp(dir=self.home)

        def fetched():
            data = self.viewer.fetch_preview(force=True)
            return pixels(data, scratch) if data else None
        width, height, rgb = wait_for(fetched, timeout=DEADLINE, what="a preview")
        self.assertEqual((width, height), (490, 276))
        return rgb

    def wait_for_preview(self, check, what):
        def right():
            rgb = self.preview()
            return rgb if check(rgb) else None
        return wait_for(right, timeout=DEADLINE, what=what)

    # ---------------------------------------------------------------------------------
    # Custom countdown

    @staticmethod
    def minutes_part(rgb):
        """The pixels of the countdown's left part (hours and minutes) in a preview: the left
        60 % of the white text's extent, which leaves the seconds out."""
        columns = [x for x in range(490) for y in range(100, 176) if is_white(rgb[y * 490 + x])]
        left, right = min(columns), max(columns)
        cut = left + (right - left) * 6 // 10
        return [rgb[y * 490 + x] for y in range(60, 216) for x in range(left, cut)]

    @staticmethod
    def difference(a, b):
        return sum(abs(p[i] - q[i]) for p, q in zip(a, b) for i in range(3)) / (3 * len(a))

    def countdown_after_a_tick(self):
        """A preview taken once the countdown has ticked at least once after its start."""
        first = self.wait_for_preview(lambda rgb: share(rgb, is_white) > 0.02, "the countdown")
        return self.wait_for_preview(
            lambda rgb: self.difference(rgb, first) > 0.1 and share(rgb, is_white) > 0.02,
            "the countdown's next second")

    def black_picture(self):
        """Stops any countdown; the server shows its black picture."""
        self.viewer.send("4#0#1")
        self.wait_for_preview(lambda rgb: share(rgb, is_white) < 0.001, "the black picture")

    def test_custom_countdown_of_seven_minutes(self):
        self.black_picture()  # the start-up picture has white text of its own
        self.press("CD_C")
        window = wait_for_window("^Qor TAVO Controller Custom Countdown$")
        self.assertEqual((window["width"], window["height"]), (305, 90))
        self.screenshot("custom-countdown-window")
        focus(window)
        type_text("7")  # replaces the selected 45
        key("Return")
        wait_until_gone(window, "the custom countdown window to close")

        shown = self.countdown_after_a_tick()
        screen = self.screenshot("countdown-on-server")
        # The centre band of the server's picture, clear of the controller's window.
        band = self.screen_region(screen, 560, 440, 800, 200)
        self.assertGreater(share(band, is_white), 0.05, "no countdown in the centre of the screen")
        self.assertEqual(self.viewer.ask("4#0#10"), "4#0#1")

        # The same server told "4#7" directly shows the same hours and minutes; told "4#45" not.
        self.black_picture()
        self.viewer.send("4#7")
        same = self.countdown_after_a_tick()
        self.black_picture()
        self.viewer.send("4#45")
        other = self.countdown_after_a_tick()
        near = self.difference(self.minutes_part(shown), self.minutes_part(same))
        far = self.difference(self.minutes_part(shown), self.minutes_part(other))
        self.assertLess(near, 4.0)
        self.assertGreater(far, 3 * near + 4.0)

    # ---------------------------------------------------------------------------------
    # Send text

    def choose_green(self, text_window):
        click_in(text_window, 10 + 80, 40 + 15)  # the front colour's "Set"
        dialog = wait_for_window("^Qor TAVO Controller Send Text$", exclude={text_window["id"]},
                                 what="the colour dialog")
        self.screenshot("colour-dialog")
        # "+" under "Custom" opens the editor, whose colour field takes a typed colour.
        click_in(dialog, 36, dialog["height"] - 64)
        wait_for(lambda: any(w["id"] == dialog["id"] and w["height"] != dialog["height"]
                             for w in windows_named("Send Text")),
                 timeout=DEADLINE, what="the colour editor")
        editor = wait_for_window("^Qor TAVO Controller Send Text$", exclude={text_window["id"]},
                                 what="the colour editor")
        self.screenshot("colour-editor")
        focus(editor)
        click_in(editor, editor["width"] * 2 // 3, 28)  # the colour's text field
        key("ctrl+a")
        type_text("#00FF00")
        key("Return")
        self.screenshot("colour-typed")
        press_until_gone(editor, ["alt+s"], "the colour dialog to close")  # Select

    def test_send_text_in_green(self):
        self.press("Send_Text")
        window = wait_for_window("^Qor TAVO Controller Send Text$")
        self.assertEqual((window["width"], window["height"]), (450, 160))
        self.screenshot("send-text-window")
        self.choose_green(window)
        self.screenshot("send-text-green")
        click_in(window, 10 + 215, 80 + 15)  # the text field
        key("End")
        type_text("Pause")
        click_in(window, 10 + 115, 120 + 15)  # Send Text
        wait_until_gone(window, "the send-text window to close")

        self.wait_for_preview(lambda rgb: share(rgb, is_green) > 0.005, "green text")
        screen = self.screenshot("green-text-on-server")
        right_of_controller = self.screen_region(screen, 520, 0, 1400, 1080)
        self.assertGreater(share(right_of_controller, is_green), 0.005)

    # ---------------------------------------------------------------------------------
    # Media upload

    def test_upload_becomes_the_logo(self):
        picture = os.path.join(self.home, "Bilder für die Tür", "unser logo.png")
        os.makedirs(os.path.dirname(picture))
        subprocess.run(["convert", "-size", "1920x1080", "xc:rgb(200,40,160)", picture],
                       check=True)
        focus(self.main)
        key("F10", "Right", "Down", "Down", "Down", "Return")  # Server > Media Upload
        window = wait_for_window("^Qor TAVO Controller Media Upload$")
        self.assertEqual((window["width"], window["height"]), (380, 160))
        self.screenshot("media-upload-window")
        click_in(window, 10 + 100, 80 + 15)  # Select File
        chooser = wait_for_window("^Qor TAVO Controller Media Upload File$",
                                  what="the file dialog")
        self.screenshot("file-dialog")
        focus(chooser)
        key("ctrl+l")
        type_text(picture)
        self.screenshot("file-typed")
        press_until_gone(chooser, ["Return"], "the file dialog to close")
        click_in(window, 220 + 75, 10 + 70)  # Image upload!
        question = wait_for_window("^Qor TAVO Controller Media Upload$", exclude={window["id"]},
                                   what="the upload question")
        self.screenshot("upload-question")
        # The confirmation may come while the progress window is still open (it then closes by
        # itself), so the boxes already there are noted before the upload starts.
        confirmations_before = {w["id"] for w in windows_named("^$")}
        click_in(question, question["width"] * 3 // 4, question["height"] - 12)  # Yes
        progress = wait_for_window("^Qor TAVO Controller Upload...$", what="the progress window")
        self.assertEqual((progress["width"], progress["height"]), (250, 160))
        self.screenshot("upload-progress")

        def confirmed():
            return [w for w in windows_named("^$") if w["id"] not in confirmations_before]

        def closed():
            if gone(progress):
                return True
            if confirmed():
                return False  # the window closes by itself; a click could hit the box
            # "Close" does nothing until every byte is out.
            click_in(progress, 125, 135)
            return gone(progress)
        wait_for(closed, timeout=DEADLINE, what="the progress window to close")
        done = wait_for_window("^$", exclude=confirmations_before, what="the confirmation")
        self.screenshot("upload-confirmed")
        focus(done)
        key("Return")
        wait_until_gone(done, "the confirmation to close")

        self.press("Default_Logo")
        self.wait_for_preview(
            lambda rgb: share(rgb, lambda p: abs(p[0] - 200) < 20 and abs(p[1] - 40) < 20
                              and abs(p[2] - 160) < 20) > 0.9,
            "the uploaded logo")
        self.screenshot("logo-on-server")


    # ---------------------------------------------------------------------------------
    # A server that goes away

    def window_title(self, window):
        return xdotool("getwindowname", window["id"]).strip()

    def test_lost_server_is_said_once_and_connect_works_again(self):
        server, output = self.processes[0]
        server.send_signal(signal.SIGKILL)
        server.wait()
        output.close()
        self.processes.pop(0)  # ended on purpose
        box = wait_for_window("^Qor TAVO Controller Error$", what="the box about the lost server")
        self.screenshot("server-lost")
        self.assertEqual(self.window_title(self.main), "Qor TAVO Controller - not connected")
        press_until_gone(box, ["Return"], "the box to close")
        # Said once: no second box comes.
        with self.assertRaises(AssertionError):
            wait_for(lambda: windows_named("^Qor TAVO Controller Error$"), timeout=2.0,
                     what="a second box")
        self.screenshot("server-lost-box-closed")

        # A new server on the same ports; "Connect to" works without a Disconnect first.
        self.viewer.close()
        self.viewer = None
        self.start(SERVER, "--port=%d" % self.port)
        wait_for(self.server_accepting, timeout=DEADLINE, what="the new server's ports")
        # The new server's screen may come up over the controller and take the keys; the menu
        # is asked again until the box is there.
        def ask_to_connect():
            focus(self.main)
            key("F10", "Right", "Down", "Return")  # Server > Connect to
            try:
                return wait_until(lambda: windows_named(
                    "^Qor TAVO Controller connect with\\.\\.\\.$"), 3.0, "the connect box")[0]
            except WaitTimeout:
                return None
        ask = wait_for(ask_to_connect, timeout=DEADLINE, what="the connect box")
        self.screenshot("connect-again")
        press_until_gone(ask, ["Return"], "the connect box to close")  # lastconnect is given
        wait_for(lambda: self.window_title(self.main) == "Qor TAVO Controller", timeout=DEADLINE,
                 what="the title without \"not connected\"")
        self.assertEqual(windows_named("^Qor TAVO Controller Error$"), [])
        self.viewer = Controller(self.port, session_id=434343)
        self.press("CD_1m")
        self.wait_for_preview(lambda rgb: share(rgb, is_white) > 0.02,
                              "the countdown started from the reconnected controller")
        self.screenshot("reconnected")


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    CONTROLLER = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        ARTEFACTS = os.path.abspath(sys.argv.pop(1))
    else:
        ARTEFACTS = tempfile.mkdtemp(prefix="qortavo-subwin-shots-")
    os.makedirs(ARTEFACTS, exist_ok=True)
    print("screenshots in", ARTEFACTS, file=sys.stderr)
    unittest.main()
