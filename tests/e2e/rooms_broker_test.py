"""The rooms link against a real Mosquitto broker that this test starts on a free loopback
port, with a password file and an access list: ten headless servers as rooms in two groups
are driven through the broker as a whole, by group and one by one; their retained states and
pictures are watched; a room killed outright goes offline through its last will; the broker
stopped and started again gets every room back. A second, smaller run goes over TLS with a
CA and certificates made here with openssl.

Usage: rooms_broker_test.py SERVER_BINARY"""

import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import free_port_pair, stop_process, wait_until  # noqa: E402
from mqtt_client import MqttClient  # noqa: E402
from web_support import is_black, is_red, picture_of, share  # noqa: E402

DEADLINE = 20.0
# The rooms try the broker again after 1, 2, 4, 8, 16 s (each within a quarter either way):
# after a 10 s outage the slowest is back within about 30 s.
RECONNECT_DEADLINE = 45.0
PASSWORDS = {"room": "room-pw", "operator": "operator-pw", "viewer": "viewer-pw",
             "desk": "desk-pw"}
ACL = """\
user room
topic write qortavo/rooms/+/state
topic write qortavo/rooms/+/result
topic write qortavo/rooms/+/preview
topic read qortavo/rooms/+/command
topic read qortavo/groups/+/command
topic read qortavo/all/command

user operator
topic write qortavo/rooms/+/command
topic write qortavo/groups/+/command
topic write qortavo/all/command
topic read qortavo/#

user viewer
topic read qortavo/#

user desk
topic readwrite qortavo/#
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1 with the test's users and access list (or the ones given);
    TLS when given certificate files."""

    def __init__(self, workdir, tls=None, users=None, acl_text=ACL):
        self.workdir = workdir
        self.port = free_port()
        self.users = users or PASSWORDS
        passwords = os.path.join(workdir, "passwords")
        open(passwords, "w").close()
        for user, password in self.users.items():
            subprocess.run(["mosquitto_passwd", "-b", passwords, user, password], check=True,
                           capture_output=True)
        acl = os.path.join(workdir, "acl")
        with open(acl, "w") as f:
            f.write(acl_text)
        self.conf = os.path.join(workdir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Started as root, mosquitto would switch to its own user, who cannot read the
            # test's private directory; it stays the user who runs the test.
            f.write("user %s\n" % getpass.getuser())
            f.write("listener %d 127.0.0.1\n" % self.port)
            if tls:
                f.write("cafile %s\ncertfile %s\nkeyfile %s\n" % tls)
            f.write("allow_anonymous false\npassword_file %s\nacl_file %s\n"
                    "persistence false\nlog_dest stderr\nlog_type error\nlog_type warning\n"
                    % (passwords, acl))
        self.tls = tls
        self.proc = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.workdir, "mosquitto.log"), "ab")
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)

        def answering():
            if self.proc.poll() is not None:
                raise AssertionError("mosquitto ended: %s" % self.log_text())
            try:
                self.client(next(iter(self.users)), "probe").close()
                return True
            except OSError:
                return False
        wait_until(answering, DEADLINE, "the broker")

    def stop(self):
        stop_process(self.proc)
        self.log.close()

    def log_text(self):
        with open(os.path.join(self.workdir, "mosquitto.log"), "rb") as f:
            return f.read().decode("latin-1")

    def client(self, user, client_id):
        return MqttClient(self.port, client_id, user, self.users[user],
                          ca_file=self.tls[0] if self.tls else None,
                          server_name="localhost")


