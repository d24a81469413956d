"""A small MQTT 3.1.1 client for the tests (standard library only): connect with a user and
password, over TLS if asked, subscribe, publish, and collect what arrives on a thread of its
own. Enough to play an operator and to watch the rooms; nothing of a general client.

One thread does all reading and writing on the socket once connected: a TLS connection must
not be read and written from two threads at once. Other threads queue what they send."""

import os
import select
import socket
import ssl
import struct
import threading
import time


def _string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("!H", len(data)) + data


def _remaining_length(n):
    out = b""
    while True:
        byte = n % 128
        n //= 128
        out += bytes([byte | (0x80 if n else 0)])
        if not n:
            return out


class MqttClient:
    def __init__(self, port, client_id, user=None, password=None, ca_file=None,
                 host="127.0.0.1", server_name=None, keepalive=60, timeout=10.0):
        raw = socket.create_connection((host, port), timeout=timeout)
        if ca_file:
            context = ssl.create_default_context(cafile=ca_file)
            raw = context.wrap_socket(raw, server_hostname=server_name or host)
        self.sock = raw
        self.lock = threading.Condition()
        self.messages = []  # (topic, payload bytes, retained)
        self.retained = {}  # topic -> last payload seen (retained or not)
        self.acks = {}      # packet id -> SUBACK return codes
        self.closed = False
        self.next_id = 1
        flags = 0x02  # clean session
        payload = _string(client_id)
        if user is not None:
            flags |= 0x80
            payload += _string(user)
            if password is not None:
                flags |= 0x40
                payload += _string(password)
        variable = _string("MQTT") + bytes([4, flags]) + struct.pack("!H", keepalive)
        self._send(0x10, variable + payload)
        kind, body = self._read_packet()
        if kind >> 4 != 2 or len(body) < 2:
            raise ConnectionError("no CONNACK")
        self.connack = body[1]
        if self.connack != 0:
            self.sock.close()
            raise PermissionError("broker refused the connection: %d" % self.connack)
        self.sock.settimeout(None)
        self.outbox = []
        self.wake_read, self.wake_write = os.pipe()
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()

    def _send(self, header, body):
        self.sock.sendall(bytes([header]) + _remaining_length(len(body)) + body)

    def _queue(self, header, body):
        with self.lock:
            if self.closed:
                return
            self.outbox.append(bytes([header]) + _remaining_length(len(body)) + body)
        os.write(self.wake_write, b"x")

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def _read_packet(self):
        header = self._read_exact(1)[0]
        length, shift = 0, 0
        while True:
            byte = self._read_exact(1)[0]
            length += (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        return header, self._read_exact(length)

    def _read_loop(self):
        try:
            while True:
                pending = getattr(self.sock, "pending", lambda: 0)()
                if not pending:
                    ready, _, _ = select.select([self.sock, self.wake_read], [], [])
                    if self.wake_read in ready:
                        os.read(self.wake_read, 4096)
                        with self.lock:
                            outgoing, self.outbox = self.outbox, []
                        for data in outgoing:
                            if data is None:
                                return
                            self.sock.sendall(data)
                        if self.sock not in ready:
                            continue
                header, body = self._read_packet()
                kind = header >> 4
                if kind == 3:  # PUBLISH
                    qos = (header >> 1) & 3
                    retained = bool(header & 1)
                    topic_length = struct.unpack("!H", body[:2])[0]
                    topic = body[2:2 + topic_length].decode()
                    rest = body[2 + topic_length:]
                    if qos:
                        packet_id = rest[:2]
                        rest = rest[2:]
                        self._send(0x40, packet_id)  # PUBACK, on this thread
                    with self.lock:
                        self.messages.append((topic, rest, retained, time.time()))
                        self.retained[topic] = rest
                        self.lock.notify_all()
                elif kind == 9:  # SUBACK
                    packet_id = struct.unpack("!H", body[:2])[0]
                    with self.lock:
                        self.acks[packet_id] = list(body[2:])
                        self.lock.notify_all()
        except (OSError, ConnectionError, ValueError):
            pass
        finally:
            with self.lock:
                self.closed = True
                self.lock.notify_all()
            try:
                self.sock.close()
            except OSError:
                pass

    def subscribe(self, *topics, timeout=10.0):
        with self.lock:
            packet_id = self.next_id
            self.next_id += 1
        body = struct.pack("!H", packet_id)
        for topic in topics:
            body += _string(topic) + bytes([1])
        self._queue(0x82, body)
        with self.lock:
            if not self.lock.wait_for(lambda: packet_id in self.acks, timeout):
                raise AssertionError("no SUBACK")
            return self.acks[packet_id]

    def publish(self, topic, payload, retain=False):
        if isinstance(payload, str):
            payload = payload.encode()
        self._queue(0x30 | (1 if retain else 0), _string(topic) + payload)

    def wait_for(self, condition, timeout, what):
        """Waits until condition(self) is true (checked whenever a message comes);
        returns its value."""
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                value = condition(self)
                if value:
                    return value
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
                self.lock.wait(min(left, 0.5))

    def close(self):
        """Says goodbye (everything queued before goes out first) and ends the thread."""
        self._queue(0xE0, b"")  # DISCONNECT
        with self.lock:
            self.outbox.append(None)
        os.write(self.wake_write, b"x")
        self.reader.join(10)
        os.close(self.wake_read)
        os.close(self.wake_write)
