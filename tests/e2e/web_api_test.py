#!/usr/bin/env python3
"""End-to-end tests of the server's web front: a real `server --headless` on loopback, its
JSON API over plain HTTP and its live events over WebSocket, every effect checked on the
server's own picture. Usage: web_api_test.py SERVER_BINARY"""

import asyncio
import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import wait_until  # noqa: E402
from web_support import (DEADLINE, WebServer, is_black, is_red, is_white, jpeg_size,  # noqa: E402
                         picture_of, raw_websocket, share, wait_for_picture)

import websockets  # noqa: E402

SERVER = None


def mostly_black(rgb):
    return share(rgb, is_black) > 0.98


def some_white(rgb):
    return share(rgb, is_white) > 0.002 and share(rgb, is_red) < 0.001


def some_red(rgb):
    return share(rgb, is_red) > 0.002


async def pictures_from(ws, seconds):
    """The pictures (binary messages) an open events socket brings in the next seconds."""
    pictures = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            message = await asyncio.wait_for(ws.recv(), end - time.monotonic())
        except asyncio.TimeoutError:
            break
        if isinstance(message, bytes):
            pictures.append(message)
    return pictures


def watch_pictures(web_port, seconds):
    """The pictures a new events socket of the server brings in its first seconds."""
    async def run():
        url = "ws://127.0.0.1:%d/api/events" % web_port
        async with websockets.connect(url, max_size=None) as ws:
            return await pictures_from(ws, seconds)
    return asyncio.run(run())


def not_black(rgb):
    return share(rgb, is_black) < 0.9


class WebPortTest(unittest.TestCase):
    """The web port cannot be opened: the display and the command port run on without it."""

    def test_a_taken_web_port_is_reported_and_the_server_runs_on(self):
        import signal
        import subprocess
        import tempfile
        from e2e_support import free_port_pair
        home = tempfile.mkdtemp(prefix="qortavo-web-")
        port = free_port_pair(count=3)
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", port + 2))
        blocker.listen(1)
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)
        proc = subprocess.Popen([SERVER, "--headless", "--port=%d" % port], env=env, cwd=home,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        try:
            def ping():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
                        c.sendall(b"1\r\n")
                        return c.recv(100).startswith(b"1#PING")
                except OSError:
                    return False
            wait_until(ping, DEADLINE, "the command port")
            self.assertIsNone(proc.poll())
        finally:
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=10)
            blocker.close()
            subprocess.run(["rm", "-rf", home])
        self.assertIn(b"web front on port %d" % (port + 2), err)