class Room:
    """A `server --headless` in a fresh HOME whose settings name the broker, its room and
    its groups."""

    def __init__(self, binary, broker, name, groups, host="127.0.0.1", ca_file=None):
        self.name = name
        self.home = tempfile.mkdtemp(prefix="qortavo-room-")
        self.port = free_port_pair(count=3)
        self.web_port = self.port + 2
        data = os.path.join(self.home, ".qor-tavo")
        os.makedirs(data, mode=0o700)
        settings = {"firststart": "0", "mqtthost": host, "mqttport": str(broker.port),
                    "mqttuser": "room", "mqttpassword": PASSWORDS["room"], "room": name,
                    "groups": ",".join(groups)}
        if ca_file:
            settings["mqttca"] = ca_file
        with open(os.path.join(data, "server.cfg"), "w") as f:
            f.write("[gerenal]\n" + "".join("%s = %s\n" % kv for kv in settings.items()))
        env = dict(os.environ, HOME=self.home)
        env.pop("DISPLAY", None)
        self.output_file = open(os.path.join(self.home, "output.txt"), "w+b")
        self.proc = subprocess.Popen([binary, "--headless", "--port=%d" % self.port], env=env,
                                     cwd=self.home, stdin=subprocess.DEVNULL,
                                     stdout=self.output_file, stderr=subprocess.STDOUT)

    def output(self):
        self.output_file.seek(0)
        return self.output_file.read().decode("latin-1")

    def web_state(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % self.web_port,
                                    timeout=DEADLINE) as r:
            return json.loads(r.read())

    def web_preview(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/api/preview.jpg" % self.web_port,
                                    timeout=DEADLINE) as r:
            return r.read()

    def stop(self):
        """Ends the server the normal way; its exit code (a sanitized build that found a
        memory error or a leak ends with another code than 0)."""
        if self.home is None:
            return self.proc.returncode
        stop_process(self.proc)
        self.output_file.close()
        shutil.rmtree(self.home, ignore_errors=True)
        self.home = None
        return self.proc.returncode

    def stop_cleanly(self):
        """Ends the server and fails unless it ended cleanly."""
        output = self.output()
        code = self.stop()
        assert code == 0, "%s ended with %r:\n%s" % (self.name, code, output[-3000:])


def state_of(watcher, room):
    payload = watcher.retained.get("qortavo/rooms/%s/state" % room)
    return json.loads(payload) if payload else None


def all_online(watcher, rooms):
    states = [state_of(watcher, r.name) for r in rooms]
    return all(s and s.get("online") for s in states)


def results_for(watcher, marker):
    """Result messages whose id is `marker`, by room."""
    found = {}
    for topic, payload, _, _ in watcher.messages:
        if topic.endswith("/result"):
            result = json.loads(payload)
            if result.get("id") == marker:
                found[result["room"]] = result
    return found


class Operator:
    def __init__(self, broker, watcher):
        self.client = broker.client("operator", "test-operator")
        self.watcher = watcher
        self.count = 0

    def send(self, target, command):
        self.count += 1
        marker = "m%d" % self.count
        self.client.publish("qortavo/%s/command" % target, json.dumps(dict(command, id=marker)))
        return marker

    def barrier(self, rooms):
        """A command every listed room answers (with an error: the action does not exist);
        once all answers are in, each room has carried out everything sent before it."""
        marker = self.send("all", {"action": "no-such-action"})
        names = {r.name for r in rooms}
        self.watcher.wait_for(lambda w: names <= set(results_for(w, marker)), DEADLINE,
                              "the barrier's answers from %s" % sorted(names))
        return results_for(self.watcher, marker)


def preview_rgb(watcher, room):
    jpeg = watcher.retained.get("qortavo/rooms/%s/preview" % room)
    return picture_of(jpeg) if jpeg else None


def wait_pictures(watcher, rooms, check, what):
    def right():
        return all(check(preview_rgb(watcher, r.name) or []) for r in rooms)
    try:
        wait_until(right, DEADLINE, what, interval=0.2)
    except AssertionError:
        for r in rooms:
            jpeg = watcher.retained.get("qortavo/rooms/%s/preview" % r.name)
            if jpeg and os.environ.get("TAVO_ROOMS_KEEP"):
                with open(os.path.join(os.environ["TAVO_ROOMS_KEEP"], r.name + ".jpg"), "wb") as f:
                    f.write(jpeg)
            print("%s: state %s" % (r.name, state_of(watcher, r.name)))
        raise


