"""Runs the real launcher in the X server this process was started under
(xvfb-run) with openbox, a fresh HOME and fresh XDG folders per launcher."""
import atexit
import base64
import http.server
import threading
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

LAUNCHER = os.environ.get("QV_LAUNCHER", "")
FAKE_SERVICES = os.environ.get("QV_FAKE_SERVICES", "")
# Marks the environment of a launcher a test starts, and so of everything it
# starts in turn, with a value of that launcher's own.
RUN_MARK = "QV_E2E_RUN"


# Page helpers for probes that drive the launcher through its commands:
# `settled` (start-up has left the updater, or stopped with its retry button)
# and `idle` (waits until no pack job runs; its last status, or null).
PROBE_HELPERS = r"""
  const bridge = window.__quorvale;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const settled = () => document.body.dataset.screen !== "updater" || !document.getElementById("retry-boot").hidden;
  const idle = async () => {
    for (let i = 0; i < 600; i++) {
      const s = await bridge.invoke("qv_pack_status", {});
      if (!s.active) return s;
      await sleep(100);
    }
    return null;
  };
"""


def wait_until(predicate, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def run(*argv, timeout=10):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


# A one-pixel PNG: what the outside server answers to every request.
PNG_1PX = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


class OutsideServer:
    """An address outside the application on loopback that counts every request."""

    def __init__(self):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.hits += 1
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(PNG_1PX)))
                self.end_headers()
                self.wfile.write(PNG_1PX)

            def log_message(self, *args):
                pass

        self.hits = 0
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Home:
    """A private user: HOME, XDG folders and a runtime folder of mode 0700."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="qv-e2e-")
        self.env = dict(os.environ)
        for key, sub in (("HOME", "home"), ("XDG_DATA_HOME", "home/.local/share"),
                         ("XDG_STATE_HOME", "home/.local/state"), ("XDG_CACHE_HOME", "home/.cache"),
                         ("XDG_CONFIG_HOME", "home/.config"), ("XDG_RUNTIME_DIR", "run")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[key] = path
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.env["NO_AT_BRIDGE"] = "1"
        self.env.pop("QUORVALE_E2E_SCRIPT", None)

    def path(self, *parts):
        return os.path.join(self.env["HOME"], *parts)

    def log_file(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "quorvale", "logs", "quorvale.log")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Launcher:
    def __init__(self, home, probe_js=None):
        self.home = home
        self.env = dict(home.env)
        self.out_path = os.path.join(home.root, f"launcher-{time.monotonic_ns()}.out")
        if probe_js is not None:
            probe = os.path.join(home.root, f"probe-{time.monotonic_ns()}.js")
            with open(probe, "w", encoding="utf-8") as f:
                f.write(probe_js)
            self.env["QUORVALE_E2E_SCRIPT"] = probe
        # Every process the launcher starts inherits the mark: stop() waits for them all.
        self.env[RUN_MARK] = self.out_path
        self.proc = None

    def start(self):
        self._out = open(self.out_path, "w")
        self.proc = subprocess.Popen([LAUNCHER], env=self.env, stdout=self._out, stderr=subprocess.STDOUT)
        return self

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_output(self, pattern, timeout=30.0):
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.output()), timeout)

    def window(self, timeout=30.0):
        def find():
            ids = visible_windows(self.proc.pid)
            return ids[0] if ids else None
        return wait_until(find, timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self.proc:
            self._out.close()
            # The page's processes end after the launcher and still write into
            # the private home as they go (the graphics driver's shader cache).
            wait_until(lambda: not processes_marked(self.out_path), 10)


def processes_marked(value):
    """The live processes whose environment holds RUN_MARK=value."""
    entry = f"{RUN_MARK}={value}".encode() + b"\0"
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue
        # An exited process that is not yet reaped shows no environment.
        if environ.startswith(entry) or b"\0" + entry in environ:
            found.append(int(pid))
    return found


def visible_windows(pid, name="^Quorvale$"):
    """The shown windows of one process whose title matches. --all: xdotool
    otherwise takes either condition, and a window another launcher left on
    the display would do."""
    return run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", name).stdout.split()


def window_state(window_id):
    return run("xprop", "-id", window_id, "_NET_WM_STATE").stdout


def window_position(window_id):
    out = run("xdotool", "getwindowgeometry", window_id).stdout
    m = re.search(r"Position: (-?\d+),(-?\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def window_geometry(window_id):
    out = run("xdotool", "getwindowgeometry", window_id).stdout
    m = re.search(r"Geometry: (\d+)x(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


SERVICE_VARIABLES = ("QUORVALE_ACCOUNT_SERVICE", "QUORVALE_CONTENT_SERVICE", "QUORVALE_STATUS_SERVICE")


def start_fake_services(test, *args):
    """qv-fake-services on free ports until the test ends. Their addresses
    (QUORVALE_*_SERVICE) go into os.environ and the test's home, so every
    launcher started after this reaches them; they are also returned."""
    services = subprocess.Popen([FAKE_SERVICES, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    test.addCleanup(lambda: (services.terminate(), services.wait(10), services.stdout.close()))
    lines, addresses = [], {}
    while (line := services.stdout.readline()) and line.strip() != "ready":
        lines.append(line)
        key, _, value = line.strip().partition("=")
        if key in SERVICE_VARIABLES:
            addresses[key] = value
    test.assertEqual(line.strip(), "ready", lines)
    test.assertEqual(sorted(addresses), sorted(SERVICE_VARIABLES), lines)
    saved = {key: os.environ.get(key) for key in SERVICE_VARIABLES}

    def restore():
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
    test.addCleanup(restore)
    os.environ.update(addresses)
    home = getattr(test, "home", None)
    if home is not None:
        home.env.update(addresses)
    return addresses


def service_address(variable):
    """The address of a stand-in service started by start_fake_services."""
    return os.environ[variable]


def unlock_keyring(test, home):
    """A fresh unlocked gnome-keyring in the current D-Bus session, its variables in home.env."""
    # The daemon keeps its standard output open, so it goes to a file.
    with open(os.path.join(home.root, "keyring.env"), "w+") as out:
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                                 input=b"e2e-keyring", env=home.env, stdout=out,
                                 stderr=subprocess.DEVNULL, timeout=20)
        out.seek(0)
        variables = out.read()
    test.assertEqual(keyring.returncode, 0)
    for line in variables.splitlines():
        key, _, value = line.partition("=")
        if key and value:
            home.env[key] = value
    # The daemon takes its bus name after it has daemonized; a secrets call
    # before that would have the bus start a second, locked daemon that prompts.
    deadline = time.monotonic() + 30
    while True:
        owned = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"], env=home.env, capture_output=True, text=True)
        if "boolean true" in owned.stdout:
            return
        if time.monotonic() > deadline:
            test.fail(f"the keyring daemon never took its bus name: {owned.stdout}{owned.stderr}")
        time.sleep(0.05)


class LauncherTestCase(unittest.TestCase):
    wm = None

    @classmethod
    def setUpClass(cls):
        if not LAUNCHER or not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("needs QV_LAUNCHER and an X display (run under xvfb-run)")
        if LauncherTestCase.wm is None:
            wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            LauncherTestCase.wm = wm
            atexit.register(lambda: (wm.terminate(), wm.wait(5)))
            time.sleep(0.5)

    def setUp(self):
        # Cleanups run even when a set-up step fails (tearDown does not then):
        # the private folders go last, after every launcher has stopped.
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.launchers = []
        self.addCleanup(self.stop_launchers)

    def tearDown(self):
        # Before the cleanups, so the launchers end before their services.
        self.stop_launchers()

    def stop_launchers(self):
        for launcher in self.launchers:
            launcher.stop()

    def launch(self, probe_js=None, home=None):
        launcher = Launcher(home or self.home, probe_js).start()
        self.launchers.append(launcher)
        return launcher


class OutsideTestCase(LauncherTestCase):
    """A launcher test with an outside address the page must never reach."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.outside = OutsideServer()

    @classmethod
    def tearDownClass(cls):
        cls.outside.close()
