#!/usr/bin/env python3
"""The display server's screen as a person sees it: the real `server` on a virtual X screen
of 1920 x 1080, driven with keys and checked by screenshots.

Usage: server_screen_e2e.py SERVER_BINARY ARTIFACT_DIR
Run under `xvfb-run -a -s "-screen 0 1920x1080x24 -r -noreset"`; the screenshots stay in ARTIFACT_DIR."""

import os
import shutil
import subprocess
import sys
import unittest

from e2e_support import (TempHome, config_value, find_window, free_port_pair, press_key,
                         stop_process, wait_for_screenshot, wait_until, xdotool)

SERVER = None
ARTIFACTS = None

TITLE = "Qor TAVO Server"
# Generous: two cores are shared with builds and other tests.
START_DEADLINE = 60.0
SWITCH_DEADLINE = 30.0
EXIT_DEADLINE = 30.0

# The start-up picture in frame coordinates: the darkened box (inclusive corners) and the
# tops of its three white text lines; each line is checked in a band of rows below its top.
BOX_LEFT, BOX_TOP, BOX_RIGHT, BOX_BOTTOM = 10, 10, 1909, 359
TEXT_LINES = (("\"Qor TAVO Server\"", 30), ("\"Version: ...\"", 130), ("\"IP: ...\"", 250))
LINE_BAND = 100
FRAME_CENTRE_X = 960


def is_light(rgb):
    return min(rgb) >= 200


def is_white(rgb):
    return min(rgb) >= 230


def menu_bar_height(pic):
    """Rows at the top of the screen that are light all the way across."""
    columns = range(200, pic.width, 100)  # right of the menu title
    rows = 0
    while rows < pic.height and all(is_light(pic.rgb(x, rows)) for x in columns):
        rows += 1
    return rows


def white_pixels_in_rows(pic, first, last):
    """(count, leftmost x, rightmost x) of the white pixels in rows first..last."""
    count, left, right = 0, pic.width, -1
    for y in range(first, last + 1):
        row = pic.data[y * pic.width * 3:(y + 1) * pic.width * 3]
        for x in range(pic.width):
            if row[3 * x] >= 230 and row[3 * x + 1] >= 230 and row[3 * x + 2] >= 230:
                count += 1
                left = min(left, x)
                right = max(right, x)
    return count, left, right


def startup_picture_problems(pic, top):
    """What is wrong with the start-up picture of a frame whose top row is screen row `top`;
    empty when it looks right."""
    problems = []
    # The box darkens the picture behind it, so each corner pixel of the box is darker than
    # its neighbours just outside the box, left or right and above or below.
    for x, y, dx, dy in ((BOX_LEFT, BOX_TOP, -1, -1), (BOX_RIGHT, BOX_TOP, 1, -1),
                         (BOX_LEFT, BOX_BOTTOM, -1, 1), (BOX_RIGHT, BOX_BOTTOM, 1, 1)):
        inside = pic.brightness(x, top + y)
        for ox, oy in ((x + dx, y), (x, y + dy)):
            outside = pic.brightness(ox, top + oy)
            if outside < 30 or inside > 0.75 * outside:
                problems.append("box corner (%d,%d) brightness %d, outside (%d,%d) %d"
                                % (x, y, inside, ox, oy, outside))
    for y in range(BOX_TOP, BOX_BOTTOM + 1, 25):
        for x in (BOX_LEFT + 3, BOX_RIGHT - 3):
            if max(pic.rgb(x, top + y)) > 90:
                problems.append("box not dark at (%d,%d): %r" % (x, y, pic.rgb(x, top + y)))
    if problems:
        return problems
    for name, line_top in TEXT_LINES:
        count, left, right = white_pixels_in_rows(pic, top + line_top,
                                                  top + line_top + LINE_BAND - 1)
        if count < 300:
            problems.append("line %s: only %d white pixels" % (name, count))
        elif abs((left + right) / 2 - FRAME_CENTRE_X) > 30:
            problems.append("line %s: white pixels from x %d to %d, not centred"
                            % (name, left, right))
        elif left < BOX_LEFT or right > BOX_RIGHT:
            problems.append("line %s: white pixels outside the box (x %d to %d)"
                            % (name, left, right))
    return problems


def frame_reaches_bottom_problems(pic):
    """The frame fills the screen down to its last row: nothing light shows below it (the
    window's own light background where a frame is too short)."""
    light = [x for x in range(0, pic.width, 40) if is_light(pic.rgb(x, pic.height - 1))]
    if light:
        return ["light pixels in the bottom row (x %d to %d): the frame ends above it"
                % (light[0], light[-1])]
    return []


def windowed_problems(pic):
    """The window with its light menu bar on top and the frame right below it."""
    bar = menu_bar_height(pic)
    if not 10 <= bar <= 80:
        return ["no menu bar at the top (%d light rows)" % bar]
    title_pixels = sum(1 for y in range(bar) for x in range(0, 150) if max(pic.rgb(x, y)) < 120)
    if title_pixels < 20:
        return ["no menu title at the left of the menu bar"]
    return frame_reaches_bottom_problems(pic) or startup_picture_problems(pic, bar)