def black(rgb):
    return bool(rgb) and share(rgb, is_black) > 0.97


def red_text(rgb):
    return bool(rgb) and share(rgb, is_red) > 0.002


def plain_run(server, workdir):
    broker = Broker(workdir)
    rooms = []
    watcher = None
    try:
        watcher = broker.client("viewer", "test-watcher")
        watcher.subscribe("qortavo/rooms/+/state", "qortavo/rooms/+/result",
                          "qortavo/rooms/+/preview")
        for i in range(10):
            rooms.append(Room(server, broker, "room %d" % i, ["east" if i < 5 else "west"]))
        east, west = rooms[:5], rooms[5:]
        watcher.wait_for(lambda w: all_online(w, rooms), DEADLINE, "ten rooms online")
        for r in rooms:
            state = state_of(watcher, r.name)
            assert state["room"] == r.name, state
            assert state["groups"] == (["east"] if r in east else ["west"]), state
            assert state["ports"]["command"] == r.port, state
        # Every room keeps its picture on the broker.
        wait_until(lambda: all(preview_rgb(watcher, r.name) for r in rooms), DEADLINE,
                   "ten pictures")
        operator = Operator(broker, watcher)

        # Everybody: the black picture.
        marker = operator.send("all", {"action": "picture", "name": "black"})
        watcher.wait_for(lambda w: len(results_for(w, marker)) == 10, DEADLINE, "ten results")
        assert all(r["ok"] for r in results_for(watcher, marker).values())
        wait_pictures(watcher, rooms, black, "ten black pictures")

        # One group: a countdown of 5 minutes; the other group stays black.
        marker = operator.send("groups/east", {"action": "countdown", "minutes": 5})
        watcher.wait_for(lambda w: len(results_for(w, marker)) == 5, DEADLINE, "five results")
        assert set(results_for(watcher, marker)) == {r.name for r in east}
        wait_pictures(watcher, east, lambda rgb: bool(rgb) and not black(rgb),
                      "the east rooms' countdown pictures")
        # One room: red text.
        marker = operator.send("rooms/room 7", {"action": "text", "text": "Lunch",
                                                "colour": "FF0000"})
        watcher.wait_for(lambda w: results_for(w, marker), DEADLINE, "room 7's result")
        wait_pictures(watcher, [rooms[7]], red_text, "room 7's red text")
        operator.barrier(rooms)
        for r in rooms:
            state = state_of(watcher, r.name)
            expected = "countdown" if r in east else "text" if r is rooms[7] else "picture"
            assert state["mode"] == expected, (r.name, state)
        assert all(black(preview_rgb(watcher, r.name)) for r in west if r is not rooms[7])

        # The retained state follows the running countdown.
        first = state_of(watcher, "room 0")["countdown"]["remaining"]
        watcher.wait_for(
            lambda w: state_of(w, "room 0")["countdown"]["remaining"] <= first - 2, DEADLINE,
            "room 0's countdown to go on in its state")
        late = broker.client("viewer", "test-late")
        late.subscribe("qortavo/rooms/room 1/state")
        later = late.wait_for(lambda w: state_of(w, "room 1"), DEADLINE, "a retained state")
        assert later["countdown"]["state"] == "running" and later["countdown"]["remaining"] < 300
        late.close()

        # Bad messages: an error each, and nothing changes.
        before = state_of(watcher, "room 6")
        bad = ["not json", "[]", json.dumps({"action": "countdown", "minutes": "five"}),
               json.dumps({"action": "dance"}),
               json.dumps({"action": "text", "text": "x" * 40000})]
        for payload in bad:
            operator.client.publish("qortavo/rooms/room 6/command", payload)
        def errors_of_room_6(w):
            answers = [json.loads(p) for t, p, _, _ in w.messages
                       if t == "qortavo/rooms/room 6/result"]
            return [a["error"] for a in answers if "id" not in a and not a["ok"]]
        watcher.wait_for(lambda w: len(errors_of_room_6(w)) >= len(bad), DEADLINE,
                         "five error results")
        errors = errors_of_room_6(watcher)
        assert any("not JSON" in e for e in errors) and any("too large" in e for e in errors), errors
        operator.barrier(rooms)
        assert state_of(watcher, "room 6")["mode"] == before["mode"] == "picture"

        # A user who may only read publishes commands: nothing happens.
        watcher.publish("qortavo/all/command", json.dumps({"action": "clock", "kind": 0}))
        watcher.publish("qortavo/rooms/room 5/command", json.dumps({"action": "clock", "kind": 0}))
        operator.barrier(rooms)
        assert not any(state_of(watcher, r.name)["mode"] == "clock" for r in rooms)

        # Killed outright: the broker publishes the room's last will.
        os.kill(rooms[9].proc.pid, signal.SIGKILL)
        rooms[9].proc.wait()
        gone = watcher.wait_for(
            lambda w: (state_of(w, "room 9") or {}).get("online") is False and state_of(w, "room 9"),
            DEADLINE, "room 9 offline")
        assert gone["room"] == "room 9", gone
        live = rooms[:9]

        # The broker away for ten seconds: the displays go on, and every room comes back.
        watcher.close()
        operator.client.close()
        broker.stop()
        outage_start = time.monotonic()
        counting = rooms[0].web_state()["countdown"]["remaining"]
        picture = rooms[0].web_preview()
        wait_until(lambda: rooms[0].web_state()["countdown"]["remaining"] < counting - 1,
                   DEADLINE, "room 0 to count on without the broker")
        wait_until(lambda: rooms[0].web_preview() != picture, DEADLINE,
                   "room 0 to draw on without the broker")
        for r in live:
            assert r.proc.poll() is None, r.output()
        # The outage lasts ten seconds: a length of the scenario, not a wait for something.
        time.sleep(max(0.0, 10.0 - (time.monotonic() - outage_start)))
        broker.start()
        watcher = broker.client("viewer", "test-watcher-2")
        watcher.subscribe("qortavo/rooms/+/state", "qortavo/rooms/+/result",
                          "qortavo/rooms/+/preview")
        watcher.wait_for(lambda w: all_online(w, live), RECONNECT_DEADLINE,
                         "nine rooms back after the broker's restart")
        operator = Operator(broker, watcher)
        marker = operator.send("groups/west", {"action": "clock", "kind": 0})
        watcher.wait_for(lambda w: len(results_for(w, marker)) == 4, DEADLINE,
                         "four west rooms' results after the restart")
        operator.barrier(live)
        for r in live:
            assert (state_of(watcher, r.name)["mode"] == "clock") == (r in west), r.name
        for r in rooms[:9]:
            assert "mqttpassword" not in r.output() and PASSWORDS["room"] not in r.output()
        for r in live:
            r.stop_cleanly()
        print("plain broker: ten rooms, groups, last will and restart passed")
    except BaseException:
        report(broker, rooms)
        raise
    finally:
        close_run(watcher, rooms, broker)


