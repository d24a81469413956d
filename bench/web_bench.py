#!/usr/bin/env python3
"""Figures of the server's web front against a headless server it starts itself:
  - a command to a new server frame, over HTTP beside the same command over TCP (the frame
    is seen as a changed preview, polled the same way for both);
  - a command to the picture received by a WebSocket client;
  - TCP ping p99 of 50 controllers while 200 WebSocket viewers watch a running clock,
    beside the same without viewers, and the server's CPU use meanwhile. The viewers are
    one Python process on the same machine, run at the lowest priority: they stand for
    browsers on other machines, and on two cores their own work would otherwise compete
    with the server and the pinging controllers for the CPU;
  - the server's resident memory with 200 viewers, beside none.
Prints one tab-separated row per figure (figure, value, unit, baseline, baseline name,
note) and asserts nothing. Usage: web_bench.py SERVER_BINARY [--rounds=N]"""

import asyncio
import json
import os
import select
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from web_support import WebServer  # noqa: E402

import websockets  # noqa: E402


# Quiet and watched windows of pings taken in turn; the medians of each kind compare.
WINDOWS = 5


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def row(figure, value, unit, baseline="", baseline_name="", note=""):
    fmt = lambda v: "" if v == "" else ("%.2f" % v)  # noqa: E731
    print("\t".join([figure, fmt(value), unit, fmt(baseline), baseline_name, note]))
    sys.stdout.flush()


class Tcp:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")

    def reply(self):
        while b"\n\r" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise OSError("closed")
            self.buffer += data
        text, self.buffer = self.buffer.split(b"\n\r", 1)
        return text


def texts(i):
    colour = "FF0000" if i % 2 else "00FF00"
    return "T%d" % i, colour


def command_to_frame(server, rounds):
    """ms from sending a text command until the preview differs, for HTTP and TCP."""
    tcp = Tcp(server.port)
    results = {"http": [], "tcp": []}
    previous = server.preview()
    for i in range(rounds * 2):
        via = "http" if i % 2 == 0 else "tcp"
        text, colour = texts(i)
        start = time.monotonic()
        if via == "http":
            server.command("text", {"text": text, "colour": colour})
        else:
            tcp.send('2#0#%s#"%s"' % (colour, text))
        end = start + 5
        while time.monotonic() < end:
            now = server.preview()
            if now and now != previous:
                results[via].append((time.monotonic() - start) * 1000)
                previous = now
                break
            time.sleep(0.002)
    tcp.sock.close()
    return results


async def command_to_socket_picture(server, rounds):
    latencies = []
    url = "ws://127.0.0.1:%d/api/events" % server.web_port
    async with websockets.connect(url, max_size=None) as ws:
        # Drain what the connection brings first.
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 0.5)
        except asyncio.TimeoutError:
            pass
        for i in range(rounds):
            text, colour = texts(i)
            start = time.monotonic()
            await asyncio.to_thread(server.command, "text", {"text": text, "colour": colour})
            while True:
                message = await asyncio.wait_for(ws.recv(), 5)
                if isinstance(message, bytes):
                    latencies.append((time.monotonic() - start) * 1000)
                    break
            await asyncio.sleep(0.15)  # keeps each round inside the picture rate
    return latencies


def ping_p99(port, controllers=50, seconds=6.0):
    clients = [Tcp(port) for _ in range(controllers)]
    latencies = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for c in clients:
            start = time.monotonic()
            c.send("1")
            c.reply()
            latencies.append((time.monotonic() - start) * 1000)
    for c in clients:
        c.sock.close()
    return pct(latencies, 99), len(latencies)


VIEWER_SCRIPT = r"""
import asyncio, sys, websockets
async def viewer(url, counts, i):
    async with websockets.connect(url, max_size=None) as ws:
        async for message in ws:
            counts[i] += 1
async def main(url, n):
    counts = [0] * n
    tasks = [asyncio.create_task(viewer(url, counts, i)) for i in range(n)]
    await asyncio.sleep(0.5)
    while True:
        print(sum(1 for c in counts if c > 0), flush=True)
        await asyncio.sleep(0.5)
asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


def start_viewers(server, n):
    proc = subprocess.Popen([sys.executable, "-c", VIEWER_SCRIPT,
                             "ws://127.0.0.1:%d/api/events" % server.web_port, str(n)],
                            stdout=subprocess.PIPE, text=True, preexec_fn=lambda: os.nice(19))
    end = time.monotonic() + 60
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line or int(line) >= n:
            break
    return proc


def server_cpu(server, seconds):
    """Per cent of one core the server used over the next seconds."""
    def used():
        fields = open("/proc/%d/stat" % server.proc.pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    start = used()
    time.sleep(seconds)
    return (used() - start) / seconds * 100


def main():
    binary = os.path.abspath(sys.argv[1])
    rounds = 30
    for arg in sys.argv[2:]:
        if arg.startswith("--rounds="):
            rounds = int(arg.split("=", 1)[1])
    server = WebServer(binary)
    try:
        frames = command_to_frame(server, rounds)
        for via, name in (("http", "HTTP"), ("tcp", "TCP")):
            if not frames[via]:
                row("Command over %s to server frame, p50" % name, "", "ms", note="no frames seen")
        if frames["http"] and frames["tcp"]:
            row("Web: command over HTTP to server frame, p50", statistics.median(frames["http"]),
                "ms", statistics.median(frames["tcp"]), "same command over TCP",
                "frame seen as a changed preview.jpg, polled every 2 ms")
            row("Web: command over HTTP to server frame, p99", pct(frames["http"], 99), "ms",
                pct(frames["tcp"], 99), "same command over TCP")

        socket_pictures = asyncio.run(command_to_socket_picture(server, rounds))
        row("Web: command to picture at a WebSocket client, p50",
            statistics.median(socket_pictures), "ms", 370, "controller's 700 ms poll (design)")
        row("Web: command to picture at a WebSocket client, p99", pct(socket_pictures, 99), "ms")

        server.command("clock", {"kind": 1})
        time.sleep(1)
        cpu_quiet = server_cpu(server, 5)
        rss_quiet = server.rss_kib()
        # A p99 of a few seconds of pings moves a lot from one window to the next on a
        # shared machine: quiet and watched windows take turns, and the medians compare.
        quiet, busy, pings = [], [], [0, 0]
        for turn in range(WINDOWS):
            p99, n = ping_p99(server.port, seconds=3.0)
            quiet.append(p99)
            pings[0] += n
            viewers = start_viewers(server, 200)
            try:
                time.sleep(2)
                if turn == 0:
                    cpu_viewers = server_cpu(server, 5)
                    rss_viewers = server.rss_kib()
                p99, n = ping_p99(server.port, seconds=3.0)
                busy.append(p99)
                pings[1] += n
            finally:
                viewers.kill()
                viewers.wait()
        busy_p99, quiet_p99 = statistics.median(busy), statistics.median(quiet)
        row("Web: TCP ping p99, 50 controllers, clock running, 200 WebSocket viewers", busy_p99,
            "ms", quiet_p99, "same without viewers",
            "median of %d windows each: %s vs %s; %d and %d pings; ratio %.1fx"
            % (WINDOWS, "/".join("%.3f" % v for v in busy), "/".join("%.3f" % v for v in quiet),
               pings[1], pings[0], busy_p99 / quiet_p99))
        row("Web: server CPU, clock running, 200 WebSocket viewers", cpu_viewers, "%core",
            cpu_quiet, "same without viewers")
        row("Web: server RSS with 200 WebSocket viewers", rss_viewers / 1024, "MiB",
            rss_quiet / 1024, "same server without viewers")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
