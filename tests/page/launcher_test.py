"""The real launcher under Xvfb against the stand-in services: the page boots
through qv_boot, signs in, and on the next start restores the saved sign-in
and reaches the home screen; a player types the sign-in into the window and
brings the pack to ready with real clicks. Screenshots are kept for review.

Runs inside dbus-run-session (for the keyring of the saved sign-in) under
xvfb-run; the account the stand-in service knows is QV_E2E_LOGIN and
QV_E2E_PASSWORD."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import FAKE_SERVICES, LauncherTestCase, run, start_fake_services, unlock_keyring  # noqa: E402
from window_driver import STATE_PROBE, PageWindow, pack_settled, sign_in  # noqa: E402

LOGIN = os.environ.get("QV_E2E_LOGIN", "Tester")
PASSWORD = os.environ.get("QV_E2E_PASSWORD", "tester-password")
STANDIN_JAR = os.environ.get("QV_STANDIN_JAR", "")
SCREENSHOT = os.environ.get("QV_E2E_SCREENSHOT", os.path.abspath("launcher-home.png"))
SHOTS = os.path.dirname(os.path.abspath(SCREENSHOT))

# Reports the page's state once start-up has settled; optionally signs in
# first through the page's own bridge.
PROBE = r"""
(() => {
  const settled = () => document.body.dataset.screen !== "updater" || !document.getElementById("retry-boot").hidden;
  const report = async () => {
    for (let i = 0; i < 300 && !settled(); i++) await new Promise((r) => setTimeout(r, 100));
    const state = {
      screen: document.body.dataset.screen,
      error: document.getElementById("update-error").textContent,
      account: document.getElementById("account-name").textContent,
      version: document.getElementById("launcher-version").textContent,
    };
    if (SIGN_IN && state.screen === "auth") {
      state.signIn = await window.__quorvale.invoke("qv_auth", { login: LOGIN, password: PASSWORD, register: false })
        .then((profile) => "signed in as " + profile.login, (e) => "refused: " + e);
    }
    console.log("QV-PAGE " + JSON.stringify(state));
  };
  report();
})();
"""


def probe(sign_in):
    return (PROBE.replace("SIGN_IN", "true" if sign_in else "false")
            .replace("LOGIN", json.dumps(LOGIN)).replace("PASSWORD", json.dumps(PASSWORD)))


class LauncherHomeTest(LauncherTestCase):
    def setUp(self):
        super().setUp()
        if not FAKE_SERVICES:
            self.skipTest("needs QV_FAKE_SERVICES")
        start_fake_services(self, *self.services_args())
        unlock_keyring(self, self.home)

    def services_args(self):
        # The pack's Java is the stand-in game where it was built, so Play runs.
        return ["--stand-in-game", STANDIN_JAR] if STANDIN_JAR else []

    def page_state(self, launcher):
        match = launcher.wait_output(r"QV-PAGE (\{.*\})", timeout=40)
        self.assertIsNotNone(match, launcher.output())
        return json.loads(match.group(1))

    def test_saved_sign_in_reaches_home(self):
        first = self.launch(probe(sign_in=True))
        state = self.page_state(first)
        self.assertEqual(state["error"], "")
        self.assertEqual(state["screen"], "auth")
        self.assertEqual(state["signIn"], f"signed in as {LOGIN}")
        first.stop()

        second = self.launch(probe(sign_in=False))
        self.assertIsNotNone(second.window())
        state = self.page_state(second)
        self.assertEqual(state["screen"], "home", state)
        self.assertEqual(state["account"], LOGIN)
        self.assertEqual(state["version"], "1.2.0-beta.3")
        time.sleep(2.5)  # let the resized window repaint and the slide settle
        shot = run("import", "-window", "root", SCREENSHOT)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        print(f"screenshot: {SCREENSHOT}")

    def test_typed_sign_in_and_pack_ready(self):
        launcher = self.launch(STATE_PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        page = PageWindow(launcher.output, window)
        shots = []

        def shot(name, settle=1.5):
            path = os.path.join(SHOTS, f"launcher-step-{len(shots) + 1:02d}-{name}.png")
            result = page.screenshot(path, settle)
            self.assertEqual(result.returncode, 0, result.stderr)
            shots.append(path)

        first = page.wait(lambda s: s["screen"] == "auth" and s["focus"] == "login", 60, "the sign-in screen")
        self.assertFalse(first["passwords"])
        # Under Xvfb the web view's first frames after the window takes its size
        # may not reach the screen: the first photograph follows typing.
        home = sign_in(page, LOGIN, PASSWORD, at_password_step=lambda: shot("sign-in-password-step"))
        self.assertEqual(home["account"], LOGIN)
        self.assertEqual(home["authError"], "")
        shot("home")

        self.bring_pack_to_ready(page, shot)

        # The pack action checks the ready pack again.
        page.click("pack-action")
        state = page.wait(lambda s: pack_settled(s) and s["packReady"] == "true" and s["packCount"] != "", 120,
                          "the second check")
        shot("pack-checked")

        with self.subTest("play"):
            self.play_stand_in_game(page, shot)
        print("screenshots:", *shots, sep="\n  ")

    def bring_pack_to_ready(self, page, shot=lambda *_: None):
        """A pack that is not installed yet: Play fetches it."""
        state = page.wait(pack_settled, 60, "the first pack check")
        if state["packReady"] != "true":
            self.assertEqual(state["play"], "Скачать сборку", state)
            page.click("play")
            page.wait(lambda s: s["packActive"] == "true" or s["packReady"] == "true", 30, "the pack job")
            shot("pack-download")
        state = page.wait(lambda s: pack_settled(s) and s["packReady"] == "true", 180, "a ready pack")
        self.assertEqual(state["packError"], "")
        self.assertEqual(state["launchError"], "", state)
        shot("pack-ready")

    def play_stand_in_game(self, page, shot=lambda *_: None, while_running=None):
        """Play with the stand-in game: the window hides while it runs and
        comes back when it exits. `while_running` is called once the game
        has its ticket."""
        # Playing is what the callers test: a missing game or a Play that never
        # comes on is a failure, never a skip.
        self.assertTrue(STANDIN_JAR, "needs QV_STANDIN_JAR (the stand-in game)")
        page.wait(lambda s: s["playEnabled"], 30, "Play enabled")
        ticket = os.path.join(self.home.env["XDG_DATA_HOME"], ".quorvale", "client-embercrest", "instance",
                              "standin-ticket.txt")
        before = len(page.read_output())
        page.click_until("play", lambda s: not s["playEnabled"] or s["play"] != "Играть" or os.path.exists(ticket),
                         "Play taking the click")
        # The window hides while the game runs and the page paints nothing then:
        # the stand-in's ticket shows the game started and signed in.
        deadline = time.monotonic() + 120
        while not os.path.exists(ticket) and time.monotonic() < deadline:
            state = page.state()
            self.assertEqual(state["launchError"] if state else "", "", state)
            time.sleep(0.2)
        self.assertTrue(os.path.exists(ticket), page.state())
        shot("game-running")
        if while_running is not None:
            # Only once the game counts as started: a game that ends before
            # that is a failed launch.
            launch_state = os.path.join(os.path.dirname(ticket), "logs", "launch-state.txt")

            def started():
                with open(launch_state, encoding="utf-8") as f:
                    return f.read().rstrip("\n").endswith("Процесс Java запущен")
            deadline = time.monotonic() + 30
            while not started() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(started(), page.state())
            while_running()
        # Back from the tray once the game has exited.
        state = page.wait(lambda s: len(page.read_output()) > before and s["play"] == "Играть" and s["playEnabled"],
                          180, "the game's exit")
        self.assertEqual(state["launchError"], "", state)
        shot("game-exited")


if __name__ == "__main__":
    unittest.main(verbosity=2)
