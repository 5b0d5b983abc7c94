"""The real launcher's look under Xvfb: nothing of the window is on the screen
before its page has painted, and the updater, sign-in, home and profile screens are
photographed at the window sizes the launcher uses, into QV_E2E_SHOTS for
review. On the profile the longest nickname keeps to one line and the
figure's feet stand above its walk and turn buttons. Runs inside
dbus-run-session under xvfb-run, like launcher_test.py."""
import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from harness import LauncherTestCase, run, service_address, wait_until, window_geometry, window_position  # noqa: E402

SHOTS = os.environ.get("QV_E2E_SHOTS", os.path.abspath("screenshots"))
SIZES = [(850, 590), (1000, 700), (1248, 752)]
PAGE_BACKGROUND = (0x15, 0x18, 0x22)
# The widest nickname the account service allows: 16 letters.
LONG_NICKNAME = "WWWWWWWWWWWWWWWW"
# Straight to loopback, whatever proxy the environment names.
LOOPBACK = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# Reports the page to the test: the screen whenever it changes, the
# account field's centre after every resize; with SIGN_IN it signs in through
# the bridge once start-up has settled, so the next start restores the session.
PROBE = r"""
(() => {
  const say = (tag, value) => console.log(`QV-${tag} ${JSON.stringify(value)}`);
  const settled = () => document.body.dataset.screen !== "updater" || !document.getElementById("retry-boot").hidden;
  // Two animation frames after a resize the new layout has been painted once.
  const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom].map(Math.round);
  };
  // On the profile: the lines the nickname takes and whether all of it shows,
  // and where the avatar's canvas and its buttons are.
  const profile = () => {
    const name = document.getElementById("profile-name");
    const range = document.createRange();
    range.selectNodeContents(name);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    return { name: name.textContent, nameLines: lines, nameWhole: name.scrollWidth <= name.clientWidth,
      canvas: box(document.getElementById("skin-canvas")), controls: box(document.querySelector(".avatar-controls")) };
  };
  addEventListener("resize", () => setTimeout(async () => {
    await painted();
    const r = document.getElementById("account").getBoundingClientRect();
    const layout = { size: [innerWidth, innerHeight], account: [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] };
    if (document.body.dataset.screen === "profile") layout.profile = profile();
    say("LAYOUT", layout);
  }, 400));
  // The screen, and once the slide has ended the panel that holds it.
  new MutationObserver(() => {
    const screen = document.body.dataset.screen;
    say("SCREEN", screen);
    const panel = document.getElementById(screen);
    const arrived = async () => {
      if (!panel || panel.hidden || panel.dataset.motion !== "active" || !document.getElementById("landing").hidden) {
        setTimeout(arrived, 100);
        return;
      }
      await painted();
      say("ARRIVED", screen);
    };
    if (panel) arrived();
  })
    .observe(document.body, { attributes: true, attributeFilter: ["data-screen"] });
  (async () => {
    for (let i = 0; i < 300 && !settled(); i++) await new Promise((r) => setTimeout(r, 100));
    await Promise.all([...document.images].map((image) => image.decode().catch(() => {})));
    await painted();
    const state = { screen: document.body.dataset.screen, error: document.getElementById("update-error").textContent,
      pictures: [...document.images].filter((image) => image.getAttribute("src") && image.naturalWidth === 0).map((image) => image.getAttribute("src")) };
    if (SIGN_IN && state.screen === "auth") {
      state.signIn = await window.__quorvale.invoke("qv_auth", { login: LOGIN, password: PASSWORD, register: false })
        .then(() => "ok", (e) => "refused: " + e);
    }
    say("READY", state);
  })();
})();
"""

# Holds the page's first paint back, long enough for a busy machine to map the
# window.
STALL = "(() => { const end = Date.now() + 10000; while (Date.now() < end) {} })();"


def probe(sign_in):
    return (PROBE.replace("SIGN_IN", "true" if sign_in else "false")
            .replace("LOGIN", json.dumps(launcher_test.LOGIN))
            .replace("PASSWORD", json.dumps(launcher_test.PASSWORD)))


def rename(nickname):
    """Gives the account the nickname straight through the stand-in account service."""
    account = service_address("QUORVALE_ACCOUNT_SERVICE") + "/api/launcher/v1"

    def post(path, body, token=None):
        request = urllib.request.Request(account + path, method="POST", data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        if token:
            request.add_header("Authorization", "Bearer " + token)
        with LOOPBACK.open(request, timeout=10) as reply:
            return json.load(reply)
    token = post("/sessions/login", {"login": launcher_test.LOGIN, "password": launcher_test.PASSWORD})["accessToken"]
    return post("/account/nickname", {"nickname": nickname}, token)


def lowest_drawn_row(path, box):
    """The lowest row of the box (left, top, right, bottom) in the screenshot
    where the middle half of it differs from the page background: the
    figure's feet. The default skin's shoes differ from it by a few levels."""
    left, top, right, bottom = box
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True, timeout=30).stdout
    width = int(run("identify", "-format", "%w", path).stdout)
    quarter = (right - left) // 4
    columns = range(max(left + quarter, 0), min(right - quarter, width))
    lowest = None
    for y in range(max(top, 0), bottom):
        row = y * width * 3
        if any(max(abs(raw[row + x * 3 + c] - PAGE_BACKGROUND[c]) for c in range(3)) >= 3 for x in columns):
            lowest = y
    return lowest


