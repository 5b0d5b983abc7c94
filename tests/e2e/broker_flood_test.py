"""Play while another local account floods the session broker: the real
launcher, the stand-in services and the stand-in game as in launch_test.py,
plus a process running as `nobody` that connects to the launcher's loopback
listener as soon as it opens, as fast as it can, and keeps every connection
the far side leaves open. The game must still get its ticket.

Needs root (to run the flooder as another user); runs inside
dbus-run-session (for the keyring of the saved sign-in)."""
import ast
import os
import subprocess
import threading
import time
import unittest

import launch_test
from harness import LauncherTestCase, start_fake_services, unlock_keyring

# Floods each port named on its standard input; prints its connection counts.
FLOODER = r"""
import select, socket, sys, threading, time

counts = {}
lock = threading.Lock()

def flood(port):
    held = []
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.001)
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

def show():
    while True:
        time.sleep(0.2)
        with lock:
            print("counts", dict(counts), flush=True)

threading.Thread(target=show, daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    threading.Thread(target=flood, args=(int(line),), daemon=True).start()
"""


def loopback_listeners():
    """Port of every socket listening on 127.0.0.1, by socket inode."""
    found = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and fields[1].startswith("0100007F:"):
                found[fields[9]] = int(fields[1].split(":")[1], 16)
    return found


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
    except OSError:
        pass
    return inodes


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
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, cwd="/")
        self.addCleanup(lambda: (self.flooder.kill(), self.flooder.wait(10)))
        self.assertEqual(self.flooder.stdout.readline().strip(), "ready")
        self.flood_lines = []
        threading.Thread(target=lambda: self.flood_lines.extend(self.flooder.stdout), daemon=True).start()

    def aim_at_listeners_of(self, pid):
        """Hands the flooder each loopback listener the launcher opens (the
        broker's), as soon as it shows up; other tests' ports stay untouched."""
        self.aiming = True
        aimed = set()

        def aim():
            while self.aiming:
                mine = socket_inodes(pid)
                for inode, port in loopback_listeners().items():
                    if inode in mine and port not in aimed:
                        aimed.add(port)
                        self.flooder.stdin.write(f"{port}\n")
                        self.flooder.stdin.flush()
                time.sleep(0.002)

        threading.Thread(target=aim, daemon=True).start()
        self.addCleanup(lambda: setattr(self, "aiming", False))

    def flood_counts(self):
        self.aiming = False
        self.flooder.kill()
        self.flooder.wait(10)
        last = {}
        for line in list(self.flood_lines):
            if line.startswith("counts "):
                last = ast.literal_eval(line[len("counts "):].strip())
        return last

    def test_play_gets_its_ticket_while_another_user_floods_the_broker(self):
        launcher = self.launch(launch_test.PROBE)
        self.aim_at_listeners_of(launcher.proc.pid)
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
