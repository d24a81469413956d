#!/usr/bin/env python3
"""The controller's rooms window against a real Mosquitto broker that this test starts on a
free loopback port, with two headless servers as rooms: the window, opened from the Server
menu with the keyboard, lists both rooms from their kept states; the room chosen in it is
connected to over TCP, and a button of the controller then changes that room and not the
other one (seen in the rooms' own web state).

Usage: rooms_controller_e2e.py SERVER_BINARY CONTROLLER_BINARY ARTIFACT_DIR
Run under `xvfb-run -a -s "-screen 0 1920x1080x24 -r -noreset"`."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from controller_support import (ControllerWindow, click_at, first_start_controller,  # noqa: E402
                                window_geometry)
from e2e_support import (TempHome, WaitTimeout, screenshot, stop_process,  # noqa: E402
                         visible_window_titles, wait_until, xdotool)
from rooms_broker_test import PASSWORDS, Broker, Room, all_online  # noqa: E402

SERVER = None
CONTROLLER = None
ARTIFACTS = None

DEADLINE = 30.0
MAIN_TITLE = "^Qor TAVO Controller( - not connected)?$"
CONNECT_BOX_TITLE = "^Qor TAVO Controller connect with\\.\\.\\.$"
ROOMS_TITLE = "^Qor TAVO Controller Rooms$"
# Inside the rooms window: the list's area, and the Connect button.
LIST = (10, 55, 740, 220)
CONNECT_BUTTON = (650, 282, 100, 28)


def windows(pattern):
    result = xdotool("search", "--onlyvisible", "--name", pattern)
    return [int(w) for w in result.stdout.split()]


def is_dark(rgb):
    return max(rgb) < 110


def text_rows(pic, left, top, width, height):
    """The bands of rows (top, bottom) inside the rectangle that hold dark (text) pixels."""
    bands = []
    start = None
    for y in range(top, top + height):
        dark = any(is_dark(pic.rgb(x, y)) for x in range(left + 4, left + width - 20, 2))
        if dark and start is None:
            start = y
        elif not dark and start is not None:
            bands.append((start, y))
            start = None
    if start is not None:
        bands.append((start, top + height))
    return bands


class RoomsWindowTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="qortavo-e2e-roomswin-")
        self.artifacts = os.path.join(ARTIFACTS, self.id().split(".")[-1])
        os.makedirs(self.artifacts, exist_ok=True)
        self.procs = []
        self.logs = []
        self.rooms = []
        self.watcher = None
        self.controller_home = TempHome("qortavo-e2e-roomswin-controller-")
        self.broker = Broker(self.workdir)

    def tearDown(self):
        for proc in reversed(self.procs):
            stop_process(proc)
        for f in self.logs:
            f.close()
        for room in self.rooms:
            room.stop()
        if self.watcher is not None:
            self.watcher.close()
        self.broker.stop()
        self.controller_home.remove()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def shot(self, name):
        return screenshot(os.path.join(self.artifacts, name + ".png"))

    def running(self):
        for proc in self.procs:
            if proc.poll() is not None:
                with open(os.path.join(self.artifacts, "controller.out"), errors="replace") as f:
                    raise AssertionError("the controller ended with %d:\n%s"
                                         % (proc.returncode, f.read()[-3000:]))

    def wait_window(self, pattern, what):
        try:
            return wait_until(lambda: self.running() or (windows(pattern) or [None])[0],
                              DEADLINE, what)
        except WaitTimeout as timeout:
            self.shot("missing-window")
            raise AssertionError("%s; visible windows: %r" % (timeout, visible_window_titles()))

    def start_controller(self):
        problem = first_start_controller(CONTROLLER, self.controller_home, DEADLINE)
        self.assertIsNone(problem, problem)
        # The controller reads the rooms from the broker as the user who may only read.
        with open(self.controller_home.data_file("config.cfg"), "a") as f:
            f.write("mqtthost = 127.0.0.1\nmqttport = %d\nmqttuser = viewer\n"
                    "mqttpassword = %s\n" % (self.broker.port, PASSWORDS["viewer"]))
        out = open(os.path.join(self.artifacts, "controller.out"), "w")
        self.logs.append(out)
        self.procs.append(subprocess.Popen([CONTROLLER], env=self.controller_home.env(),
                                           stdout=out, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL))
        # Started without a server to connect to, it asks for one; left empty, it asks no more.
        box = self.wait_window(CONNECT_BOX_TITLE, "the connect box")
        for _ in range(5):
            xdotool("windowfocus", "--sync", str(box))
            xdotool("key", "Escape")
            try:
                wait_until(lambda: box not in windows(CONNECT_BOX_TITLE), 3.0,
                           "the connect box to close")
                break
            except WaitTimeout:
                continue
        main = self.wait_window(MAIN_TITLE, "the controller's window")
        return main

    def open_rooms_window(self, main):
        """Server menu, item Rooms, by the keyboard: F10 opens the first menu, Right the
        second, whose last item is Rooms (Up from the top goes round to it)."""
        for _ in range(5):
            self.running()
            xdotool("windowfocus", "--sync", str(main))
            xdotool("key", "--delay", "60", "F10", "Right", "Up", "Return")
            try:
                return wait_until(lambda: (windows(ROOMS_TITLE) or [None])[0], 5.0,
                                  "the rooms window")
            except WaitTimeout:
                xdotool("key", "Escape", "Escape")
        self.shot("no-rooms-window")
        raise AssertionError("the rooms window did not open; visible windows: %r"
                             % visible_window_titles())

    def test_rooms_are_listed_and_the_chosen_one_is_connected_to(self):
        self.rooms = [Room(SERVER, self.broker, "hall-a", ["floor1"]),
                      Room(SERVER, self.broker, "hall-b", ["floor2"])]
        self.watcher = self.broker.client("viewer", "test-watcher")
        self.watcher.subscribe("qortavo/rooms/+/state")
        self.watcher.wait_for(lambda w: all_online(w, self.rooms), DEADLINE,
                              "both rooms online on the broker")

        main = self.start_controller()
        rooms_window = self.open_rooms_window(main)
        geometry = wait_until(lambda: window_geometry(rooms_window), DEADLINE,
                              "the rooms window's place")
        x, y = geometry[0], geometry[1]

        # Both rooms appear: the list holds two rows of dark text (its header is grey).
        def two_rows(pic):
            bands = text_rows(pic, x + LIST[0], y + LIST[1], LIST[2], LIST[3])
            return len(bands) == 2
        try:
            wait_until(lambda: self.running() or two_rows(self.shot("rooms-window")), DEADLINE,
                       "two rooms listed")
        except WaitTimeout:
            pic = self.shot("rooms-window")
            raise AssertionError("rows of text in the list: %r" % text_rows(
                pic, x + LIST[0], y + LIST[1], LIST[2], LIST[3]))

        # The second row (hall-b, the rooms being sorted by name) is chosen and connected to.
        first_row, second_row = [(top + bottom) // 2 for top, bottom in text_rows(
            self.shot("rooms-window"), x + LIST[0], y + LIST[1], LIST[2], LIST[3])]
        click_at(x + LIST[0] + 40, second_row)

        def hall_b_chosen(pic):
            # The chosen row is drawn in the selection's colour, the other one is not.
            return pic.rgb(x + LIST[0] + 250, second_row) != pic.rgb(x + LIST[0] + 250, first_row)
        wait_until(lambda: self.running() or hall_b_chosen(self.shot("room-chosen")), DEADLINE,
                   "hall-b's row chosen")
        bx, by, bw, bh = CONNECT_BUTTON
        click_at(x + bx + bw // 2, y + by + bh // 2)
        wait_until(lambda: self.running() or not windows(ROOMS_TITLE), DEADLINE,
                   "the rooms window to close")
        self.shot("connected")

        # The controller drives hall-b now: its 5-minute button starts hall-b's countdown.
        main_geometry = window_geometry(main)
        controller = ControllerWindow(main, *main_geometry)
        cx, cy = controller.gadget_centre("CD_5m")

        # The connect ran before the click is handled: the window waits for it.
        self.assertTrue(click_at(cx, cy), "could not click CD_5m")
        try:
            wait_until(lambda: self.running() or self.rooms[1].web_state()["countdown"]["state"]
                       == "running", DEADLINE, "hall-b's countdown started from the controller",
                       interval=0.2)
        finally:
            self.shot("countdown")
        self.assertNotEqual(self.rooms[0].web_state()["countdown"]["state"], "running",
                            "hall-a was not chosen and must not count down")

        # hall-a ends (its goodbye turns its kept state offline): opened again, the window
        # greys its row and shows hall-b's countdown.
        self.rooms[0].stop_cleanly()
        rooms_window = self.open_rooms_window(main)
        x, y = wait_until(lambda: window_geometry(rooms_window), DEADLINE,
                          "the rooms window's place")[:2]

        def one_dark_row(pic):
            return len(text_rows(pic, x + LIST[0], y + LIST[1], LIST[2], LIST[3])) == 1
        wait_until(lambda: self.running() or one_dark_row(self.shot("hall-a-offline")), DEADLINE,
                   "hall-a greyed as offline, hall-b listed")
        self.rooms[1].stop_cleanly()
        self.rooms = []


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    CONTROLLER = os.path.abspath(sys.argv.pop(1))
    ARTIFACTS = os.path.abspath(sys.argv.pop(1))
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main()
