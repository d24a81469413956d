#!/usr/bin/env python3
"""Figures of the rooms link against a Mosquitto broker and ten headless rooms it starts
itself (the same broker and rooms as the end-to-end test):
  - a command published to every room to each room's changed picture on the broker, p50 and
    p99, beside the same command to its result (the broker both ways and the command);
  - the spread of one countdown's second change over the ten rooms, started by one stamped
    command (taken from the arrival of the state messages, which each room publishes in the
    pass its second changes), beside the spread of the same command's results;
  - the CPU of an idle server with its broker link, beside the same server without one;
  - the test broker's own throughput for messages of a picture's and of a state's size
    (mosquitto_pub to mosquitto_sub through it, QoS 1), the figure a many-rooms estimate
    rests on.
Prints one tab-separated row per figure (figure, value, unit, baseline, baseline name,
note) and asserts nothing. Usage: rooms_bench.py SERVER_BINARY"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from rooms_broker_test import PASSWORDS, Broker, Room  # noqa: E402
from web_bench import pct, row  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu(room, seconds):
    start_cpu, start = cpu_seconds(room.proc.pid), time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(room.proc.pid) - start_cpu) / (time.monotonic() - start)


def broker_throughput(broker, size, count):
    """Messages of `size` bytes per second through the broker, one publisher and one
    subscriber, from the first publish to the last message received, and how many of the
    `count` sent arrived (a broker drops what a slow subscriber's queue cannot hold)."""
    topic = "qortavo/rooms/bench-load/preview"
    login = ["-h", "127.0.0.1", "-p", str(broker.port), "-q", "1"]
    # Line-buffered, so that its SUBACK line arrives before anything is published.
    sub = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", *login, "-u", "viewer",
                            "-P", PASSWORDS["viewer"], "-t", topic, "-d", "-F", "%l"],
                           stdout=subprocess.PIPE, text=True)
    received = {"n": 0, "last": 0.0}

    def tally():
        for line in sub.stdout:
            if "received PUBLISH" in line:
                received["n"] += 1
                received["last"] = time.monotonic()
    try:
        end = time.monotonic() + 20
        while time.monotonic() < end:
            line = sub.stdout.readline()
            if not line or "SUBACK" in line:
                break
        counter = threading.Thread(target=tally, daemon=True)
        counter.start()
        payload = ("x" * (size - 1) + "\n") * count
        start = time.monotonic()
        subprocess.run(["mosquitto_pub", *login, "-u", "room", "-P", PASSWORDS["room"],
                        "-t", topic, "-l"], input=payload, text=True, check=True, timeout=120)
        # Until everything is in, or nothing more has come for a second.
        while received["n"] < count and time.monotonic() - max(received["last"], start) < 1:
            time.sleep(0.05)
        return received["n"] / max(received["last"] - start, 1e-6), received["n"]
    finally:
        sub.kill()
        sub.wait()


