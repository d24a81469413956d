#!/usr/bin/env python3
"""The controller as an operator uses it: a real windowed `server` and a real `controller
--connect=127.0.0.1` on one virtual X screen of 1920 x 1080. The controller's buttons are
clicked by their geometry and its menu is worked with the keyboard; the server's screen and
the controller's preview picture are checked in screenshots.

Usage: controller_e2e.py SERVER_BINARY CONTROLLER_BINARY ARTIFACT_DIR
Run under `xvfb-run -a -s "-screen 0 1920x1080x24 -r -noreset"`; the screenshots stay in ARTIFACT_DIR."""

import os
import shutil
import sys
import unittest

from controller_support import (CONTROLLER_TITLE, FRAME_HEIGHT, FRAME_WIDTH, PREVIEW,
                                SERVER_INFO_TITLE, ServerAndController, click_at, is_light,
                                visible_windows, window_geometry)
from e2e_support import press_key, wait_for_screenshot, wait_until, xdotool
from server_screen_e2e import menu_bar_height, startup_picture_problems

SERVER = None
CONTROLLER = None
ARTIFACTS = None

# Generous: two cores are shared with builds and other tests.
START_DEADLINE = 60.0
STEP_DEADLINE = 30.0

# Rows of the frame: the clock's label sits in the upper band, the clock's and the
# countdown's digits in the centre band (their lower part is hidden behind the controller).
LABEL_BAND = (40, 360)
DIGIT_BAND = (380, None)  # down to the controller's top edge
# The same bands in the preview picture (276 rows for the frame's 1080).
PREVIEW_LABEL_BAND = (4, 92)
PREVIEW_DIGIT_BAND = (97, 180)
# The start-up picture darkens the frame's rows 10 to 359; below them it is the logo itself.
STARTUP_BOX_ROWS = (20, 350)
BELOW_STARTUP_BOX = 370


def is_white(rgb):
    return min(rgb) >= 190


def is_dark(rgb, limit):
    return max(rgb) <= limit


def white_span(pic, left, top, right, bottom, step=2):
    """(count, leftmost x, rightmost x) of the white pixels sampled in the screen rectangle
    [left, right) x [top, bottom)."""
    count, first, last = 0, None, None
    for y in range(top, bottom, step):
        for x in range(left, right, step):
            if is_white(pic.rgb(x, y)):
                count += 1
                first = x if first is None else min(first, x)
                last = x if last is None else max(last, x)
    return count, first, last


def centred_text_problems(name, span, centre, tolerance, minimum):
    count, first, last = span
    if count < minimum:
        return ["%s: only %d white pixels" % (name, count)]
    middle = (first + last) / 2
    if abs(middle - centre) > tolerance:
        return ["%s: white pixels from x %d to %d, not centred on %d" % (name, first, last,
                                                                         centre)]
    return []


