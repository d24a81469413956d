#!/usr/bin/env python3
"""The real controller against a real server that asks for a key, on one virtual X screen:
with the right key its buttons change the server; with a wrong key it asks in a masked box
and works with the typed key, which it then stores; with the view key it shows previews and
its action buttons are greyed. The server runs headless; a raw connection that proves the
access key itself looks at the server's state.

Usage: access_controller_e2e.py SERVER_BINARY CONTROLLER_BINARY ARTIFACT_DIR
Run under `xvfb-run -a -s "-screen 0 1920x1080x24 -r -noreset"`."""

import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from access_server_test import ACCESS_KEY, VIEW_KEY, Peer, proof  # noqa: E402
from controller_support import (CONTROLLER_TITLE, GADGETS, PREVIEW, click_at,  # noqa: E402
                                first_start_controller, window_geometry)
from e2e_support import (TempHome, WaitTimeout, config_value, find_window,  # noqa: E402
                         free_port_pair, screenshot, stop_process, visible_window_titles,
                         wait_until, xdotool)

SERVER = None
CONTROLLER = None
ARTIFACTS = None

START_DEADLINE = 60.0
STEP_DEADLINE = 30.0
KEY_BOX_TITLE = "Qor TAVO Controller access key"
GADGET_AREA_HEIGHT = 413
ACTION_BUTTONS = ("Send_Text", "Default_Logo", "Blank", "View_Clock", "CD_5m", "CD_STOP")