def pixels(path):
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True, timeout=30).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


class LauncherLookTest(launcher_test.LauncherHomeTest):
    # The base class's own tests run from launcher_test.py.
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def setUp(self):
        if self._testMethodName == "test_first_frame_and_updater":
            # No services: start-up stops on the updater with its error.
            LauncherTestCase.setUp(self)
        else:
            super().setUp()
        os.makedirs(SHOTS, exist_ok=True)

    def shoot(self, window, name):
        path = os.path.join(SHOTS, f"launcher-{name}.png")
        shot = run("import", "-window", window, path)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        print(f"screenshot: {path}")
        return path

    def resize(self, launcher, window, width, height):
        marker = f'"size":[{width},{height}]'
        seen = launcher.output().count(marker)
        if run("xdotool", "getwindowgeometry", window).stdout.find(f"{width}x{height}") < 0:
            run("xdotool", "windowsize", window, str(width), str(height))
            seen += 1
        self.assertTrue(wait_until(lambda: launcher.output().count(marker) >= max(seen, 1), timeout=15),
                        f"the page never saw {width}x{height}")
        time.sleep(1.5)  # slides and fades settle; a busy machine paints late

    def wait_tag(self, launcher, tag, timeout=40):
        match = launcher.wait_output(rf"QV-{tag} (\{{.*\}}|\"\w+\")", timeout=timeout)
        self.assertIsNotNone(match, launcher.output())
        return json.loads(match.group(1))

    def test_first_frame_and_updater(self):
        launcher = self.launch(STALL + probe(sign_in=False))
        window = launcher.window()
        self.assertIsNotNone(window)
        time.sleep(0.5)
        # Mapped, but nothing of it on the screen before the page has painted:
        # neither GTK's own light window colour and a blank web view, nor an
        # empty window in the page's background.
        x, y = window_position(window)
        width, height = window_geometry(window)
        path = os.path.join(SHOTS, "launcher-first-frame.png")
        shot = run("import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", path)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        print(f"screenshot: {path}")
        colours = pixels(path)
        self.assertGreater(len(colours), 0)
        light = sum(1 for c in colours if min(c) >= 0xe0)
        self.assertEqual(light, 0, "the window showed a light frame before the page painted")
        self.assertEqual(colours.count(PAGE_BACKGROUND), 0, "the window showed empty before the page painted")

        state = self.wait_tag(launcher, "READY")
        self.assertEqual(state["screen"], "updater")
        self.assertNotEqual(state["error"], "")
        self.assertEqual(state["pictures"], [], "every picture of the page loads")
        time.sleep(1.5)
        path = self.shoot(window, "updater-520x260")
        size = run("identify", "-format", "%wx%h", path).stdout
        self.assertEqual(size, "520x260")

    def test_screens_at_every_window_size(self):
        first = self.launch(probe(sign_in=True))
        state = self.wait_tag(first, "READY")
        self.assertEqual(state, {"screen": "auth", "error": "", "pictures": [], "signIn": "ok"})
        window = first.window()
        # Typed as a user would: GTK ignores keys sent to a window it does not focus.
        run("xdotool", "windowactivate", "--sync", window)
        run("xdotool", "type", "--delay", "20", launcher_test.LOGIN)
        for width, height in SIZES:
            self.resize(first, window, width, height)
            self.shoot(window, f"auth-{width}x{height}")
        first.stop()

        rename(LONG_NICKNAME)
        second = self.launch(probe(sign_in=False))
        self.assertEqual(self.wait_tag(second, "READY")["screen"], "home")
        window = second.window()
        for width, height in SIZES:
            self.resize(second, window, width, height)
            self.shoot(window, f"home-{width}x{height}")

        # A real click on the account field opens the profile.
        layouts = [json.loads(m) for m in re.findall(r"QV-LAYOUT (\{.*\})", second.output())]
        x, y = layouts[-1]["account"]
        run("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")
        self.assertTrue(wait_until(lambda: 'QV-ARRIVED "profile"' in second.output(), timeout=20), second.output())
        time.sleep(1.5)
        for width, height in [*SIZES, (1600, 1000)]:
            self.resize(second, window, width, height)
            with self.subTest(f"profile at {width}x{height}"):
                path = self.shoot(window, f"profile-{width}x{height}")
                layout = [json.loads(m) for m in re.findall(r"QV-LAYOUT (\{.*\})", second.output())][-1]
                profile = layout["profile"]
                # The longest nickname keeps to one line and shows whole.
                self.assertEqual((profile["name"], profile["nameLines"], profile["nameWhole"]),
                                 (LONG_NICKNAME, 1, True), layout)
                # The figure's feet stand above the walk and turn buttons.
                canvas, controls = profile["canvas"], profile["controls"]
                self.assertLessEqual(canvas[3], controls[1], layout)
                feet = lowest_drawn_row(path, canvas)
                self.assertIsNotNone(feet, f"no figure drawn in {canvas}")
                self.assertLess(feet, min(canvas[3], controls[1]) - 4, f"feet at {feet}: {layout}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