class WebApiTest(unittest.TestCase):
    def setUp(self):
        self.server = WebServer(SERVER)

    def tearDown(self):
        self.server.stop()

    def ok(self, name, body=None):
        status, answer = self.server.command(name, body)
        self.assertEqual(status, 200, "%s %r: %r" % (name, body, answer))
        return answer

    def test_every_command_shows_on_the_picture_and_in_the_state(self):
        s = self.server
        state = self.ok("text", {"text": "WEB", "colour": "FF0000"})
        self.assertEqual((state["mode"], state["text"], state["colour"]), ("text", "WEB", "FF0000"))
        wait_for_picture(s, some_red, "the red text")

        state = self.ok("picture", {"name": "black"})
        self.assertEqual(state["mode"], "picture")
        wait_for_picture(s, mostly_black, "the black picture")

        state = self.ok("clock", {"kind": 0})
        self.assertEqual((state["mode"], state["clock"]["kind"], state["clock"]["running"]),
                         ("clock", 0, True))
        wait_for_picture(s, some_white, "the clock")

        self.ok("picture", {"name": "black"})
        wait_for_picture(s, mostly_black, "black again")
        state = self.ok("countdown", {"minutes": 5})
        self.assertEqual(state["mode"], "countdown")
        self.assertEqual(state["countdown"]["state"], "running")
        self.assertTrue(295 <= state["countdown"]["remaining"] <= 300, state)
        self.assertEqual(state["countdown"]["stage"], "white")
        wait_for_picture(s, some_white, "the countdown")

        self.assertEqual(self.ok("countdown/pause")["countdown"]["state"], "paused")
        status, answer = s.command("countdown/pause")
        self.assertEqual(status, 409, answer)
        self.assertEqual(s.state()["countdown"]["state"], "paused", "a second pause resumed")
        self.assertEqual(self.ok("countdown/resume")["countdown"]["state"], "running")
        self.assertFalse(self.ok("countdown/hide")["countdown"]["shown"])
        self.assertTrue(self.ok("countdown/show")["countdown"]["shown"])

        state = self.ok("countdown/stop")
        self.assertEqual(state["countdown"]["state"], "stopped")
        wait_for_picture(s, mostly_black, "the black picture after the stop")

        state = self.ok("picture", {"name": "logo"})
        self.assertEqual(state["mode"], "picture")
        wait_for_picture(s, not_black, "the built-in logo")
        self.ok("picture", {"name": "blank"})
        wait_for_picture(s, mostly_black, "the blank picture (black until one is stored)")

        state = self.ok("blink", {"on": True, "interval": 600})
        self.assertEqual(state["blink"], {"on": True, "interval": 600})
        self.assertFalse(self.ok("blink", {"on": False})["blink"]["on"])

        self.ok("text", {"text": "FLASH", "colour": "FFFFFF"})
        self.assertTrue(self.ok("flash", {"kind": "background"})["flash"])

        self.assertEqual(self.ok("screen", {"mode": "fullscreen"})["screen"], "fullscreen")
        self.assertEqual(self.ok("screen", {"mode": "window"})["screen"], "window")

    def test_bad_requests_are_refused_and_change_nothing(self):
        s = self.server
        self.ok("text", {"text": "KEEP", "colour": "FF0000"})
        wait_for_picture(s, some_red, "the red text")
        big = json.dumps({"text": "x" * 20000})
        cases = [
            ("POST", "/api/countdown", b'{"minutes":', {}, 400),
            ("POST", "/api/countdown", b'["minutes", 5]', {}, 400),
            ("POST", "/api/countdown", b'{"minutes":"5"}', {}, 400),
            ("POST", "/api/countdown", b'{"minutes":0}', {}, 400),
            ("POST", "/api/countdown", b'{"minutes":65000}', {}, 400),
            ("POST", "/api/countdown", b'{"minutes":-1}', {}, 400),
            ("POST", "/api/countdown", b'{"minutes":2.5}', {}, 400),
            ("POST", "/api/clock", b'{"kind":7}', {}, 400),
            ("POST", "/api/text", b'{"text":5}', {}, 400),
            ("POST", "/api/text", b'{"text":"x","colour":"#ff0000"}', {}, 400),
            ("POST", "/api/picture", b'{"name":"../../etc/passwd"}', {}, 400),
            ("POST", "/api/nothing", b'{}', {}, 404),
            ("GET", "/api/countdown", None, {}, 405),
            ("POST", "/api/text", big.encode(), {}, 413),
            ("POST", "/api/kill", b'{}', {}, 403),
            ("POST", "/api/poweroff", b'{}', {}, 403),
            # What a form of another site could send: no X-Requested-With.
            ("POST", "/api/countdown", b'{"minutes":5}', {"X-Requested-With": None}, 403),
            ("DELETE", "/api/pictures/logo", None, {"X-Requested-With": None}, 403),
            ("PUT", "/api/pictures/logo", b"\x89PNG", {"X-Requested-With": None}, 403),
            # What a page of another site's script could send.
            ("POST", "/api/countdown", b'{"minutes":5}', {"Origin": "http://evil.example"}, 403),
        ]
        for method, path, body, headers, expected in cases:
            status, answer_headers, data = s.request(method, path, body, headers)
            self.assertEqual(status, expected, "%s %s %r: %r" % (method, path, body, data))
            self.assertIn("error", json.loads(data), data)
            self.assertIn("application/json", answer_headers.get("Content-Type", ""))
        state = s.state()
        self.assertEqual((state["mode"], state["text"]), ("text", "KEEP"))
        self.assertEqual(state["countdown"]["state"], "idle")
        self.assertTrue(s.proc.poll() is None, "the server ended")
        wait_for_picture(s, some_red, "the red text still")

    def test_bodies_that_are_too_large_or_never_end_are_not_read(self):
        s = self.server
        self.ok("text", {"text": "KEEP", "colour": "FF0000"})
        # A huge announced body is refused from its headers alone.
        with socket.create_connection(("127.0.0.1", s.web_port), timeout=DEADLINE) as c:
            c.sendall(b"POST /api/countdown HTTP/1.1\r\nHost: x\r\nX-Requested-With: t\r\n"
                      b"Content-Length: 1000000000\r\n\r\n{")
            answer = c.recv(4096)
            self.assertIn(b" 413 ", answer.split(b"\r\n", 1)[0])
        # A body without a length is refused the same way.
        with socket.create_connection(("127.0.0.1", s.web_port), timeout=DEADLINE) as c:
            c.sendall(b"POST /api/countdown HTTP/1.1\r\nHost: x\r\nX-Requested-With: t\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n5\r\n{\"min\r\n")
            self.assertIn(b" 411 ", c.recv(4096).split(b"\r\n", 1)[0])
        # A body that stops half way: the display goes on meanwhile, the half command is never
        # carried out, and the connection is closed in the end.
        stalled = socket.create_connection(("127.0.0.1", s.web_port), timeout=30)
        stalled.sendall(b"POST /api/countdown HTTP/1.1\r\nHost: x\r\nX-Requested-With: t\r\n"
                        b"Content-Length: 15\r\n\r\n"
                        b'{"minutes":')
        started = time.monotonic()
        self.ok("clock", {"kind": 2})
        wait_for_picture(s, some_white, "the date while a body is stalled")
        self.assertEqual(stalled.recv(4096), b"", "the stalled connection was not closed")
        self.assertLess(time.monotonic() - started, 25)
        stalled.close()
        state = s.state()
        self.assertEqual(state["mode"], "clock")
        self.assertNotEqual(state["countdown"]["state"], "running", "the half command ran")

    def test_frames_scaled_for_a_confidence_monitor(self):
        s = self.server
        self.ok("text", {"text": "FRAME", "colour": "FF0000"})
        wait_for_picture(s, some_red, "the red text")

        def red_frame():
            status, headers, data = s.request("GET", "/api/frame.jpg?width=320")
            return data if status == 200 and some_red(picture_of(data)) else False
        frame = wait_until(red_frame, DEADLINE, "a red frame")
        self.assertEqual(jpeg_size(frame), (320, 180))
        status, _, data = s.request("GET", "/api/frame.jpg")
        self.assertEqual(status, 200)
        self.assertEqual(jpeg_size(data), (1920, 1080))
        for bad in ("abc", "0", "5000", "-3"):
            status, _, data = s.request("GET", "/api/frame.jpg?width=" + bad)
            self.assertEqual(status, 400, bad)
        status, headers, data = s.request("GET", "/api/preview.jpg")
        self.assertEqual((status, headers["Content-Type"]), (200, "image/jpeg"))
        self.assertEqual(jpeg_size(data), (490, 276))

    def test_pages_are_served(self):
        # A server without keys asks nobody to log in.
        self.assertNotIn("login", self.server.state())
        self.assertEqual(self.server.request("POST", "/api/login", {"key": "anything"})[0], 404)
        status, headers, page = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers["Content-Type"])
        self.assertIn(b"Default Logo", page)  # a label from the controller's texts
        self.assertNotIn(b"/*LABELS*/", page)
        status, _, view = self.server.request("GET", "/view")
        self.assertEqual(status, 200)
        self.assertIn(b"/api/events", view)
        self.assertEqual(self.server.request("GET", "/nothing")[0], 404)

    def test_events_bring_the_state_and_new_pictures(self):
        s = self.server

        async def run():
            url = "ws://127.0.0.1:%d/api/events" % s.web_port
            async with websockets.connect(url, max_size=None) as ws:
                # The client offers compression; pictures do not shrink, so the server
                # declines it rather than deflate every picture for every viewer.
                self.assertNotIn("deflate",
                                 ws.response_headers.get("Sec-WebSocket-Extensions", ""))
                first = json.loads(await asyncio.wait_for(ws.recv(), DEADLINE))
                self.assertEqual(first["role"], "full")
                status, _ = await asyncio.to_thread(s.command, "countdown", {"minutes": 1})
                self.assertEqual(status, 200)
                saw_state = saw_red_picture = False
                end = time.monotonic() + DEADLINE
                while not (saw_state and saw_red_picture) and time.monotonic() < end:
                    message = await asyncio.wait_for(ws.recv(), DEADLINE)
                    if isinstance(message, str):
                        state = json.loads(message)
                        if state["countdown"]["state"] == "running":
                            self.assertEqual(state["countdown"]["stage"], "red")
                            saw_state = True
                    elif saw_state:
                        # Under two minutes the countdown is drawn in red.
                        saw_red_picture = some_red(await asyncio.to_thread(picture_of, message))
                self.assertTrue(saw_state and saw_red_picture, (saw_state, saw_red_picture))

                # Blink steps every 100 ms make more frames than a client may get; count
                # the pictures that arrive in two seconds.
                await asyncio.to_thread(s.command, "blink", {"on": True, "interval": 100})
                pictures = len(await pictures_from(ws, 2.0))
                self.assertGreater(pictures, 0)
                self.assertLessEqual(pictures, 21)

                # A command sent on the socket is carried out like one sent over HTTP.
                await ws.send(json.dumps({"command": "clock", "kind": 1}))
                await asyncio.to_thread(
                    wait_until, lambda: s.state()["mode"] == "clock", DEADLINE, "the clock")
                await ws.send(json.dumps({"command": "countdown", "minutes": 0}))
                while True:
                    message = await asyncio.wait_for(ws.recv(), DEADLINE)
                    if isinstance(message, str) and "error" in json.loads(message):
                        break
        asyncio.run(run())

    def test_a_running_clock_sends_each_picture_once(self):
        # The clock is drawn five times a second and shows a new second once a second: the
        # frames in between look the same and are not sent again.
        self.ok("clock", {"kind": 1})
        pictures = watch_pictures(self.server.web_port, 3.5)
        self.assertGreaterEqual(len(pictures), 3, "the clock's seconds should arrive")
        repeats = sum(1 for a, b in zip(pictures, pictures[1:]) if a == b)
        self.assertEqual(repeats, 0, "%d of %d pictures were the one before again"
                         % (repeats, len(pictures)))

    def test_pages_of_other_sites_cannot_open_the_events(self):
        def first_frame(origin):
            c = raw_websocket(self.server.web_port, headers="Origin: %s\r\n" % origin)
            try:
                return c.recv(2)[:1]  # the first byte says which kind of frame came first
            finally:
                c.close()
        # A text frame (the state) for the page of this server, a close frame for another.
        self.assertEqual(first_frame("http://127.0.0.1:%d" % self.server.web_port), b"\x81")
        self.assertEqual(first_frame("http://evil.example"), b"\x88")

    def test_clients_that_never_read_hold_no_growing_backlog(self):
        s = self.server
        # Frames as fast as the display makes them: blinking text every 100 ms.
        self.ok("text", {"text": "SLOW", "colour": "FF0000", "blink": 0})
        self.ok("blink", {"on": True, "interval": 100})
        slow = [raw_websocket(s.web_port, receive_buffer=4096) for _ in range(40)]
        try:
            # Let the slow clients' socket buffers fill up, then measure.
            watch_pictures(s.web_port, 3)
            before = s.rss_kib()
            pictures = len(watch_pictures(s.web_port, 8))
            after = s.rss_kib()
            # Forty clients queueing every picture grow the server by several megabytes in
            # these seconds (about 7 MB measured); the newest-only rule keeps it flat.
            self.assertLess(after - before, 2 * 1024, "RSS grew from %d to %d KiB"
                            % (before, after))
            self.assertGreaterEqual(pictures, 8 * 3, "a reading client got %d pictures" % pictures)
            self.assertIsNone(s.proc.poll())
        finally:
            for c in slow:
                c.close()