def main():
    server = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="qortavo-rooms-bench-")
    broker = Broker(workdir)
    rooms = []
    try:
        watcher = broker.client("viewer", "bench-watcher")
        watcher.subscribe("qortavo/rooms/+/state", "qortavo/rooms/+/result",
                          "qortavo/rooms/+/preview")
        rooms = [Room(server, broker, "bench %d" % i, ["all"]) for i in range(10)]
        names = {r.name for r in rooms}
        watcher.wait_for(lambda w: all(("qortavo/rooms/%s/preview" % n) in w.retained
                                       for n in names), 30, "ten pictures")
        operator = broker.client("operator", "bench-operator")

        # Command to picture: a new text color each round, so every picture changes; rounds
        # 1.5 s apart, so the once-a-second limit of the pictures never holds one back.
        picture_ms, result_ms = [], []
        for round_number in range(8):
            time.sleep(1.5)
            mark = len(watcher.messages)
            color = "%02X%02X00" % (40 + 25 * round_number, 200 - 20 * round_number)
            sent = time.time()
            operator.publish("qortavo/all/command", json.dumps(
                {"action": "text", "text": "Round %d" % round_number, "colour": color,
                 "id": round_number}))

            def arrived(w):
                new = w.messages[mark:]
                pictures = {t.split("/")[2]: at for t, _, _, at in new if t.endswith("/preview")}
                results = {json.loads(p)["room"]: at for t, p, _, at in new
                           if t.endswith("/result") and json.loads(p).get("id") == round_number}
                return (pictures, results) if len(pictures) == 10 and len(results) == 10 else None
            pictures, results = watcher.wait_for(arrived, 20, "round %d" % round_number)
            picture_ms += [1000 * (at - sent) for at in pictures.values()]
            result_ms += [1000 * (at - sent) for at in results.values()]
        row("Rooms: command to changed picture on the broker, ten rooms, p50",
            statistics.median(picture_ms), "ms", statistics.median(result_ms),
            "command to result, p50", "%d pictures" % len(picture_ms))
        row("Rooms: command to changed picture on the broker, ten rooms, p99",
            pct(picture_ms, 99), "ms", pct(result_ms, 99), "command to result, p99")

        # One stamped countdown in every room: when does each room's second change?
        time.sleep(1.5)
        mark = len(watcher.messages)
        operator.publish("qortavo/all/command", json.dumps(
            {"action": "countdown", "minutes": 5, "startAt": int(time.time() * 1000), "id": "cd"}))
        def counted_six_seconds(w):
            for n in names:
                countdown = json.loads(w.retained["qortavo/rooms/%s/state" % n])["countdown"]
                if countdown["state"] != "running" or countdown["remaining"] > 294:
                    return False
            return True
        watcher.wait_for(counted_six_seconds, 30, "six seconds of countdown")
        changes = {}
        result_times = []
        for topic, payload, _, at in watcher.messages[mark:]:
            message = json.loads(payload) if not topic.endswith("/preview") else None
            if topic.endswith("/result") and message.get("id") == "cd":
                result_times.append(at)
            if topic.endswith("/state") and message.get("countdown", {}).get("state") == "running":
                remaining = message["countdown"]["remaining"]
                changes.setdefault(remaining, {}).setdefault(message["room"], at)
        spreads = [1000 * (max(t.values()) - min(t.values()))
                   for remaining, t in changes.items() if remaining < 299 and len(t) == 10]
        row("Rooms: countdown second change, spread over ten rooms, worst of %d" % len(spreads),
            max(spreads) if spreads else "", "ms",
            1000 * (max(result_times) - min(result_times)) if len(result_times) == 10 else "",
            "spread of the command's results", "median %.1f ms" % statistics.median(spreads)
            if spreads else "no full second seen")
        watcher.close()
        operator.close()
        for r in rooms:
            r.stop()

        # An idle server with and without its link (the clock is not running: only the link
        # and the display's timers work).
        linked = Room(server, broker, "bench idle", ["all"])
        rooms = [linked]
        time.sleep(2)
        with_link = idle_cpu(linked, 10)
        linked.stop()
        plain = Room(server, broker, "bench plain", ["all"], host="")
        rooms = [plain]
        time.sleep(2)
        without = idle_cpu(plain, 10)
        row("Rooms: idle server CPU with its broker link", with_link, "%core", without,
            "the same server without a link")
        plain.stop()
        rooms = []
        pictures, pictures_in = broker_throughput(broker, 8 * 1024, 4000)
        states, states_in = broker_throughput(broker, 512, 20000)
        row("Rooms: broker throughput, 8 KiB messages (a picture)", pictures, "msg/s", "", "",
            "%.1f MB/s; %d of 4000 arrived" % (pictures * 8 * 1024 / 1e6, pictures_in))
        row("Rooms: broker throughput, 512 B messages (a state)", states, "msg/s", "", "",
            "%d of 20000 arrived" % states_in)
    finally:
        for r in rooms:
            r.stop()
        broker.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