class Layout:
    """Where the server's frame and the controller's preview lie in a screenshot. The
    controller stands in the bottom left corner, over the server's window: the frame is
    checked only in the rows above it."""

    def __init__(self, frame_top, controller):
        self.frame_top = frame_top
        self.controller = controller
        self.visible_rows = controller.y - frame_top
        self.preview_x, self.preview_y = controller.preview_origin()

    # The server's frame, in frame coordinates.
    def frame_rgb(self, pic, x, y):
        return pic.rgb(x, self.frame_top + y)

    def frame_span(self, pic, band, step=2):
        top, bottom = band
        bottom = self.visible_rows if bottom is None else min(bottom, self.visible_rows)
        return white_span(pic, 0, self.frame_top + top, FRAME_WIDTH, self.frame_top + bottom,
                          step)

    def frame_rows(self, pic, band):
        """The raw pixels of a band of frame rows, as far as they can be seen."""
        top = self.frame_top + band[0]
        bottom = self.frame_top + (self.visible_rows if band[1] is None
                                   else min(band[1], self.visible_rows))
        return pic.data[top * pic.width * 3:bottom * pic.width * 3]

    def frame_points(self, first_row, step):
        return [(x, y) for y in range(first_row, self.visible_rows, step)
                for x in range(step // 2, FRAME_WIDTH, step)]

    # The controller's preview picture, in preview coordinates.
    def preview_rgb(self, pic, x, y):
        return pic.rgb(self.preview_x + x, self.preview_y + y)

    def preview_span(self, pic, band):
        return white_span(pic, self.preview_x + 2, self.preview_y + band[0],
                          self.preview_x + PREVIEW[2] - 2, self.preview_y + band[1], 1)

    def preview_points(self, step):
        return [(x, y) for y in range(3, PREVIEW[3] - 3, step)
                for x in range(3, PREVIEW[2] - 3, step)]

    def preview_points_over_visible_frame(self, step):
        """Preview points whose frame position lies in the rows of the frame that can be seen,
        with that frame position."""
        points = []
        for x, y in self.preview_points(step):
            fx, fy = x * FRAME_WIDTH // PREVIEW[2], y * FRAME_HEIGHT // PREVIEW[3]
            if fy < self.visible_rows:
                points.append(((x, y), (fx, fy)))
        return points


# --- What each picture must look like --------------------------------------------------------

def dark_corners_problems(name, rgb_at, points, limit):
    bright = [(p, rgb_at(*p)) for p in points if not is_dark(rgb_at(*p), limit)]
    return ["%s: not black at %r: %r" % (name, p, rgb) for p, rgb in bright[:3]]


def countdown_problems(layout, pic):
    """A countdown in white: digits centred in the centre band, nothing above them."""
    problems = centred_text_problems("screen digits", layout.frame_span(pic, DIGIT_BAND),
                                     FRAME_WIDTH // 2, 40, 500)
    label = layout.frame_span(pic, LABEL_BAND, step=4)
    if label[0]:
        problems.append("screen: %d white pixels above the digits (a clock label?)" % label[0])
    problems += dark_corners_problems("screen", lambda x, y: layout.frame_rgb(pic, x, y),
                                      [(40, 40), (1880, 40), (40, 400), (1880, 400)], 12)
    problems += centred_text_problems("preview digits",
                                      layout.preview_span(pic, PREVIEW_DIGIT_BAND),
                                      PREVIEW[2] // 2, 15, 60)
    label = layout.preview_span(pic, PREVIEW_LABEL_BAND)
    if label[0]:
        problems.append("preview: %d white pixels above the digits" % label[0])
    problems += dark_corners_problems("preview", lambda x, y: layout.preview_rgb(pic, x, y),
                                      [(6, 6), (483, 6), (6, 269), (483, 269)], 30)
    return problems


def clock_problems(layout, pic):
    """The clock in white on black: its label centred in the upper band and its digits in the
    centre band."""
    problems = dark_corners_problems("screen", lambda x, y: layout.frame_rgb(pic, x, y),
                                     [(40, 40), (1880, 40), (40, 400), (1880, 400)], 12)
    problems += dark_corners_problems("preview", lambda x, y: layout.preview_rgb(pic, x, y),
                                      [(6, 6), (483, 6), (6, 269), (483, 269)], 30)
    problems += centred_text_problems("screen label", layout.frame_span(pic, LABEL_BAND),
                                      FRAME_WIDTH // 2, 40, 200)
    problems += centred_text_problems("screen digits", layout.frame_span(pic, DIGIT_BAND),
                                      FRAME_WIDTH // 2, 40, 500)
    problems += centred_text_problems("preview label",
                                      layout.preview_span(pic, PREVIEW_LABEL_BAND),
                                      PREVIEW[2] // 2, 15, 20)
    problems += centred_text_problems("preview digits",
                                      layout.preview_span(pic, PREVIEW_DIGIT_BAND),
                                      PREVIEW[2] // 2, 15, 60)
    return problems


def ticking(problems_of):
    """`problems_of`, and besides it the digits on the screen must change from one
    screenshot to the next: a clock or countdown that runs, not a date or a paused count."""
    last = [None]

    def problems(layout, pic):
        found = problems_of(layout, pic)
        if found:
            last[0] = None
            return found
        digits, before = layout.frame_rows(pic, DIGIT_BAND), last[0]
        last[0] = digits
        if before is None:
            return ["the digits have been seen once; waiting for them to change"]
        if before == digits:
            return ["the digits did not change since the last screenshot"]
        return []

    return problems


def blue_dominated(rgbs):
    """The share of colours that are dark blue, as the start-up picture's sky is."""
    blue = sum(1 for r, g, b in rgbs if b >= r + 8 and b >= g and max(r, g, b) <= 170)
    return blue / len(rgbs)


def logo_problems(layout, pic, startup):
    """The logo picture: below the start-up box the same pixels as the start-up picture shown
    at start, in the box's rows no longer darkened; the preview shows the same picture."""
    points = layout.frame_points(BELOW_STARTUP_BOX, 16)
    differing = [(x, y) for x, y in points
                 if max(abs(a - b) for a, b in zip(layout.frame_rgb(pic, x, y),
                                                   layout.frame_rgb(startup, x, y))) > 12]
    if len(differing) > len(points) // 50:
        x, y = differing[0]
        return ["screen: %d of %d pixels below the start-up box differ from the start-up "
                "picture, e.g. at (%d,%d) %r instead of %r"
                % (len(differing), len(points), x, y, layout.frame_rgb(pic, x, y),
                   layout.frame_rgb(startup, x, y))]
    share = blue_dominated([layout.frame_rgb(pic, x, y) for x, y in points])
    if share < 0.6:
        return ["screen: only %.0f%% of the logo's pixels are dark blue" % (100 * share)]
    edge = [(x, y) for y in range(*STARTUP_BOX_ROWS, 10) for x in (20, FRAME_WIDTH - 20)]
    now = sum(sum(layout.frame_rgb(pic, x, y)) for x, y in edge)
    before = sum(sum(layout.frame_rgb(startup, x, y)) for x, y in edge)
    if now < 1.5 * before:
        return ["screen: the start-up box's rows are still dark (brightness %d, %d before)"
                % (now, before)]

    pairs = layout.preview_points_over_visible_frame(6)
    far = [(p, f) for p, f in pairs
           if max(abs(a - b) for a, b in zip(layout.preview_rgb(pic, *p),
                                             layout.frame_rgb(pic, *f))) > 40]
    if len(far) > len(pairs) // 10:
        (px, py), (fx, fy) = far[0]
        return ["preview: %d of %d pixels differ from the server's frame, e.g. at (%d,%d) %r "
                "where the frame shows %r" % (len(far), len(pairs), px, py,
                                             layout.preview_rgb(pic, px, py),
                                             layout.frame_rgb(pic, fx, fy))]
    share = blue_dominated([layout.preview_rgb(pic, *p) for p, _ in pairs])
    if share < 0.6:
        return ["preview: only %.0f%% of the logo's pixels are dark blue" % (100 * share)]
    return []


def black_problems(layout, pic):
    problems = dark_corners_problems("screen", lambda x, y: layout.frame_rgb(pic, x, y),
                                     layout.frame_points(0, 24), 12)
    problems += dark_corners_problems("preview", lambda x, y: layout.preview_rgb(pic, x, y),
                                      layout.preview_points(6), 30)
    return problems


def text_lines(pic, left, top, right, bottom):
    """Lines of dark text in a light screen rectangle: runs of rows through the letters' bodies
    (rows with several dark pixels), apart by at least three rows. Accents, descenders and
    underscores alone hold too few dark pixels to count as a row of text."""
    lines, last_text_row = 0, None
    for y in range(top, bottom):
        dark = sum(1 for x in range(left, right) if max(pic.rgb(x, y)) <= 110)
        if dark < 8:
            continue
        if last_text_row is None or y - last_text_row > 3:
            lines += 1
        last_text_row = y
    return lines


# --- The test ------------------------------------------------------------------------------

class ControllerClicksTest(unittest.TestCase):
    def setUp(self):
        self.artifacts = ARTIFACTS
        self.shot_number = 0
        self.pair = ServerAndController(SERVER, CONTROLLER, self.artifacts)

    def tearDown(self):
        self.pair.stop()

    def assert_running(self):
        problem = self.pair.problem()
        if problem:
            self.fail(problem)

    def next_shot(self, what):
        self.shot_number += 1
        return os.path.join(self.artifacts, "%02d-%s.png" % (self.shot_number, what))

    def wait_for_picture(self, what, problems_of, deadline=STEP_DEADLINE, steady=False):
        """Takes screenshots until `problems_of` finds nothing wrong (and, when `steady`, the
        screen did not change since the one before); returns that screenshot, which is kept
        under a numbered name."""
        return wait_for_screenshot(self.next_shot(what), problems_of, deadline, what, steady,
                                   self.assert_running)

    def controller_hidden(self, pic):
        """Empty when the controller's window can be seen; otherwise raises it for the next
        screenshot and says so."""
        if self.controller.visible_in(pic):
            return []
        xdotool("windowraise", str(self.controller.window))
        return ["the controller's window is hidden; raised it"]

    def click(self, gadget):
        x, y = self.controller.gadget_centre(gadget)
        # The pointer is parked over the server's frame below the rows that are checked, where
        # no gadget's tooltip can come up.
        self.assertTrue(click_at(x, y, park=(FRAME_WIDTH - 10, self.controller.y + 400)),
                        "could not click %s at (%d, %d)" % (gadget, x, y))

    def expect(self, what, problems_of):
        return self.wait_for_picture(
            what, lambda pic: self.controller_hidden(pic) or problems_of(self.layout, pic))

    def open_server_info_box(self):
        """Menu Server, item Machine Infos, by the keyboard: F10 opens the first menu, Right
        the second; its fifth enabled item is Machine Infos (Connect to, Disconnect, Media
        Upload, KILL, Machine Infos)."""
        def popups():
            return {w: window_geometry(w) for w in visible_windows("controller")}

        self.assertTrue(press_key(self.controller.window, "F10"), "could not type F10")
        first = wait_until(lambda: self.assert_running() or popups(), STEP_DEADLINE,
                           "the first menu to open")
        self.assertEqual(xdotool("key", "Right").returncode, 0)
        wait_until(lambda: self.assert_running() or any(
            g is not None and g[0] > max(f[0] for f in first.values() if f)
            for g in popups().values()), STEP_DEADLINE, "the Server menu to open")
        self.assertEqual(xdotool("key", "Down", "Down", "Down", "Down", "Down",
                                 "Return").returncode, 0)

        def box():
            self.assert_running()
            boxes = visible_windows(SERVER_INFO_TITLE)
            return boxes[0] if len(boxes) == 1 else None

        return wait_until(box, STEP_DEADLINE, "the box \"%s\"" % SERVER_INFO_TITLE)

    def test_buttons_change_the_server_screen_and_the_preview_and_the_menu_shows_server_info(
            self):
        # The server alone first, with its start-up picture steady.
        self.pair.start_server(START_DEADLINE)
        frame_top = [0]

        def startup_shown(pic):
            frame_top[0] = menu_bar_height(pic)
            if not 10 <= frame_top[0] <= 80:
                return ["no menu bar at the top of the server's window"]
            return startup_picture_problems(pic, frame_top[0])

        self.wait_for_picture("server-start", startup_shown, START_DEADLINE, steady=True)

        # The controller in the bottom left corner, over the server's full-screen window.
        window = self.pair.start_controller(START_DEADLINE)
        geometry = window_geometry(window)
        self.assertIsNotNone(geometry)
        screen_height = self.screen_height()
        self.controller = self.pair.place_controller(window, 0, screen_height - geometry[3],
                                                     START_DEADLINE)
        self.assertTrue(10 <= self.controller.menu_bar <= 60,
                        "menu bar of %d rows" % self.controller.menu_bar)
        self.layout = Layout(frame_top[0], self.controller)
        self.assertGreater(self.layout.visible_rows, DIGIT_BAND[0] + 150)

        # The start-up picture as it is seen beside the controller: the reference for the logo.
        startup = self.expect("startup", lambda layout, pic: startup_picture_problems(
            pic, layout.frame_top))

        self.click("CD_5m")
        self.expect("countdown-5m", ticking(countdown_problems))

        self.click("View_Clock")
        self.expect("clock", ticking(clock_problems))

        self.click("Default_Logo")
        self.expect("default-logo", lambda layout, pic: logo_problems(layout, pic, startup))

        box = self.open_server_info_box()
        box_geometry = wait_until(lambda: window_geometry(box), STEP_DEADLINE,
                                  "the box's geometry")
        self.check_server_info_box(box_geometry)
        self.assertTrue(press_key(box, "Return"), "could not type Return into the box")
        wait_until(lambda: self.assert_running() or not visible_windows(SERVER_INFO_TITLE),
                   STEP_DEADLINE, "the box to close")

        # The main window goes on working after the box.
        self.click("CD_STOP")
        self.expect("stop-black", black_problems)

        self.assertEqual(visible_windows(CONTROLLER_TITLE), [self.controller.window])

    def screen_height(self):
        result = xdotool("getdisplaygeometry")
        self.assertEqual(result.returncode, 0, result.stderr)
        width, height = (int(v) for v in result.stdout.split())
        self.assertEqual((width, height), (FRAME_WIDTH, FRAME_HEIGHT))
        return height

    def check_server_info_box(self, geometry):
        """The box stands over the controller, light with four lines of dark text (the
        heading, version, build and machine lines) above its OK button."""
        x, y, width, height = geometry

        def box_problems(pic):
            points = [(px, py) for py in range(y + 2, y + height - 2, 4)
                      for px in range(x + 2, x + width - 2, 4)]
            light = sum(1 for p in points if is_light(pic.rgb(*p))) / len(points)
            if light < 0.7:
                return ["the box's area is not light (%.0f%% light pixels)" % (100 * light)]
            lines = text_lines(pic, x + 2, y + 2, x + width - 2, y + height - 45)
            if lines != 4:
                return ["%d lines of text above the box's button, not 4" % lines]
            return []

        self.wait_for_picture("server-info-box", box_problems)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    CONTROLLER = os.path.abspath(sys.argv[2])
    ARTIFACTS = os.path.abspath(sys.argv[3])
    shutil.rmtree(ARTIFACTS, ignore_errors=True)
    os.makedirs(ARTIFACTS)
    unittest.main(argv=sys.argv[:1], verbosity=2)
