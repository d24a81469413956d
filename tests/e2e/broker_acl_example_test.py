"""The broker access list that README.md gives operators, run in a real Mosquitto broker
started here on a free loopback port: with one broker user per room named like the room,
each room may write its own state, result and picture and read the commands, but not write
another room's topics or any command; the user `operator` may publish commands. An access
list that lets a room command the others, or keeps the operator out, fails here.

Usage: broker_acl_example_test.py README_PATH"""

import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rooms_broker_test import DEADLINE, Broker  # noqa: E402

USERS = {"hall-b": "hall-b-pw", "hall-c": "hall-c-pw", "operator": "operator-pw"}


def readme_acl(readme_path):
    """The first fenced block after the warning about who may publish commands."""
    with open(readme_path, encoding="utf-8") as f:
        text = f.read()
    warning = text.index("Whoever may publish to the command topics drives every room")
    block = re.search(r"```[^\n]*\n(.*?)```", text[warning:], re.S)
    if not block:
        raise AssertionError("README.md has no access list after the warning")
    return block.group(1)


# (publisher, topic, whether the access list lets it through)
CASES = [
    ("hall-b", "qortavo/rooms/hall-b/state", True),
    ("hall-b", "qortavo/rooms/hall-b/result", True),
    ("hall-b", "qortavo/rooms/hall-b/preview", True),
    ("hall-b", "qortavo/rooms/hall-c/state", False),
    ("hall-b", "qortavo/all/command", False),
    ("hall-b", "qortavo/groups/west/command", False),
    ("hall-b", "qortavo/rooms/hall-c/command", False),
    ("operator", "qortavo/all/command", True),
    ("operator", "qortavo/groups/west/command", True),
    ("operator", "qortavo/rooms/hall-c/command", True),
]


def main():
    acl_text = readme_acl(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="qortavo-acl-")
    broker = None
    clients = []
    try:
        broker = Broker(workdir, users=USERS, acl_text=acl_text)
        watcher = broker.client("operator", "watcher")
        clients.append(watcher)
        watcher.subscribe("qortavo/#")
        # A room reads the commands meant for it.
        room_c = broker.client("hall-c", "room-c")
        clients.append(room_c)
        room_c.subscribe("qortavo/all/command", "qortavo/groups/west/command",
                         "qortavo/rooms/hall-c/command")
        publishers = {}
        for user in ("hall-b", "operator"):
            publishers[user] = broker.client(user, "pub-" + user)
            clients.append(publishers[user])
        for number, (user, topic, _) in enumerate(CASES):
            publishers[user].publish(topic, "case %d" % number)
        # What one client sends arrives in order: once its last message (on a topic it may
        # write) is in, everything it was allowed before it is in too.
        publishers["hall-b"].publish("qortavo/rooms/hall-b/result", "end")
        publishers["operator"].publish("qortavo/rooms/hall-c/command", "end")
        watcher.wait_for(lambda w: sum(1 for _, p, _, _ in w.messages if p == b"end") == 2,
                         DEADLINE, "both publishers' last messages")
        arrived = {payload.decode() for _, payload, _, _ in watcher.messages}
        failures = []
        for number, (user, topic, allowed) in enumerate(CASES):
            if (("case %d" % number) in arrived) != allowed:
                failures.append("%s %s %s" % (user, "could not write" if allowed
                                               else "could write", topic))
        room_c.wait_for(lambda c: any(p == b"end" for _, p, _, _ in c.messages), DEADLINE,
                        "the operator's command at the room")
        commands_read = {payload.decode() for _, payload, _, _ in room_c.messages}
        for number, (user, topic, allowed) in enumerate(CASES):
            if user == "operator" and ("case %d" % number) not in commands_read:
                failures.append("hall-c could not read " + topic)
        if failures:
            raise AssertionError("the README's access list:\n%s\ngot wrong:\n  %s"
                                 % (acl_text, "\n  ".join(failures)))
        print("the README's access list holds: %d cases" % len(CASES))
    finally:
        for client in clients:
            client.close()
        if broker:
            broker.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
