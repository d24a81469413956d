#!/usr/bin/env python3
"""The web page's rooms view, relayed by a server's own broker link, against a real
Mosquitto broker started here: ten headless servers as rooms in two groups, one of them (with
keys and a web front) the relay. Its API lists the ten rooms with their states and pictures,
sends a command to a group that changes exactly that group's rooms, stamps it, refuses bad
commands without publishing anything and refuses a view-only session; then a real headless
Chromium opens the page's Rooms view, picks a group and starts "5 min" there. Screenshots of
the view at phone and desktop sizes are kept.

Usage: rooms_web_test.py SERVER_BINARY [ARTIFACT_DIR] (without one, the screenshots are made
and thrown away)"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import wait_until  # noqa: E402
from rooms_broker_test import (DEADLINE, PASSWORDS, Broker, Operator, Room, black,  # noqa: E402
                               close_run, preview_rgb, report, state_of, wait_pictures)
from web_support import WebServer, picture_of  # noqa: E402

ACCESS_KEY = "front of house"
VIEW_KEY = "just looking"
COMMAND_TOPICS = ("qortavo/rooms/+/command", "qortavo/groups/+/command", "qortavo/all/command")


class Relay:
    """The room that relays: a headless server with a web front, keys, and the broker user
    that may read every room and publish commands."""

    def __init__(self, binary, broker, name, groups):
        self.name = name
        self.web = WebServer(binary, key=ACCESS_KEY, settings={
            "mqtthost": "127.0.0.1", "mqttport": str(broker.port), "mqttuser": "desk",
            "mqttpassword": PASSWORDS["desk"], "room": name, "groups": ",".join(groups),
            "accesskey": ACCESS_KEY, "viewkey": VIEW_KEY})
        self.port = self.web.port
        self.web_port = self.web.web_port
        self.home = self.web.home
        self.proc = self.web.proc

    def output(self):
        return self.web.output() if self.web else ""

    def stop(self):
        if self.web:
            self.web.stop()
            self.web = None
            self.home = None

    def stop_cleanly(self):
        """Ends the server the normal way and fails unless it ended with 0 (a sanitized
        build that found a memory error or a leak ends otherwise)."""
        self.web.proc.send_signal(signal.SIGTERM)
        code = self.web.proc.wait(timeout=DEADLINE)
        output = self.output()
        self.stop()
        assert code == 0, "%s ended with %r:\n%s" % (self.name, code, output[-3000:])

    def rooms(self):
        status, _, body = self.web.request("GET", "/api/rooms")
        assert status == 200, (status, body)
        return json.loads(body)

    def send(self, body, headers=None):
        status, _, answer = self.web.request("POST", "/api/rooms/command", body, headers=headers)
        return status, json.loads(answer) if answer else None


def listed(relay, names):
    """The relay's list once it holds every named room online with a picture; else None."""
    answer = relay.rooms()
    by_name = {r["room"]: r for r in answer["rooms"]}
    if answer["broker"] != "connected":
        return None
    if not all(n in by_name and by_name[n].get("online") and by_name[n]["previewVersion"] > 0
               for n in names):
        return None
    return answer


def command_messages(watcher, since):
    return [(t, json.loads(p)) for t, p, _, _ in watcher.messages[since:]
            if t.endswith("/command")]


