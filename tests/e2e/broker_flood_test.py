"""Play while another local account floods the session broker: the real
launcher, the stand-in services and the stand-in game as in launch_test.py,
plus a process running as `nobody` that connects to every new loopback
listener as fast as it can and keeps every connection the far side leaves
open. The game must still get its ticket.

Needs root (to run the flooder as another user); runs inside
dbus-run-session (for the keyring of the saved sign-in)."""
import ast
import os
import subprocess
import threading
import unittest

import launch_test
from harness import LauncherTestCase, start_fake_services, unlock_keyring

# Watches /proc/net/tcp for listeners on 127.0.0.1 that were not there when
# it started and floods each of them; prints its connection counts.
FLOODER = r"""
import select, socket, threading, time

def listeners():
    found = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and fields[1].startswith("0100007F:"):
                found.add(int(fields[1].split(":")[1], 16))
    return found

counts = {}
lock = threading.Lock()

def flood(port):
    held = []
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            if port not in listeners():
                return
            continue
        with lock:
            counts[port] = counts.get(port, 0) + 1
        held.append(s)
        # Keep what the far side keeps open; drop what it closed.
        readable, _, _ = select.select(held, [], [], 0)
        for dead in readable:
            held.remove(dead)
            dead.close()
        while len(held) > 512:
            held.pop(0).close()

seen = listeners()
print("ready", flush=True)
shown = time.monotonic()
while True:
    for port in listeners() - seen:
        seen.add(port)
        threading.Thread(target=flood, args=(port,), daemon=True).start()
    if time.monotonic() - shown > 0.2:
        shown = time.monotonic()
        with lock:
            print("counts", dict(counts), flush=True)
    time.sleep(0.005)
"""


class BrokerFloodTest(LauncherTestCase):
    def setUp(self):
        super().setUp()
        if not launch_test.FAKE_SERVICES or not launch_test.STANDIN_JAR:
            self.skipTest("needs QV_FAKE_SERVICES and QV_STANDIN_JAR")
        if os.getuid() != 0:
            self.skipTest("needs root to run the flooder as another user")
        start_fake_services(self, "--stand-in-game", launch_test.STANDIN_JAR)
        unlock_keyring(self, self.home)
        self.home.env["QV_STANDIN_MODE"] = "ticket:3000"
        self.flooder = subprocess.Popen(["runuser", "-u", "nobody", "--", "python3", "-c", FLOODER],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd="/")
        self.addCleanup(lambda: (self.flooder.kill(), self.flooder.wait(10)))
        self.assertEqual(self.flooder.stdout.readline().strip(), "ready")
        self.flood_lines = []
        threading.Thread(target=lambda: self.flood_lines.extend(self.flooder.stdout), daemon=True).start()

    def flood_counts(self):
        self.flooder.kill()
        self.flooder.wait(10)
        last = {}
        for line in list(self.flood_lines):
            if line.startswith("counts "):
                last = ast.literal_eval(line[len("counts "):].strip())
        return last

    def test_play_gets_its_ticket_while_another_user_floods_the_broker(self):
        launcher = self.launch(launch_test.PROBE)
        self.assertIsNotNone(launcher.window(), "no window titled Quorvale")
        match = launcher.wait_output(r"QV-PROBE (\{.*\})", timeout=150)
        counts = self.flood_counts()
        self.assertIsNotNone(match, launcher.output() + "\nflood: " + repr(counts))
        report = launch_test.json.loads(match.group(1))
        self.assertEqual(report["signIn"], "signed in as Tester")
        self.assertTrue(report["pack"]["ready"], report["pack"])
        self.assertEqual(report["launch"], "null")
        self.assertEqual(report["exits"], [{"code": 0, "message": "Игра завершена", "success": True}])
        with open(os.path.join(self.home.env["XDG_DATA_HOME"], ".quorvale", "client-embercrest", "instance",
                               "standin-ticket.txt"), encoding="utf-8") as f:
            self.assertTrue(f.read().startswith("ok ticket-"))
        # The flood really reached a listener of the launch (the broker's).
        self.assertTrue(counts and max(counts.values()) > 50, counts)


if __name__ == "__main__":
    unittest.main(verbosity=2)