def full_screen_problems(pic):
    """The frame at (0, 0) with no menu bar."""
    bar = menu_bar_height(pic)
    if bar != 0:
        return ["%d light rows at the top where the picture should start" % bar]
    return frame_reaches_bottom_problems(pic) or startup_picture_problems(pic, 0)


class ServerScreenTest(unittest.TestCase):
    def setUp(self):
        self.home = TempHome()
        self.server = None
        self.run_number = 0
        self.shot_number = 0
        self.starting = False
        self.artifacts = os.path.join(ARTIFACTS, self._testMethodName)
        os.makedirs(self.artifacts)

    def tearDown(self):
        if self.server is not None:
            stop_process(self.server)
            self.close_logs()
        self.home.remove()

    def start_server(self):
        self.run_number += 1
        log = os.path.join(self.artifacts, "server-run%d" % self.run_number)
        self.stdout = open(log + ".out", "w")
        self.stderr = open(log + ".err", "w")
        self.server = subprocess.Popen([SERVER, "--port=%d" % free_port_pair()],
                                       env=self.home.env(), stdout=self.stdout,
                                       stderr=self.stderr, stdin=subprocess.DEVNULL)
        self.starting = True

    def close_logs(self):
        self.stdout.close()
        self.stderr.close()

    def server_errors(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def assert_running(self):
        code = self.server.poll()
        if code is not None:
            self.fail("server ended with exit code %d; standard error:\n%s"
                      % (code, self.server_errors()))

    def wait_for_screen(self, what, problems_of):
        """Takes screenshots until two in a row show the same picture and `problems_of` finds
        nothing wrong with it, so that a passing moment during a switch does not count. The
        last screenshot is kept under a numbered name."""
        self.shot_number += 1
        name = "%02d-%s.png" % (self.shot_number, what.replace(" ", "-"))
        path = os.path.join(self.artifacts, name)
        deadline = START_DEADLINE if self.starting else SWITCH_DEADLINE
        self.starting = False
        wait_for_screenshot(path, problems_of, deadline, what, True, self.assert_running)

    def press(self, key):
        window = wait_until(lambda: self.assert_running() or find_window(TITLE),
                            SWITCH_DEADLINE, "the window \"%s\"" % TITLE)
        self.assertTrue(press_key(window, key), "could not type %s into window %d" % (key, window))

    def end_with_escape(self):
        self.press("Escape")
        try:
            code = self.server.wait(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail("server still running %.0f s after Escape" % EXIT_DEADLINE)
        self.assertEqual(code, 0,
                         "exit code after Escape; standard error:\n" + self.server_errors())
        self.close_logs()
        self.server = None

    def test_f8_switches_modes_and_the_last_mode_is_kept_for_the_next_start(self):
        self.start_server()
        self.wait_for_screen("windowed start", windowed_problems)

        self.press("F8")
        self.wait_for_screen("full screen", full_screen_problems)
        self.press("F8")
        self.wait_for_screen("windowed again", windowed_problems)
        self.press("F8")
        self.wait_for_screen("full screen again", full_screen_problems)

        self.end_with_escape()
        config = self.home.data_file("server.cfg")
        self.assertEqual(config_value(config, "screenmode"), "2")

        self.start_server()
        self.wait_for_screen("next start in full screen", full_screen_problems)
        self.end_with_escape()
        self.assertEqual(config_value(config, "screenmode"), "2")

    def test_held_f8_switches_once(self):
        self.start_server()
        self.wait_for_screen("windowed start", windowed_problems)
        window = wait_until(lambda: self.assert_running() or find_window(TITLE),
                            SWITCH_DEADLINE, "the window \"%s\"" % TITLE)
        self.assertEqual(xdotool("windowfocus", "--sync", str(window)).returncode, 0)
        self.assertEqual(xdotool("keydown", "F8").returncode, 0)
        try:
            self.wait_for_screen("full screen while F8 is down", full_screen_problems)
            # The keyboard repeats a held key's press; the repeats reach the new window.
            for _ in range(3):
                self.assertEqual(xdotool("keydown", "F8").returncode, 0)
        finally:
            xdotool("keyup", "F8")
        # Had a repeat switched again, this press would bring full screen back.
        self.press("F8")
        self.wait_for_screen("windowed after one more F8", windowed_problems)
        self.end_with_escape()

    def test_escape_in_the_window_ends_the_program_with_exit_code_0(self):
        self.start_server()
        self.wait_for_screen("windowed start", windowed_problems)
        self.end_with_escape()
        self.assertEqual(config_value(self.home.data_file("server.cfg"), "screenmode"), "1")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2])
    shutil.rmtree(ARTIFACTS, ignore_errors=True)
    os.makedirs(ARTIFACTS)
    unittest.main(argv=sys.argv[:1], verbosity=2)