def api_part(relay, rooms, watcher, operator, server_binary):
    names = [r.name for r in rooms]
    east = [r for r in rooms if r.groups == ["east"]]
    west = [r for r in rooms if r.groups == ["west"]]

    # Nobody without a session sees the rooms.
    anonymous = WebServer.__new__(WebServer)
    anonymous.__dict__.update(relay.web.__dict__, cookie=None)
    assert anonymous.request("GET", "/api/rooms")[0] == 401

    answer = wait_until(lambda: listed(relay, names), DEADLINE, "the relay to list ten rooms")
    assert sorted(r["room"] for r in answer["rooms"]) == sorted(names), answer
    assert answer["groups"] == ["east", "west"], answer["groups"]
    for r in answer["rooms"]:
        room = next(x for x in rooms if x.name == r["room"])
        assert r["groups"] == room.groups and r["ports"]["command"] == room.port, r
        assert r["mode"] and "countdown" in r, r

    # Each room's picture, by its number; the same number may be kept by the browser.
    first = answer["rooms"][1]
    path = "/api/rooms/%s/preview.jpg" % urllib.parse.quote(first["room"])
    status, headers, jpeg = relay.web.request("GET", "%s?v=%d" % (path, first["previewVersion"]))
    assert status == 200 and jpeg[:2] == b"\xff\xd8", (status, jpeg[:40])
    assert headers["Content-Type"] == "image/jpeg" and "max-age" in headers["Cache-Control"]
    status, headers, _ = relay.web.request("GET", path + "?v=1")
    assert status in (200, 404) and "max-age" not in headers.get("Cache-Control", ""), headers
    assert relay.web.request("GET", "/api/rooms/nobody/preview.jpg")[0] == 404

    # Everybody black, then a countdown for the west group only.
    status, sent = relay.send({"all": True, "command": {"action": "picture", "name": "black"}})
    assert (status, sent) == (200, {"sent": 1}), (status, sent)
    wait_pictures(watcher, rooms, black, "ten black pictures")
    since = len(watcher.messages)
    before = time.time() * 1000
    status, sent = relay.send({"groups": ["west"], "command": {"action": "countdown",
                                                               "minutes": 5}})
    assert (status, sent) == (200, {"sent": 1}), (status, sent)
    wait_pictures(watcher, west, lambda rgb: bool(rgb) and not black(rgb),
                  "the west rooms' countdowns")
    operator.barrier(rooms)
    for r in rooms:
        state = state_of(watcher, r.name)
        if r in west:
            assert state["mode"] == "countdown" and 285 <= state["countdown"]["remaining"] <= 300, \
                (r.name, state)
        else:
            assert state["mode"] == "picture", (r.name, state)
    assert all(black(preview_rgb(watcher, r.name)) for r in east)
    # One message on the group's topic, stamped by the relay when it was sent.
    relayed = [m for m in command_messages(watcher, since) if m[1].get("action") == "countdown"]
    assert [t for t, _ in relayed] == ["qortavo/groups/west/command"], relayed
    assert before - 1000 <= relayed[0][1]["startAt"] <= time.time() * 1000 + 1000, relayed
    # The relayed list follows the rooms' states.
    wait_until(lambda: all(r["mode"] == "countdown" for r in relay.rooms()["rooms"]
                           if r["room"] in {w.name for w in west}), DEADLINE,
               "the relay's list to show the west countdowns")

    # Bad requests: an error each, nothing on the broker, nothing changes.
    since = len(watcher.messages)
    bad = [({"groups": ["east"], "command": {"action": "countdown", "minutes": "five"}}, 400),
           ({"rooms": ["room 1"], "command": {"action": "dance"}}, 400),
           ({"rooms": [], "command": {"action": "clock", "kind": 0}}, 400),
           ({"rooms": ["room/1"], "command": {"action": "clock", "kind": 0}}, 400),
           ("not json", 400)]
    for body, expected in bad:
        status, answer = relay.send(body)
        assert status == expected and answer["error"], (body, status, answer)
    assert relay.send({"all": True, "command": {"action": "clock", "kind": 0}},
                      headers={"X-Requested-With": None})[0] == 403
    assert relay.send({"all": True, "command": {"action": "clock", "kind": 0}},
                      headers={"Origin": "http://elsewhere.example"})[0] == 403
    # A view-only login may look at the rooms but not send to them.
    viewer = WebServer.__new__(WebServer)
    viewer.__dict__.update(relay.web.__dict__, cookie=None)
    assert viewer.login(VIEW_KEY)[0] == 200
    assert viewer.request("GET", "/api/rooms")[0] == 200
    status, _, answer = viewer.request("POST", "/api/rooms/command",
                                       {"all": True, "command": {"action": "clock", "kind": 0}})
    assert status == 403, (status, answer)
    operator.barrier(rooms)
    marker = "m%d" % operator.count
    published = command_messages(watcher, since)
    assert [p.get("id") for _, p in published] == [marker], published
    for r in rooms:
        assert state_of(watcher, r.name)["mode"] == ("countdown" if r in west else "picture")

    # A server without a broker link has no rooms to show.
    plain = WebServer(server_binary)
    try:
        status, _, body = plain.request("GET", "/api/rooms")
        assert status == 404 and "broker" in json.loads(body)["error"], (status, body)
    finally:
        plain.stop()

    # Every room black again for the page's part, its countdown ended first (a running one
    # would take the screen back).
    for command in ({"action": "countdown/stop"}, {"action": "picture", "name": "black"}):
        status, sent = relay.send({"all": True, "command": command})
        assert (status, sent) == (200, {"sent": 1}), (command, status, sent)
    watcher.wait_for(lambda w: all(state_of(w, n)["mode"] == "picture" for n in names), DEADLINE,
                     "ten black pictures in the states")
    wait_pictures(watcher, rooms, black, "ten black pictures")
    print("rooms API: list, pictures, group command, refusals passed")