ACCESS_KEY = "front of house"
VIEW_KEY = "stage-manager"


class WebLoginTest(unittest.TestCase):
    """The web front of a server with access settings: logins with the command port's keys,
    the roles of their sessions, the shared count of wrong keys, and who may connect."""

    def setUp(self):
        self.servers = []
        self.sockets = []

    def tearDown(self):
        for c in self.sockets:
            c.close()
        for s in self.servers:
            s.stop()

    def start(self, key=None, host="127.0.0.1", **settings):
        s = WebServer(SERVER, settings=settings, key=key, host=host,
                      source=settings.get("allowfrom", "").split(",")[0] or None)
        self.servers.append(s)
        return s

    def status(self, s, method, path, body=None, headers=None):
        return s.request(method, path, body, headers=headers)[0]

    def upgrade_refused(self, s, headers=""):
        """The status line of a refused WebSocket upgrade, or None when it was accepted."""
        try:
            self.sockets.append(raw_websocket(s.web_port, headers=headers))
            return None
        except AssertionError as refusal:
            return str(refusal)

    def test_nothing_but_the_pages_without_a_login(self):
        s = self.start(accesskey=ACCESS_KEY, viewkey=VIEW_KEY)
        self.assertEqual(self.status(s, "GET", "/"), 200)
        self.assertEqual(self.status(s, "GET", "/view"), 200)
        for method, path, body in (("GET", "/api/state", None),
                                   ("GET", "/api/preview.jpg", None),
                                   ("GET", "/api/frame.jpg", None),
                                   ("POST", "/api/text", {"text": "X"}),
                                   ("POST", "/api/kill", {}),
                                   ("DELETE", "/api/pictures/logo", None),
                                   ("POST", "/api/logout", {})):
            status, _, answer = s.request(method, path, body)
            self.assertEqual(status, 401 if path != "/api/logout" else 200, (path, answer))
        self.assertIn("401", self.upgrade_refused(s))
        # A made-up session is no session.
        self.assertEqual(self.status(s, "GET", "/api/state",
                                     headers={"Cookie": "qortavo_session=" + "ab" * 32}), 401)
        # An upload without a session is refused from its headers: its body is never read.
        conn = socket.create_connection(("127.0.0.1", s.web_port), timeout=DEADLINE)
        conn.sendall(b"PUT /api/pictures/logo HTTP/1.1\r\nHost: x\r\nX-Requested-With: t\r\n"
                     b"Content-Length: 50000000\r\n\r\n")
        answer = b""
        while True:
            data = conn.recv(4096)
            if not data:
                break
            answer += data
        conn.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 401"), answer[:100])
        self.assertIsNone(s.proc.poll())

    def test_keys_log_in_with_their_roles(self):
        s = self.start(accesskey=ACCESS_KEY, viewkey=VIEW_KEY)
        status, _, answer = s.login("front of housE")
        self.assertEqual(status, 401, answer)
        self.assertEqual(json.loads(answer)["error"], "wrong key")
        self.assertIsNone(s.cookie)
        # The login changes something: it needs the script's header and this site's pages.
        self.assertEqual(s.login(ACCESS_KEY, headers={"X-Requested-With": None})[0], 403)
        self.assertEqual(s.login(ACCESS_KEY, headers={"Origin": "http://evil.example"})[0], 403)
        self.assertIsNone(s.cookie)
        self.assertEqual(s.request("POST", "/api/login", "key=" + ACCESS_KEY)[0], 400)

        status, headers, answer = s.login(VIEW_KEY)
        self.assertEqual(status, 200, answer)
        self.assertEqual(json.loads(answer)["role"], "view")
        flags = [f.strip() for f in headers["Set-Cookie"].split(";")]
        self.assertRegex(flags[0], r"^qortavo_session=[0-9a-f]{64}$")
        self.assertIn("HttpOnly", flags)
        self.assertIn("SameSite=Strict", flags)
        self.assertIn("Path=/", flags)
        self.assertNotIn("Secure", flags)  # plain http: a Secure cookie would never come back
        view_cookie = s.cookie

        # View only: it watches, and changes nothing.
        state = s.state()
        self.assertEqual((state["role"], state["login"]), ("view", True))
        mode = state["mode"]
        # (The first preview is made once the start-up picture is drawn.)
        wait_until(lambda: self.status(s, "GET", "/api/preview.jpg") == 200, DEADLINE,
                   "the preview for the view-only session")
        self.assertEqual(self.status(s, "GET", "/api/frame.jpg?width=320"), 200)
        for method, path, body in (("POST", "/api/text", {"text": "VIEWER"}),
                                   ("POST", "/api/countdown", {"minutes": 5}),
                                   ("POST", "/api/kill", {}),
                                   ("POST", "/api/poweroff", {}),
                                   ("DELETE", "/api/pictures/logo", None),
                                   ("PUT", "/api/pictures/logo", b"\x89PNG")):
            status, _, answer = s.request(method, path, body)
            self.assertEqual(status, 403, (path, answer))
        self.assertIsNone(s.proc.poll())
        self.assertEqual(s.state()["mode"], mode)

        async def view_events():
            url = "ws://127.0.0.1:%d/api/events" % s.web_port
            async with websockets.connect(url, max_size=None,
                                          extra_headers={"Cookie": view_cookie}) as ws:
                first = json.loads(await asyncio.wait_for(ws.recv(), DEADLINE))
                self.assertEqual(first["role"], "view")
                await ws.send(json.dumps({"command": "clock", "kind": 0}))
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        await asyncio.wait_for(ws.recv(), DEADLINE)
        asyncio.run(view_events())
        self.assertEqual(s.state()["mode"], mode)

        # Full control, and a second session beside the first.
        status, _, answer = s.login(ACCESS_KEY)
        self.assertEqual(json.loads(answer)["role"], "full")
        status, state = s.command("text", {"text": "KEYED", "colour": "FF0000"})
        self.assertEqual((status, state["role"], state["text"]), (200, "full", "KEYED"))
        wait_for_picture(s, some_red, "the red text")
        full_cookie = s.cookie

        # Logging out ends that session only, and its open events.
        async def events_end_on_logout():
            url = "ws://127.0.0.1:%d/api/events" % s.web_port
            async with websockets.connect(url, max_size=None,
                                          extra_headers={"Cookie": full_cookie}) as ws:
                await asyncio.wait_for(ws.recv(), DEADLINE)
                status, headers, _ = await asyncio.to_thread(s.request, "POST", "/api/logout", {})
                self.assertEqual(status, 200)
                self.assertIn("Max-Age=0", headers["Set-Cookie"])
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        await asyncio.wait_for(ws.recv(), DEADLINE)
        asyncio.run(events_end_on_logout())
        self.assertEqual(self.status(s, "GET", "/api/state"), 401)
        self.assertIn("401", self.upgrade_refused(s, "Cookie: %s\r\n" % full_cookie))
        s.cookie = view_cookie
        self.assertEqual(s.state()["role"], "view")
        self.assertNotIn(ACCESS_KEY, s.output())
        self.assertNotIn(VIEW_KEY, s.output())

    def test_wrong_keys_count_with_those_of_the_command_port(self):
        from access_server_test import Peer
        s = self.start(accesskey=ACCESS_KEY)
        # Five wrong answers to the command port's challenge, five wrong keys on the web.
        for attempt in range(5):
            p = Peer(s.port)
            self.sockets.append(p.command)
            self.assertEqual(p.prove("guess %d" % attempt), "246#3#0")
            self.assertEqual(s.login("web guess %d" % attempt)[0], 401)
        # Ten within the minute: the address is shut out both ways, even with the right key.
        status, _, answer = s.login(ACCESS_KEY)
        self.assertEqual(status, 429, answer)
        late = Peer(s.port)
        self.sockets.append(late.command)
        self.assertTrue(late.closed_within(DEADLINE))
        self.assertEqual(late.buffer, b"")
        self.assertIsNone(s.cookie)
        wait_until(lambda: "Refused web logins from 127.0.0.1" in s.output(), DEADLINE,
                   "the refusal note")
        self.assertNotIn(ACCESS_KEY, s.output())

    def test_machine_commands_follow_the_switches(self):
        s = self.start(key=ACCESS_KEY, accesskey=ACCESS_KEY, remotekill=0, remotepoweroff=0)
        for name in ("kill", "poweroff"):
            status, answer = s.command(name)
            self.assertEqual(status, 403, answer)
        self.assertIsNone(s.proc.poll())
        wait_until(lambda: "remotepoweroff" in s.output(), DEADLINE, "the refusal note")
        # Allowed (the default), a full session ends the server.
        s = self.start(key=ACCESS_KEY, accesskey=ACCESS_KEY)
        self.assertEqual(s.command("kill")[0], 200)
        self.assertEqual(s.proc.wait(timeout=DEADLINE), 0)

    def test_the_web_port_obeys_allowfrom_and_listenaddress(self):
        s = self.start(allowfrom="127.0.0.3")
        self.assertEqual(s.state()["role"], "full")  # from 127.0.0.3, no key asked
        outsider = socket.create_connection(("127.0.0.1", s.web_port), timeout=DEADLINE)
        self.sockets.append(outsider)
        outsider.sendall(b"GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            self.assertEqual(outsider.recv(4096), b"")
        except ConnectionResetError:
            pass
        wait_until(lambda: "Refused web connections from 127.0.0.1" in s.output(), DEADLINE,
                   "the refusal note")

        s = self.start(listenaddress="127.0.0.2", host="127.0.0.2")
        self.assertEqual(s.state()["role"], "full")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", s.web_port), timeout=DEADLINE).close()


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
