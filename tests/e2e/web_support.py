"""Helpers of the web front's end-to-end tests: a headless server with its web port, plain
HTTP requests, WebSocket clients and the server's picture decoded by ImageMagick."""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

from e2e_support import free_port_pair, wait_until

DEADLINE = 15.0


class WebServer:
    """A `server --headless` in a fresh HOME, on free command, image and web ports. settings
    go into server.cfg before the start; with key, the helper logs in with it and sends the
    session cookie with every later request. Requests go to host from source."""

    def __init__(self, binary, extra_args=(), settings=None, key=None, host="127.0.0.1",
                 source=None):
        self.home = tempfile.mkdtemp(prefix="qortavo-web-")
        self.port = free_port_pair(count=3)
        self.web_port = self.port + 2
        self.host = host
        self.source = source
        self.cookie = None
        if settings:
            data = os.path.join(self.home, ".qor-tavo")
            os.makedirs(data, mode=0o700)
            with open(os.path.join(data, "server.cfg"), "w") as f:
                f.write("[gerenal]\nfirststart = 0\n")
                for name, value in settings.items():
                    f.write("%s = %s\n" % (name, value))
        env = dict(os.environ, HOME=self.home)
        env.pop("DISPLAY", None)
        # Output goes to a file: a pipe nobody reads could stall the server.
        self.output_file = open(os.path.join(self.home, "server-output.txt"), "w+b")
        self.proc = subprocess.Popen(
            [binary, "--headless", "--port=%d" % self.port, *extra_args], env=env,
            cwd=self.home, stdin=subprocess.DEVNULL, stdout=self.output_file,
            stderr=subprocess.STDOUT)

        def answering():
            if self.proc.poll() is not None:
                raise AssertionError("server ended: %r" % self.output())
            try:
                # A server with a key answers "log in first".
                return self.request("GET", "/api/state")[0] in (200, 401)
            except OSError:
                return False
        wait_until(answering, DEADLINE, "the web port")
        if key is not None:
            status, _, answer = self.login(key)
            assert status == 200, (status, answer)
        if self.request("GET", "/api/state")[0] == 200:
            # The first preview is made once the start-up picture is drawn.
            wait_until(lambda: self.request("GET", "/api/preview.jpg")[0] == 200, DEADLINE,
                       "the first preview")

    def login(self, key, headers=None):
        """POSTs the key to /api/login; keeps the session cookie it gets. (status, response
        headers, body)."""
        status, response, body = self.request("POST", "/api/login", {"key": key},
                                              headers=headers)
        if status == 200:
            self.cookie = response["Set-Cookie"].split(";")[0]
        return status, response, body

    def output(self):
        self.output_file.seek(0)
        return self.output_file.read().decode("latin-1")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.output_file.close()
        subprocess.run(["rm", "-rf", self.home])

    def request(self, method, path, body=None, headers=None, timeout=DEADLINE):
        """(status, headers, body bytes). A dict body is sent as JSON. The X-Requested-With
        header a script sends, and the session cookie once logged in, are there unless
        headers sets them to None."""
        conn = http.client.HTTPConnection(
            self.host, self.web_port, timeout=timeout,
            source_address=(self.source, 0) if self.source else None)
        try:
            all_headers = {"X-Requested-With": "test"}
            if self.cookie:
                all_headers["Cookie"] = self.cookie
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                all_headers["Content-Type"] = "application/json"
            elif isinstance(body, str):
                body = body.encode()
            all_headers.update(headers or {})
            all_headers = {k: v for k, v in all_headers.items() if v is not None}
            conn.request(method, path, body=body, headers=all_headers)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def command(self, name, body=None):
        """POSTs a command; (status, parsed JSON answer)."""
        status, _, data = self.request("POST", "/api/" + name, body if body is not None else {})
        return status, json.loads(data) if data else None

    def state(self):
        status, _, data = self.request("GET", "/api/state")
        assert status == 200, status
        return json.loads(data)

    def preview(self):
        status, _, data = self.request("GET", "/api/preview.jpg")
        return data if status == 200 else None


def picture_of(jpeg, width=490, height=276):
    """The JPEG decoded by ImageMagick at width x height (the preview's own size unless
    asked): a list of (r, g, b) rows-first; checks look at shares of colours."""
    with tempfile.NamedTemporaryFile(suffix=".jpg") as f:
        f.write(jpeg)
        f.flush()
        raw = subprocess.run(["convert", f.name, "-scale", "%dx%d!" % (width, height), "-depth",
                              "8", "rgb:-"], check=True, capture_output=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


def jpeg_size(jpeg):
    with tempfile.NamedTemporaryFile(suffix=".jpg") as f:
        f.write(jpeg)
        f.flush()
        out = subprocess.run(["identify", "-format", "%w %h", f.name], check=True,
                             capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1])


def share(rgb, test):
    return sum(1 for p in rgb if test(p)) / len(rgb)


def is_black(p):
    return max(p) < 40


def is_white(p):
    return min(p) > 200


def is_red(p):
    return p[0] > 150 and p[1] < 90 and p[2] < 90


def wait_for_picture(server, check, what, timeout=DEADLINE):
    """Fetches the server's preview until check(rgb) holds; returns that picture."""
    def right():
        jpeg = server.preview()
        if not jpeg:
            return False
        rgb = picture_of(jpeg)
        return rgb if check(rgb) else False
    return wait_until(right, timeout, what, interval=0.1)


def raw_websocket(port, path="/api/events", receive_buffer=None, headers=""):
    """A WebSocket opened by hand on a plain socket, the upgrade answer read and nothing
    after it: a client that never reads. Returns the socket."""
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(DEADLINE)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n%s\r\n" % (path, port, headers)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        data = s.recv(1)
        if not data:
            break
        answer += data
    if b" 101 " not in answer.split(b"\r\n", 1)[0]:
        s.close()
        raise AssertionError("upgrade refused: %r" % answer)
    return s
