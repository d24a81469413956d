#!/usr/bin/env python3
"""The control page in a real headless Chromium against a headless server: an operator's
clicks, typing and a picture upload, each checked on the server's own picture; screenshots of
the page at phone and desktop sizes are kept. Usage:
web_browser_test.py SERVER_BINARY ARTIFACT_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import wait_until  # noqa: E402
from web_support import (DEADLINE, WebServer, is_red, is_white, share,  # noqa: E402
                         wait_for_picture)

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

SERVER = None
ARTIFACTS = None


def is_green(p):
    return p[1] > 150 and p[0] < 90 and p[2] < 90


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                 "--window-size=1280,900"):
        options.add_argument(flag)
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                      log_path=os.devnull)
    return webdriver.Chrome(service=service, options=options)


class BrowserCase(unittest.TestCase):
    """A headless server (with `settings`, logged in with `key`) and a browser beside it."""
    settings = None
    key = None

    def setUp(self):
        self.server = WebServer(SERVER, settings=self.settings, key=self.key)
        self.scratch = tempfile.mkdtemp(prefix="qortavo-browser-")
        self.browser = start_browser(os.path.join(self.scratch, "profile"))
        self.browser.set_page_load_timeout(60)

    def tearDown(self):
        self.browser.quit()
        self.server.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def button(self, text):
        for b in self.browser.find_elements(By.TAG_NAME, "button"):
            if b.text.strip() == text:
                return b
        raise AssertionError("no button %r" % text)

    def alert(self):
        try:
            return self.browser.switch_to.alert
        except Exception:  # no alert open yet
            return None

    def page_has_picture(self):
        return self.browser.execute_script(
            "const p = document.getElementById('picture');"
            "return p.src.startsWith('blob:') && p.complete && p.naturalWidth > 0;")

    def screenshot(self, name, width, height, mobile, ready=None):
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
        self.browser.execute_script("window.scrollTo(0, 0);")
        # The page lays itself out anew and shows a fresh picture before it is taken.
        wait_until(ready or self.page_has_picture, DEADLINE,
                   "the page at %dx%d" % (width, height))
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        self.browser.save_screenshot(path)
        size = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                              capture_output=True, text=True).stdout.split()
        self.assertEqual((int(size[0]), int(size[1])), (width, height))


class WebBrowserTest(BrowserCase):
    def test_operator_drives_the_display_from_the_page(self):
        s, b = self.server, self.browser
        b.get("http://127.0.0.1:%d/" % s.web_port)
        wait_until(self.page_has_picture, DEADLINE, "the live picture on the page")
        # Labels come from the controller's default texts.
        self.button("Default Logo")
        self.button("Clock & Date")

        self.button("5 min").click()
        state = wait_until(lambda: (lambda st: st if st["countdown"]["state"] == "running"
                                    else False)(s.state()), DEADLINE, "the countdown")
        self.assertTrue(290 <= state["countdown"]["remaining"] <= 300, state)
        wait_for_picture(s, lambda rgb: share(rgb, is_white) > 0.002, "the countdown digits")
        remaining = wait_until(lambda: b.find_element(By.ID, "remaining").text, DEADLINE,
                               "the remaining time on the page")
        self.assertRegex(remaining, r"^00:0[45]:\d\d$")

        text = b.find_element(By.ID, "text")
        text.send_keys("Hello from the web")
        b.execute_script(
            "const c = document.getElementById('colour'); c.value = '#ff0000';"
            "c.dispatchEvent(new Event('input'));")
        self.button("Send Text").click()
        # The countdown is running: the page asks, as the controller does, whether to end it.
        alert = wait_until(lambda: self.alert(), DEADLINE, "the question about the countdown")
        self.assertIn("Kill Countdown?", alert.text)
        alert.accept()
        wait_until(lambda: s.state()["text"] == "Hello from the web", DEADLINE, "the text")
        state = s.state()
        self.assertEqual((state["colour"], state["countdown"]["state"]), ("FF0000", "stopped"))
        wait_for_picture(s, lambda rgb: share(rgb, is_red) > 0.002, "the red text")

        png = os.path.join(self.scratch, "logo.png")
        subprocess.run(["convert", "-size", "640x360", "xc:#00c000", png], check=True)
        Select(b.find_element(By.ID, "slot")).select_by_value("logo")
        b.find_element(By.ID, "file").send_keys(png)
        self.button("Image upload!").click()
        wait_until(lambda: b.execute_script(
            "return document.getElementById('progress').value === 1 && "
            "document.getElementById('message').textContent === '';"), DEADLINE,
            "the upload to finish")
        self.button("Default Logo").click()
        wait_for_picture(s, lambda rgb: share(rgb, is_green) > 0.9, "the uploaded logo")
        self.assertTrue(os.path.exists(os.path.join(s.home, ".qor-tavo", "startup.jpg")))

        self.screenshot("web-page-desktop.png", 1280, 900, False)
        self.screenshot("web-page-phone.png", 390, 844, True)

        # The connection drops: the page says so.
        s.stop()
        wait_until(lambda: b.find_element(By.ID, "banner").is_displayed(), DEADLINE,
                   "the connection banner")

    def test_the_view_page_shows_only_the_live_picture(self):
        s, b = self.server, self.browser
        status, _ = s.command("text", {"text": "VIEW", "colour": "FF0000"})
        self.assertEqual(status, 200)
        b.get("http://127.0.0.1:%d/view" % s.web_port)
        wait_until(self.page_has_picture, DEADLINE, "the picture on the view page")
        self.assertEqual(b.find_elements(By.TAG_NAME, "button"), [])
        path = os.path.join(self.scratch, "view.png")

        def red_on_screen():
            b.save_screenshot(path)
            raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True,
                                 capture_output=True).stdout
            rgb = [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
            return share(rgb, is_red) > 0.002
        wait_until(red_on_screen, DEADLINE, "the red text on the view page")


class WebLoginBrowserTest(BrowserCase):
    """The page of a server with a key: it asks for the key once, then works as without."""
    settings = {"accesskey": "front of house"}
    key = "front of house"  # the test's own session, beside the browser's

    def login_form_shown(self):
        return self.browser.execute_script(
            "const f = document.getElementById('login'); return !!f && !f.hidden;")

    def login_message(self):
        return self.browser.execute_script(
            "const m = document.getElementById('loginMessage'); return m ? m.textContent : '';")

    def test_operator_logs_in_once_and_out_again(self):
        s, b = self.server, self.browser
        b.get("http://127.0.0.1:%d/" % s.web_port)
        wait_until(self.login_form_shown, DEADLINE, "the login form")
        self.assertFalse(b.find_element(By.ID, "banner").is_displayed())
        self.assertIn("This server asks for an access key:",
                      b.find_element(By.CSS_SELECTOR, "#login label").text)
        self.screenshot("web-login-desktop.png", 1280, 900, False, self.login_form_shown)
        self.screenshot("web-login-phone.png", 390, 844, True, self.login_form_shown)
        b.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        key = b.find_element(By.ID, "key")
        self.assertEqual(key.get_attribute("type"), "password")
        key.send_keys("front of housE\n")
        wait_until(lambda: self.login_message() == "The server refused the access key!",
                   DEADLINE, "the refusal")
        self.assertTrue(self.login_form_shown())
        b.find_element(By.ID, "key").send_keys("front of house\n")
        wait_until(self.page_has_picture, DEADLINE, "the live picture after the login")
        self.assertFalse(self.login_form_shown())
        # The session cookie is out of the page's scripts' reach.
        self.assertEqual(b.execute_script("return document.cookie;"), "")

        self.button("5 min").click()
        wait_until(lambda: s.state()["countdown"]["state"] == "running", DEADLINE,
                   "the countdown")
        wait_until(lambda: b.find_element(By.ID, "remaining").text, DEADLINE,
                   "the remaining time on the page")

        logout = b.find_element(By.ID, "logout")
        wait_until(logout.is_displayed, DEADLINE, "the logout button")
        self.screenshot("web-logged-in-phone.png", 390, 844, True)
        b.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        logout.click()
        wait_until(self.login_form_shown, DEADLINE, "the login form after the logout")
        self.assertEqual(b.execute_script(
            "return fetch('/api/state').then((r) => r.status);"), 401)
        self.assertEqual(s.state()["role"], "full")  # the test's own session lives on


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    ARTIFACTS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