class AccessControllerTest(unittest.TestCase):
    def setUp(self):
        self.server_home = TempHome("qortavo-e2e-access-server-")
        self.controller_home = TempHome("qortavo-e2e-access-controller-")
        self.artifacts = os.path.join(ARTIFACTS, self.id().split(".")[-1])
        os.makedirs(self.artifacts, exist_ok=True)
        self.procs = []
        self.logs = []
        self.peers = []
        data = os.path.join(self.server_home.path, ".qor-tavo")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(data, "server.cfg"), "w") as f:
            f.write("[gerenal]\nfirststart = 0\naccesskey = %s\nviewkey = %s\n"
                    % (ACCESS_KEY, VIEW_KEY))
        self.port = None
        self.start_server()

    def tearDown(self):
        for p in self.peers:
            p.close()
        for proc in reversed(self.procs):
            stop_process(proc)
        for f in self.logs:
            f.close()
        self.server_home.remove()
        self.controller_home.remove()

    def start(self, name, args, home):
        out = open(os.path.join(self.artifacts, name + ".out"), "w")
        self.logs.append(out)
        env = home.env()
        if name == "server":
            env.pop("DISPLAY", None)
        proc = subprocess.Popen(args, env=env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def start_server(self):
        self.port = free_port_pair()
        self.server = self.start("server", [SERVER, "--headless", "--port=%d" % self.port],
                                 self.server_home)

        def accepting():
            self.assertIsNone(self.server.poll(), "the server ended")
            try:
                socket.create_connection(("127.0.0.1", self.port + 1), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(accepting, START_DEADLINE, "server ports")
        # Accepting is the kernel's work; answering needs the server's loop, which on a busy
        # machine may still be starting. The controller's first connect must not meet that.
        ready = Peer(self.port)
        challenge = ready.line(START_DEADLINE)
        self.assertEqual(ready.ask("246#2#" + proof(ACCESS_KEY, challenge[6:])), "246#3#1")
        ready.close()

    def operator(self):
        """A raw connection with full control, to look at the server's state."""
        p = Peer(self.port)
        self.peers.append(p)
        self.assertEqual(p.prove(ACCESS_KEY), "246#3#1")
        return p

    def start_controller(self, key):
        problem = first_start_controller(CONTROLLER, self.controller_home, START_DEADLINE)
        self.assertIsNone(problem, problem)
        if key is not None:
            with open(self.controller_home.data_file("config.cfg"), "a") as f:
                f.write("accesskey = %s\n" % key)
        self.controller = self.start(
            "controller", [CONTROLLER, "--connect=127.0.0.1", "--port=%d" % self.port],
            self.controller_home)

    def window(self, title):
        def shown():
            self.assertIsNone(self.controller.poll(), "the controller ended")
            return find_window(title)
        try:
            return wait_until(shown, START_DEADLINE, 'the window "%s"' % title)
        except WaitTimeout as timeout:
            screenshot(os.path.join(self.artifacts, "no-window.png"))
            raise WaitTimeout("%s; windows on the screen: %r"
                              % (timeout, visible_window_titles())) from None

    def main_window(self):
        window = self.window(CONTROLLER_TITLE)

        def placed():
            xdotool("windowmove", "--sync", str(window), "0", "0")
            geometry = window_geometry(window)
            return geometry if geometry and geometry[:2] == (0, 0) else None
        x, y, width, height = wait_until(placed, STEP_DEADLINE, "the controller at (0, 0)")
        return x, y + height - GADGET_AREA_HEIGHT  # the gadget area's top left corner

    def click(self, area, name):
        gx, gy, gw, gh = GADGETS[name]
        click_at(area[0] + gx + gw // 2, area[1] + gy + gh // 2)

    def dark_caption_pixels(self, area, names):
        """Per button: how many pixels of its inside are dark, as a sensitive caption is
        drawn (a greyed one is mid-grey)."""
        pic = screenshot(os.path.join(self.artifacts, "buttons.png"))
        self.assertIsNotNone(pic)
        counts = {}
        for name in names:
            gx, gy, gw, gh = GADGETS[name]
            counts[name] = sum(1 for y in range(area[1] + gy + 3, area[1] + gy + gh - 3)
                               for x in range(area[0] + gx + 3, area[0] + gx + gw - 3)
                               if max(pic.rgb(x, y)) < 90)
        return counts

    def countdown_running(self, operator):
        return operator.ask("4#0#10") == "4#0#1"

    def wait_countdown(self, operator, area, running):
        """Clicks the button that should get the countdown into `running` until the server
        says so (a click lost to a window that was still settling is repeated)."""
        name = "CD_5m" if running else "CD_STOP"

        def reached():
            if self.countdown_running(operator) == running:
                return True
            self.click(area, name)
            return False
        wait_until(reached, STEP_DEADLINE, "the countdown %s" % ("running" if running
                                                                  else "stopped"), interval=0.5)

    # ---- tests ----

    def test_right_key_buttons_change_the_server(self):
        self.start_controller(ACCESS_KEY)
        area = self.main_window()
        operator = self.operator()
        self.assertFalse(self.countdown_running(operator))
        self.wait_countdown(operator, area, True)
        self.wait_countdown(operator, area, False)
        self.assertIsNone(find_window(KEY_BOX_TITLE))
        # With full control the captions are drawn dark (the greyed check below means
        # something).
        for name, count in self.dark_caption_pixels(area, ACTION_BUTTONS).items():
            self.assertGreater(count, 0, name)

    def test_wrong_key_asks_and_works_with_the_typed_key(self):
        self.start_controller("an old key")
        box = self.window(KEY_BOX_TITLE)
        self.assertEqual(xdotool("windowfocus", "--sync", str(box)).returncode, 0)
        xdotool("type", "--delay", "20", ACCESS_KEY)
        xdotool("key", "Return")
        area = self.main_window()
        operator = self.operator()
        self.wait_countdown(operator, area, True)
        self.assertEqual(config_value(self.controller_home.data_file("config.cfg"),
                                      "accesskey"), ACCESS_KEY)
        self.assertEqual(os.stat(self.controller_home.data_file("config.cfg")).st_mode & 0o777,
                         0o600)

    def test_view_key_gets_previews_and_greyed_buttons(self):
        self.start_controller(VIEW_KEY)
        area = self.main_window()
        operator = self.operator()
        preview = (area[0] + PREVIEW[0], area[1] + PREVIEW[1], PREVIEW[2], PREVIEW[3])
        shot = os.path.join(self.artifacts, "screen.png")

        def dark_share():
            pic = screenshot(shot)
            self.assertIsNotNone(pic)
            points = [(x, y) for y in range(preview[1] + 4, preview[1] + preview[3] - 4, 8)
                      for x in range(preview[0] + 4, preview[0] + preview[2] - 4, 8)]
            return sum(1 for p in points if max(pic.rgb(*p)) < 40) / len(points), pic

        # The server changes its picture twice; the preview follows both times.
        operator.send("200#0#1")  # the logo, filling the frame
        wait_until(lambda: dark_share()[0] < 0.5, STEP_DEADLINE, "the logo in the preview",
                   interval=0.3)
        operator.send("4#0#1")  # the black picture
        wait_until(lambda: dark_share()[0] > 0.95, STEP_DEADLINE, "black in the preview",
                   interval=0.3)

        # The action buttons are drawn greyed: no dark caption left in them.
        for name, count in self.dark_caption_pixels(area, ACTION_BUTTONS).items():
            self.assertEqual(count, 0, name)
        # A click on a greyed button does nothing at the server.
        self.click(area, "CD_5m")
        for _ in range(3):
            self.assertFalse(self.countdown_running(operator))
        self.assertIsNone(self.controller.poll())


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    CONTROLLER = os.path.abspath(sys.argv.pop(1))
    ARTIFACTS = os.path.abspath(sys.argv.pop(1))
    shutil.rmtree(ARTIFACTS, ignore_errors=True)
    os.makedirs(ARTIFACTS)
    unittest.main()