def alert_of(browser):
    try:
        return browser.switch_to.alert
    except Exception:  # no alert open yet
        return None


def browser_part(relay, rooms, watcher, operator, artifacts):
    # Selenium only where the page is driven.
    from selenium.webdriver.common.by import By
    from web_browser_test import start_browser

    east = [r for r in rooms if r.groups == ["east"]]
    scratch = tempfile.mkdtemp(prefix="qortavo-rooms-browser-")
    browser = start_browser(os.path.join(scratch, "profile"))
    try:
        browser.set_page_load_timeout(60)
        browser.get("http://127.0.0.1:%d/" % relay.web_port)
        wait_until(lambda: browser.execute_script(
            "const f = document.getElementById('login'); return !!f && !f.hidden;"),
            DEADLINE, "the login form")
        browser.find_element(By.ID, "key").send_keys(ACCESS_KEY + "\n")
        tab = browser.find_element(By.ID, "roomsTab")
        wait_until(tab.is_displayed, DEADLINE, "the Rooms tab")
        tab.click()

        def cards():
            return browser.execute_script(
                "return [...document.querySelectorAll('#roomsGrid .room')].map((c) => ({"
                "room: c.dataset.room, info: c.querySelector('.info').textContent,"
                "src: c.querySelector('img').getAttribute('src') || '',"
                "picture: c.querySelector('img').complete &&"
                " c.querySelector('img').naturalWidth > 0}));")

        wait_until(lambda: sorted(c["room"] for c in cards()) == sorted(r.name for r in rooms)
                   and all(c["picture"] and "picture" in c["info"] for c in cards()),
                   DEADLINE, "ten rooms with their pictures on the page")
        [group] = [b for b in browser.find_elements(By.CSS_SELECTOR, "#roomsPick button")
                   if b.text == "east"]
        group.click()
        picked = browser.execute_script(
            "return [...document.querySelectorAll('#roomsGrid .room')]"
            ".filter((c) => c.querySelector('input').checked).map((c) => c.dataset.room);")
        assert sorted(picked) == sorted(r.name for r in east), picked
        [five] = [b for b in browser.find_elements(By.CSS_SELECTOR, "#roomsMinutes button")
                  if b.text == "5 min"]
        since = len(watcher.messages)
        five.click()
        watcher.wait_for(lambda w: all(state_of(w, r.name)["mode"] == "countdown" for r in east),
                         DEADLINE, "the east rooms' countdowns")
        operator.barrier(rooms)
        for r in rooms:
            state = state_of(watcher, r.name)
            if r in east:
                assert state["countdown"]["state"] == "running" and \
                    285 <= state["countdown"]["remaining"] <= 300, (r.name, state)
            else:
                assert state["mode"] == "picture", (r.name, state)
        relayed = [t for t, p in command_messages(watcher, since) if p.get("action") == "countdown"]
        assert relayed == ["qortavo/groups/east/command"], relayed
        wait_pictures(watcher, east, lambda rgb: bool(rgb) and not black(rgb),
                      "the east rooms' countdown pictures")
        # The relay has the east rooms' countdown pictures, and the page shows them.
        def relay_pictures_counting():
            listing = {r["room"]: r for r in relay.rooms()["rooms"]}
            versions = {}
            for r in east:
                versions[r.name] = listing[r.name]["previewVersion"]
                status, _, jpeg = relay.web.request(
                    "GET", "/api/rooms/%s/preview.jpg" % urllib.parse.quote(r.name))
                if status != 200 or black(picture_of(jpeg)):
                    return None
            return versions
        versions = wait_until(relay_pictures_counting, DEADLINE,
                              "the relay to hold the east rooms' countdown pictures")

        def page_version(card):
            query = urllib.parse.urlparse(card["src"]).query
            return int(urllib.parse.parse_qs(query).get("v", ["0"])[0])
        wait_until(lambda: all(c["picture"] and page_version(c) >= versions[c["room"]]
                               for c in cards() if c["room"] in versions),
                   DEADLINE, "the page to show the east rooms' countdown pictures")
        # The page shows each east room's remaining time as m:ss, going on from 5:00.
        wait_until(lambda: all(bool(re.search(r"(?<!\d)4:5\d$", c["info"])) ==
                               (c["room"] in versions) for c in cards()),
                   DEADLINE, "the countdowns going on on the page")
        wait_until(lambda: "Sent" in browser.find_element(By.ID, "roomsMessage").text, DEADLINE,
                   "the page to say the command was sent")

        os.makedirs(artifacts, exist_ok=True)
        for name, width, height, mobile in (("rooms-view-desktop.png", 1280, 900, False),
                                            ("rooms-view-phone.png", 390, 844, True)):
            browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})
            browser.execute_script("window.scrollTo(0, 0);")
            wait_until(lambda: all(c["picture"] for c in cards()) and browser.execute_script(
                "return document.documentElement.clientWidth;") == width, DEADLINE,
                "the view at %dx%d" % (width, height))
            path = os.path.join(artifacts, name)
            browser.save_screenshot(path)
            size = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                                  capture_output=True, text=True).stdout.split()
            assert (int(size[0]), int(size[1])) == (width, height), size
        # On the phone the commands come below the rooms.
        browser.execute_script("document.getElementById('roomsCommands').scrollIntoView();")
        browser.save_screenshot(os.path.join(artifacts, "rooms-view-phone-commands.png"))
        # Text for the group while its countdowns run: the page asks, as the display's panel
        # does, and ends them first.
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        browser.find_element(By.ID, "roomsText").send_keys("Lunch")
        browser.find_element(By.ID, "roomsSendText").click()
        alert = wait_until(lambda: alert_of(browser), DEADLINE, "the question about the countdowns")
        assert "Kill Countdown?" in alert.text, alert.text
        alert.accept()
        watcher.wait_for(lambda w: all(state_of(w, r.name)["text"] == "Lunch" for r in east),
                         DEADLINE, "the east rooms' text")
        operator.barrier(rooms)
        for r in rooms:
            state = state_of(watcher, r.name)
            if r in east:
                assert state["countdown"]["state"] == "stopped", (r.name, state)
            else:
                assert state["mode"] == "picture" and state["text"] != "Lunch", (r.name, state)
        print("rooms view in the browser: ten rooms listed, a group counts down from 5:00")
    finally:
        browser.quit()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    server = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="qortavo-rooms-web-")
    artifacts = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else \
        os.path.join(workdir, "screenshots")
    broker = Broker(workdir)
    rooms = []
    watcher = None
    started = time.monotonic()
    try:
        watcher = broker.client("viewer", "web-watcher")
        watcher.subscribe("qortavo/rooms/+/state", "qortavo/rooms/+/result",
                          "qortavo/rooms/+/preview", *COMMAND_TOPICS)
        relay = Relay(server, broker, "room 0", ["east"])
        relay.groups = ["east"]
        rooms.append(relay)
        for i in range(1, 10):
            groups = ["east" if i < 5 else "west"]
            room = Room(server, broker, "room %d" % i, groups)
            room.groups = groups
            rooms.append(room)
        operator = Operator(broker, watcher)
        api_part(relay, rooms, watcher, operator, server)
        browser_part(relay, rooms, watcher, operator, artifacts)
        for r in rooms:
            assert r.proc.poll() is None, "%s ended:\n%s" % (r.name, r.output()[-2000:])
        for r in rooms:
            r.stop_cleanly()
        print("rooms web test passed in %.1f s" % (time.monotonic() - started))
    except BaseException:
        report(broker, rooms)
        raise
    finally:
        close_run(watcher, rooms, broker)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
