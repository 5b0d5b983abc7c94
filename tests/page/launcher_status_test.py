"""The real launcher under Xvfb, driven with real clicks and keys, against the
stand-in services:

- LauncherStatusTest: the home screen's server line follows the status
  service as it goes offline and back; while the stand-in game runs the window
  is hidden (not minimised), the status polling pauses, a second start shows
  the window, closing it hides it again, and when the game ends the window
  comes back in front and the status is refreshed.
- LauncherUpdateTest: the start-up release check as the player sees it on the
  updater screen when the release cannot be trusted, cannot be downloaded, or
  the account service cannot be reached; retrying once the service is back
  goes on to the sign-in screen.

Runs inside dbus-run-session (for the keyring) under xvfb-run."""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import launcher_test  # noqa: E402
from harness import FAKE_SERVICES, LAUNCHER, LauncherTestCase, run, start_fake_services, wait_until  # noqa: E402
from window_driver import STATE_PROBE, PageWindow, sign_in  # noqa: E402

ONLINE = re.compile(r"^3/30 игроков · \d+ мс$")
OFFLINE = "Сервер недоступен"
# One page refresh period and some slack for the request itself.
REFRESH = 15 + 8

# What the updater screen shows, in the shape PageWindow reads.
UPDATER_PROBE = r"""
(() => {
  const $ = (id) => document.getElementById(id);
  let last = "";
  setInterval(() => {
    const r = $("retry-boot").getBoundingClientRect();
    const state = {
      screen: document.body.dataset.screen,
      detail: $("update-detail").textContent,
      error: $("update-error").textContent,
      retry: !$("retry-boot").hidden,
      size: [innerWidth, innerHeight],
      at: { "retry-boot": r.width > 0 ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null },
    };
    const line = JSON.stringify(state);
    if (line !== last) { last = line; console.log("QV-STATE " + line); }
  }, 100);
})();
"""


def status_control(mode=""):
    """Switches the stand-in status service; returns its mode and request count."""
    request = urllib.request.Request(harness.service_address("QUORVALE_STATUS_SERVICE") + "/control/status", data=mode.encode(), method="POST")
    with urllib.request.urlopen(request, timeout=5) as reply:
        return json.load(reply)


def mapped(window):
    return "IsViewable" in run("xwininfo", "-id", window).stdout


def minimised(window):
    return "Iconic" in run("xprop", "-id", window, "WM_STATE").stdout


def close(window):
    """Alt+F4 on the focused window: the window manager asks it to close."""
    run("xdotool", "windowactivate", "--sync", window)
    run("xdotool", "key", "--clearmodifiers", "alt+F4")


def active_window():
    return run("xdotool", "getactivewindow").stdout.strip()


class LauncherStatusTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def setUp(self):
        super().setUp()
        self.assertTrue(launcher_test.STANDIN_JAR, "needs QV_STANDIN_JAR (the stand-in game)")
        # The game stays up until the test lets it go.
        self.game_may_exit = os.path.join(self.home.root, "game-may-exit")
        self.home.env["QV_STANDIN_MODE"] = "ticket-wait:" + self.game_may_exit

    def tearDown(self):
        # A game still held when a check failed may go now.
        open(self.game_may_exit, "w").close()
        super().tearDown()

    def test_status_line_and_game_mode(self):
        launcher = self.launch(STATE_PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        page = PageWindow(launcher.output, window)
        sign_in(page, launcher_test.LOGIN, launcher_test.PASSWORD)

        # Server status: online with its players, then offline, then back.
        page.wait(lambda s: ONLINE.match(s["server"]), 30, "the online status line")
        self.assertEqual(status_control()["userAgent"], "Quorvale/1.2.0-beta.3")
        status_control("offline")
        page.wait(lambda s: s["server"] == OFFLINE, REFRESH, "the offline status line")
        status_control("online")
        page.wait(lambda s: ONLINE.match(s["server"]), REFRESH, "the status line back online")
        status_control("down")
        page.wait(lambda s: s["server"] == OFFLINE, REFRESH, "the status line with the service down")
        status_control("online")

        # Game mode.
        self.bring_pack_to_ready(page)
        page.click("play")
        ticket = os.path.join(self.home.env["XDG_DATA_HOME"], ".quorvale", "client-embercrest", "instance",
                              "standin-ticket.txt")
        self.assertTrue(wait_until(lambda: os.path.exists(ticket), 120), page.state())
        self.assertTrue(wait_until(lambda: not mapped(window), 30), "the window stayed up while the game runs")
        self.assertFalse(minimised(window), "the window was minimised instead of hidden")
        self.assertIsNone(launcher.proc.poll())

        # Nobody sees the page: no status requests.
        time.sleep(1)
        seen = status_control()["requests"]
        time.sleep(REFRESH - 5)
        self.assertEqual(status_control()["requests"], seen, "the status was polled with the window hidden")

        # A second start hands over to the running launcher, which shows itself.
        second = subprocess.run([LAUNCHER], env=launcher.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second)
        self.assertTrue(wait_until(lambda: mapped(window), 15), "a second start did not show the window")
        # Closing it while the game runs only hides it.
        close(window)
        self.assertTrue(wait_until(lambda: not mapped(window), 15), "closing did not hide the window")
        time.sleep(1)
        self.assertIsNone(launcher.proc.poll(), "closing the window ended the launcher while the game runs")

        # The game ends: the window comes back in front and the status is asked again.
        seen = status_control()["requests"]
        open(self.game_may_exit, "w").close()
        self.assertTrue(wait_until(lambda: mapped(window), 60), "the window did not come back after the game")
        self.assertFalse(minimised(window))
        self.assertTrue(wait_until(lambda: active_window() == window, 10), "the window came back without focus")
        state = page.wait(lambda s: s["play"] == "Играть" and s["playEnabled"], 30, "Play again after the game")
        self.assertEqual(state["launchError"], "", state)
        self.assertTrue(wait_until(lambda: status_control()["requests"] > seen, 8), "no status refresh after the game")
        page.wait(lambda s: ONLINE.match(s["server"]), 10, "the status line after the game")

        # Without the game, closing the window ends the launcher.
        close(window)
        self.assertTrue(wait_until(lambda: launcher.proc.poll() is not None, 20), "closing did not end the launcher")
        self.assertEqual(launcher.proc.returncode, 0)


class LauncherUpdateTest(LauncherTestCase):
    def setUp(self):
        super().setUp()
        if not FAKE_SERVICES:
            self.skipTest("needs QV_FAKE_SERVICES")
        # An update writes beside the executable: a copy in its own folder
        # keeps the built launcher out of reach.
        install = os.path.join(self.home.root, "install")
        os.makedirs(install)
        copy = os.path.join(install, "quorvale")
        shutil.copy2(LAUNCHER, copy)
        harness.LAUNCHER = copy
        self.addCleanup(setattr, harness, "LAUNCHER", LAUNCHER)
        self.install = install

    def updater(self):
        launcher = self.launch(UPDATER_PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        return launcher, PageWindow(launcher.output, window)

    def refused_start(self, services_args, text):
        if services_args is not None:
            start_fake_services(self, *services_args)
        launcher, page = self.updater()
        state = page.wait(lambda s: s["retry"], 60, "the refused start")
        self.assertEqual((state["screen"], state["error"]), ("updater", text), state)
        self.assertEqual(state["detail"], "Проверяем версию лаунчера…")
        return launcher, page

    def test_untrusted_or_unreachable_release_stops_on_the_updater(self):
        cases = [
            ("a newer release with a forged signature", ["--release-version", "1.3.0", "--unsigned"],
             "Подпись обновления не подтверждена"),
            ("a newer release that is not a version", ["--release-version", "v1.3"], "Некорректная версия обновления"),
            # The download address must be https on port 443 of the content host;
            # nothing answers there on this machine.
            ("a newer signed release", ["--release-version", "1.3.0"], "Не удалось скачать обновление"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                services = len(self._cleanups)
                launcher, page = self.refused_start(args, text)
                # Retrying asks again and stays where it was.
                page.click("retry-boot")
                state = page.wait(lambda s: s["retry"] and s["error"] == text, 30, "the retried start")
                self.assertEqual(state["screen"], "updater")
                launcher.stop()
                self.assertEqual(sorted(os.listdir(self.install)), ["quorvale"], "a refused update left files")
                # Stop this case's services before the next one takes the ports.
                while len(self._cleanups) > services:
                    function, fargs, kwargs = self._cleanups.pop()
                    function(*fargs, **kwargs)

    def test_unreachable_service_then_retry_reaches_sign_in(self):
        # The launcher learns its service addresses at start: it gets free
        # ports nothing listens on yet, which the services take after the refusal.
        sockets = [socket.socket() for _ in range(3)]
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        ports = [str(s.getsockname()[1]) for s in sockets]
        for s in sockets:
            s.close()
        for variable, port in zip(("QUORVALE_ACCOUNT_SERVICE", "QUORVALE_CONTENT_SERVICE", "QUORVALE_STATUS_SERVICE"), ports):
            self.home.env[variable] = "http://127.0.0.1:" + port
        launcher, page = self.refused_start(None, "Сервис Quorvale недоступен. Проверьте подключение и повторите.")
        start_fake_services(self, "--account-port", ports[0], "--content-port", ports[1], "--status-port", ports[2])
        page.click("retry-boot")
        state = page.wait(lambda s: s["screen"] == "auth", 60, "the sign-in screen after retrying")
        self.assertEqual(state["error"], "")
        self.assertEqual(state["detail"], "Лаунчер актуален")

    def test_helper_installs_the_new_launcher_which_confirms(self):
        """The install half with the real launcher as both helper and new
        release: the download needs https on port 443 of the content host,
        which no stand-in serves here, so the job is staged as a finished
        download leaves it."""
        start_fake_services(self)
        target = harness.LAUNCHER
        with open(LAUNCHER, "rb") as f:
            release = f.read()
        old = release + b"\0an older build"
        with open(target, "wb") as f:
            f.write(old)
        staged = os.path.join(self.install, "Quorvale-update.pending")
        with open(staged, "wb") as f:
            f.write(release)
        gone = subprocess.Popen(["true"])
        gone.wait()
        health = os.path.join(self.install, "Quorvale-update-" + os.urandom(16).hex() + ".ready")
        job = {"backup": os.path.join(self.install, "Quorvale.previous"), "cwd": self.home.root, "health": health,
               "pid": gone.pid, "sha256": hashlib.sha256(release).hexdigest(), "staged": staged, "target": target,
               "version": "1.2.0-beta.3"}
        job_path = os.path.join(self.install, "Quorvale-update-job.json")
        with open(job_path, "w", encoding="utf-8") as f:
            json.dump(job, f, separators=(",", ":"), sort_keys=True)

        env = dict(self.home.env)
        out_path = os.path.join(self.home.root, "helper.out")
        # The helper, the launcher it starts and that one's page carry the mark.
        env[harness.RUN_MARK] = out_path
        with open(out_path, "w") as out:
            helper = subprocess.Popen([target, "--update-helper", "-JobPath", job_path], env=env, stdout=out,
                                      stderr=subprocess.STDOUT, cwd=self.home.root)
        self.addCleanup(self.stop_new_launcher, out_path)

        def read():
            with open(out_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        result = os.path.join(self.install, "update-result.log")
        self.assertTrue(wait_until(lambda: os.path.exists(result) and os.path.getsize(result) > 0, 120), read())
        self.assertEqual(helper.wait(30), 0)
        with open(result, encoding="utf-8") as f:
            self.assertEqual(f.read(), "Update confirmed\n")
        with open(health, "rb") as f:
            self.assertEqual(f.read(), b"ready")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), release, "the executable was not replaced")
        with open(job["backup"], "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertFalse(os.path.exists(staged))

        # The new launcher runs from the replaced executable, its window at the
        # size start-up gives it once the check has passed (the helper starts
        # it detached, so its page is not watched here).
        window = wait_until(lambda: (run("xdotool", "search", "--onlyvisible", "--name", "^Quorvale$").stdout.split()
                                     or [None])[0], 30)
        self.assertIsNotNone(window, read())
        new_launcher = run("xdotool", "getwindowpid", window).stdout.strip()
        self.assertEqual(os.readlink(f"/proc/{new_launcher}/exe"), target)
        self.assertGreater(harness.window_geometry(window), (520, 260))

    def stop_new_launcher(self, mark):
        """Ends what runs from the install folder: only this test started it;
        then waits for what it started in turn."""
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if exe.startswith(self.install + os.sep):
                os.kill(int(pid), signal.SIGTERM)
                wait_until(lambda: not os.path.exists(f"/proc/{pid}/exe"), 10)
        wait_until(lambda: not harness.processes_marked(mark), 10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