def close_run(watcher, rooms, broker):
    """Ends what a run started, whatever state it is in."""
    if watcher:
        watcher.close()
    for r in rooms:
        r.stop()
    broker.stop()


def report(broker, rooms):
    """What the programs said, for a failed run."""
    print("--- broker:\n" + broker.log_text()[-3000:])
    for r in rooms:
        if r.home is not None:
            print("--- %s (exit %r):\n%s" % (r.name, r.proc.poll(), r.output()[-1500:]))


def make_certificates(workdir):
    """A CA, a broker certificate for localhost and 127.0.0.1 signed by it, and a second CA
    that signed nothing the broker has."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=workdir)
    for ca in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=Test %s" % ca, "-keyout", ca + ".key", "-out", ca + ".pem")
    with open(os.path.join(workdir, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
        "broker.key", "-out", "broker.csr")
    run("x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "broker.pem")
    return tuple(os.path.join(workdir, n) for n in ("ca.pem", "broker.pem", "broker.key",
                                                    "other-ca.pem"))


def tls_run(server, workdir):
    ca, cert, key, other_ca = make_certificates(workdir)
    broker = Broker(workdir, tls=(ca, cert, key))
    rooms = []
    watcher = None
    try:
        watcher = broker.client("viewer", "tls-watcher")
        watcher.subscribe("qortavo/rooms/+/state", "qortavo/rooms/+/result")
        # A command the broker keeps is not carried out by the rooms that find it when they
        # connect: they would carry it out again at every connection.
        setter = broker.client("operator", "tls-setter")
        setter.publish("qortavo/groups/stage/command",
                       json.dumps({"action": "clock", "kind": 0, "id": "kept"}), retain=True)
        setter.close()
        rooms = [Room(server, broker, "tls %d" % i, ["stage"], host="localhost", ca_file=ca)
                 for i in range(2)]
        stranger = Room(server, broker, "wrong ca", ["stage"], host="localhost",
                        ca_file=other_ca)
        rooms.append(stranger)
        watcher.wait_for(lambda w: all_online(w, rooms[:2]), DEADLINE, "two TLS rooms online")
        watcher.wait_for(lambda w: len(results_for(w, "kept")) == 2, DEADLINE,
                         "answers to the kept command")
        assert all(not r["ok"] and "retained" in r["error"]
                   for r in results_for(watcher, "kept").values())
        assert all(state_of(watcher, r.name)["mode"] == "startup" for r in rooms[:2])
        operator = Operator(broker, watcher)
        operator.client.publish("qortavo/groups/stage/command", b"", retain=True)
        # A countdown stamped by the relaying side a moment ago: the rooms' clocks (this
        # machine's) agree with the stamp, so they say nothing about it. (Where in its second
        # each room then is, is the business of the unit tests and the bench.)
        marker = operator.send("groups/stage", {"action": "countdown", "minutes": 3,
                                                "startAt": int(time.time() * 1000) - 300})
        watcher.wait_for(lambda w: len(results_for(w, marker)) == 2, DEADLINE, "two results")
        watcher.wait_for(lambda w: all(state_of(w, r.name)["mode"] == "countdown"
                                       for r in rooms[:2]), DEADLINE, "two countdowns")
        first = [state_of(watcher, r.name) for r in rooms[:2]]
        assert all("clockOffsetMs" not in s for s in first), first
        # A stamp ten seconds off: the room counts from the arrival and says its clock is off.
        marker = operator.send("rooms/tls 0", {"action": "countdown/stop"})
        watcher.wait_for(lambda w: results_for(w, marker), DEADLINE, "the stop's result")
        marker = operator.send("rooms/tls 0", {"action": "countdown", "minutes": 3,
                                               "startAt": int(time.time() * 1000) - 10000})
        offset = watcher.wait_for(
            lambda w: state_of(w, "tls 0").get("clockOffsetMs"), DEADLINE, "clockOffsetMs")
        assert 9000 < offset < 20000, offset
        assert state_of(watcher, "tls 0")["countdown"]["remaining"] >= 178
        # The room that cannot prove the broker never reaches it, and says why.
        wait_until(lambda: "cannot reach the broker" in stranger.output(), DEADLINE,
                   "the wrong-CA room's report")
        assert state_of(watcher, "wrong ca") is None
        for r in rooms:
            r.stop_cleanly()
        print("TLS broker: two rooms over TLS, the room with the wrong CA kept out")
    except BaseException:
        report(broker, rooms)
        raise
    finally:
        close_run(watcher, rooms, broker)


def main():
    server = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="qortavo-broker-")
    try:
        started = time.monotonic()
        os.mkdir(os.path.join(workdir, "plain"))
        plain_run(server, os.path.join(workdir, "plain"))
        os.mkdir(os.path.join(workdir, "tls"))
        tls_run(server, os.path.join(workdir, "tls"))
        print("rooms broker test passed in %.1f s" % (time.monotonic() - started))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
