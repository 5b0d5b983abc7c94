"""The profile screen in the real launcher under Xvfb, driven with real clicks
and key presses against the stand-in services:

- the nickname editor refuses a malformed nickname, shows the service's
  refusal of a taken one and saves a free one;
- skin and cape files are chosen through the web view's own file chooser
  (typed into its location field); a file that is not a texture is refused
  with the service's text; the arm model is picked from its list; the cape
  is reset;
- the password dialog shows a wrong current password's refusal; a good
  change ends the session, and the next start signs in with the new
  password and shows the look and nickname the service kept.

What the service holds is read back from it over loopback.

Runs inside dbus-run-session (for the keyring) under xvfb-run."""
import base64
import datetime
import json
import os
import struct
import sys
import time
import unittest
import urllib.error
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from harness import run, service_address, visible_windows  # noqa: E402
from window_driver import STATE_PROBE, PageWindow, sign_in  # noqa: E402

LOGIN = launcher_test.LOGIN
PASSWORD = launcher_test.PASSWORD
NEW_PASSWORD = "fresh-password-2"
NOTICE_AT_REST = "Ваш скин и плащ хранятся в аккаунте Quorvale."

# What the profile screen shows, added to the shared state probe, and the
# centres of its controls (the model options have no ids).
PROFILE_STATE = r"""
const profileText = (id) => { const el = document.getElementById(id); return el ? el.textContent : ""; };
const profileShown = (id) => { const el = document.getElementById(id); return !!el && !el.hidden; };
const profileEnabled = (id) => { const el = document.getElementById(id); return !!el && !el.disabled; };
const profileState = () => ({
  profileName: profileText("profile-name"),
  nicknameOpen: profileShown("nickname-inline"),
  nicknameSave: profileEnabled("nickname-inline-save"),
  nicknameCooldown: profileText("nickname-cooldown"),
  notice: profileText("profile-notice"),
  toast: profileShown("toast") ? profileText("toast") : "",
  skinSize: profileText("skin-size"),
  skinSrc: document.getElementById("skin-texture")?.getAttribute("src") || "",
  capeSrc: profileShown("cape-texture") ? document.getElementById("cape-texture").getAttribute("src") || "" : "",
  capeEmpty: profileShown("cape-empty"),
  model: document.getElementById("skin-model")?.value || "",
  modelText: profileText("skin-model"),
  modelEnabled: profileEnabled("skin-model"),
  modelMenu: profileShown("model-menu"),
  // The model option that has the focus, and how each option is drawn now.
  modelFocus: document.activeElement?.closest?.("#model-menu") ? document.activeElement.dataset.model || "" : "",
  modelLooks: Object.fromEntries([...document.querySelectorAll("#model-menu [role=option]")].map((option) => {
    const look = getComputedStyle(option);
    return [option.dataset.model, [look.backgroundColor, look.borderTopColor, look.outlineStyle].join(" ")];
  })),
  capeReset: profileEnabled("cape-reset"),
  passwordOpen: !!document.getElementById("password-dialog")?.open,
  passwordError: profileText("password-error"),
  passwordSave: profileEnabled("password-save"),
  covered: document.body.dataset.screen === "profile" ? profileCovered() : [],
});
const profileSpots = () => {
  const at = {};
  for (const id of ["account", "profile-open", "nickname-dialog-open", "nickname-inline", "skin-upload", "skin-reset",
    "cape-upload", "cape-reset", "skin-model", "password-dialog-open", "current-password", "new-password",
    "new-password-confirm", "password-save"]) {
    const r = document.getElementById(id)?.getBoundingClientRect();
    at[id] = r && r.width > 0 ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;
  }
  for (const model of ["classic", "slim"]) {
    const r = document.querySelector(`#model-menu [data-model="${model}"]`)?.getBoundingClientRect();
    at[`model-${model}`] = r && r.width > 0 ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;
  }
  return at;
};
// Profile controls whose centre another element covers: a click there misses.
const profileCovered = () => ["nickname-dialog-open", "skin-upload", "skin-reset", "skin-model", "cape-upload",
  "cape-reset", "password-dialog-open"].flatMap((id) => {
  const el = document.getElementById(id);
  const r = el?.getBoundingClientRect();
  if (!r || r.width === 0) return [];
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return top && el.contains(top) ? [] : [`${id} under ${top ? top.id || top.className || top.tagName : "nothing"}`];
});
"""


def profile_probe():
    probe = STATE_PROBE
    for old, new in (("      at: Object.fromEntries([", "      ...profileState(),\n      at: Object.assign(profileSpots(), Object.fromEntries(["),
                     ("].map((id) => [id, centre(id)])),", "].map((id) => [id, centre(id)]))),")):
        assert probe.count(old) == 1, old
        probe = probe.replace(old, new)
    return probe.replace("(() => {", "(() => {\n" + PROFILE_STATE, 1)


def png(width, height, rgba):
    """A one-colour RGBA PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgba) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def windows_of(pid):
    """The visible windows of a process."""
    return visible_windows(pid, ".")


# Straight to loopback, whatever proxy the environment names.
LOOPBACK = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def service(method, path, body=None, token=None):
    """One request to the stand-in account service; (status, JSON or None)."""
    account = service_address("QUORVALE_ACCOUNT_SERVICE") + "/api/launcher/v1"
    request = urllib.request.Request(account + path, method=method,
                                     data=None if body is None else json.dumps(body).encode())
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with LOOPBACK.open(request, timeout=10) as reply:
            raw = reply.read()
            return reply.status, json.loads(raw) if raw else None
    except urllib.error.HTTPError as refusal:
        raw = refusal.read()
        return refusal.code, json.loads(raw) if raw else None


class LauncherProfileTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.home.root, "pictures")
        os.makedirs(self.files)
        self.skin = self.fixture("skin.png", png(64, 64, (40, 140, 200, 255)))
        self.cape = self.fixture("cape.png", png(64, 32, (180, 30, 40, 255)))
        self.wrong = self.fixture("icon.png", png(32, 32, (0, 0, 0, 255)))

    def fixture(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def account(self, password):
        """The service's own view of the account: profile and textures."""
        status, session = service("POST", "/sessions/login", {"login": LOGIN, "password": password})
        self.assertEqual(status, 200, session)
        token = session["accessToken"]
        return service("GET", "/profile", token=token)[1], service("GET", "/profile/textures", token=token)[1]

    def start(self):
        launcher = self.launch(profile_probe())
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        page = PageWindow(launcher.output, window)
        page.wait(lambda s: s["screen"] in ("auth", "home"), 60, "the first screen")
        return launcher, page

    def open_profile(self, page):
        page.wait(lambda s: s["screen"] == "home" and s["settling"] == "false", 60, "the home screen")
        page.click("account")
        return page.wait(lambda s: s["screen"] == "profile" and s["settling"] == "false" and s["skinSize"]
                         and s["skinSize"] != "Не загружен", 30, "the profile screen with its look")

    def replace_text(self, page, text):
        page.key("ctrl+a")
        page.type(text)

    def choose_file(self, launcher, page, button, path):
        """Clicks an upload button and types the path into the chooser that opens."""
        before = set(windows_of(launcher.proc.pid))
        page.click(button)
        deadline = time.monotonic() + 20
        chooser = None
        while chooser is None and time.monotonic() < deadline:
            chooser = next(iter(set(windows_of(launcher.proc.pid)) - before), None)
            time.sleep(0.2)
        self.assertIsNotNone(chooser, f"no file chooser opened for {button}")
        time.sleep(0.5)
        page_window = page.window
        page.window = chooser
        try:
            page.type("")  # brings the chooser forward
            page.key("ctrl+l")
            time.sleep(0.3)
            page.type(path)
            time.sleep(0.3)
            page.key("Return")
        finally:
            page.window = page_window
        deadline = time.monotonic() + 20
        while chooser in windows_of(launcher.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertNotIn(chooser, windows_of(launcher.proc.pid), "the file chooser stayed open")

    def test_nickname_look_and_password(self):
        # A second account owns the nickname the player will try first.
        status, taken = service("POST", "/accounts/register",
                                {"login": "Neighbour", "password": "neighbour-pass",
                                 "invitationCode": "EMBER-INVITE-1"})
        self.assertEqual(status, 200, taken)
        taken = taken["profile"]["nickname"]

        launcher, page = self.start()
        sign_in(page, LOGIN, PASSWORD)
        state = self.open_profile(page)
        old_nickname = state["profileName"]
        self.assertEqual(state["notice"], NOTICE_AT_REST)
        self.assertEqual(state["skinSize"], "Стандартный скин · Стив")
        self.assertFalse(state["modelEnabled"], "the model needs a skin of the account's own")
        # On a loaded machine a frame of the panel's slide can take seconds: a
        # point that reads the same twice may still be where the slide began.
        page.wait(lambda s: s["covered"] == [], 30, "every profile control in sight and uncovered")
        page.settled_point("cape-reset")
        self.assertEqual(page.state()["covered"], [], "controls under another element")

        with self.subTest("nickname"):
            page.click("nickname-dialog-open")
            state = page.wait(lambda s: s["nicknameOpen"] and s["focus"] == "nickname-inline", 10, "the editor")
            self.assertEqual(state["nicknameCooldown"], "После смены следующая будет доступна через 72 часа.")
            for malformed in ("ab", "bad name!", old_nickname.upper()):
                self.replace_text(page, malformed)
                time.sleep(0.3)
                self.assertFalse(page.state()["nicknameSave"], malformed)
            self.replace_text(page, taken)
            page.wait(lambda s: s["nicknameSave"], 10, "an enabled save")
            page.key("Return")
            state = page.wait(lambda s: s["notice"] == "Ник занят.", 20, "the refusal of a taken nickname")
            self.assertEqual(state["toast"], "Ник занят.")
            self.assertTrue(state["nicknameOpen"], "a refusal closed the editor")
            self.replace_text(page, "Ember_Renamed")
            page.wait(lambda s: s["nicknameSave"], 10, "an enabled save")
            page.key("Return")
            state = page.wait(lambda s: s["notice"].startswith("Ник изменён"), 20, "the saved nickname")
            self.assertEqual(state["notice"], "Ник изменён. Следующая смена доступна через 72 часа.")
            self.assertEqual((state["profileName"], state["nicknameOpen"]), ("Ember_Renamed", False))
            self.assertTrue(state["nicknameCooldown"].startswith("Следующая смена: "), state)
            kept = self.account(PASSWORD)[0]
            self.assertEqual(kept["nickname"], "Ember_Renamed")
            # The moment shown is the one the page announced: 72 hours from now.
            shown = datetime.datetime.strptime(state["nicknameCooldown"], "Следующая смена: %d.%m.%Y, %H:%M:%S.")
            expected = datetime.datetime.fromtimestamp(kept["nicknameChangeAvailableAt"] / 1000)
            self.assertLess(abs((shown - expected).total_seconds()), 2, state)
            hours = (expected - datetime.datetime.now()).total_seconds() / 3600
            self.assertTrue(71.9 < hours <= 72, hours)

        with self.subTest("textures"):
            self.choose_file(launcher, page, "skin-upload", self.wrong)
            state = page.wait(lambda s: s["notice"] == "Некорректная текстура.", 20, "the refused picture")
            self.assertEqual(state["skinSize"], "Стандартный скин · Стив")

            self.choose_file(launcher, page, "skin-upload", self.skin)
            state = page.wait(lambda s: s["notice"] == "Новый скин применён.", 20, "the new skin")
            with open(self.skin, "rb") as f:
                skin_url = "data:image/png;base64," + base64.b64encode(f.read()).decode()
            self.assertEqual((state["skinSize"], state["skinSrc"]), ("Свой скин · PNG", skin_url))
            self.assertTrue(state["modelEnabled"])

            self.choose_file(launcher, page, "cape-upload", self.cape)
            state = page.wait(lambda s: s["notice"] == "Новый плащ применён.", 20, "the new cape")
            with open(self.cape, "rb") as f:
                cape_url = "data:image/png;base64," + base64.b64encode(f.read()).decode()
            self.assertEqual((state["capeSrc"], state["capeEmpty"]), (cape_url, False))
            _, look = self.account(PASSWORD)
            self.assertEqual((look.get("skinData"), look.get("capeData")), (skin_url, cape_url))

            # Opened with the pointer, the list shows where the arrow keys move the focus.
            page.click("skin-model")
            resting = page.wait(lambda s: s["modelMenu"] and s["modelFocus"] == "classic", 10, "the model list")
            page.key("Down")
            page.wait(lambda s: s["modelFocus"] == "slim", 10, "the focus on the second option")
            # The focus style may still be fading in when the focus is read.
            page.wait(lambda s: s["modelLooks"]["slim"] != resting["modelLooks"]["slim"], 10,
                      "the focused option drawn unlike an option without the focus")
            page.screenshot(os.path.join(launcher_test.SHOTS, "launcher-profile-model-keys.png"), 3)
            page.key("Escape")
            page.wait(lambda s: not s["modelMenu"] and s["focus"] == "skin-model", 10, "the list closed by Escape")

            page.click("skin-model")
            page.wait(lambda s: s["modelMenu"], 10, "the model list")
            page.click("model-slim")
            state = page.wait(lambda s: s["notice"] == "Модель скина изменена.", 20, "the new model")
            self.assertEqual((state["model"], state["modelText"].strip(), state["modelMenu"]), ("slim", "Тонкая", False))
            self.assertEqual(self.account(PASSWORD)[1]["model"], "slim")

            page.click("cape-reset")
            state = page.wait(lambda s: s["notice"] == "Плащ сброшен.", 20, "the reset cape")
            self.assertEqual((state["capeSrc"], state["capeEmpty"], state["capeReset"]), ("", True, False))
            self.assertNotIn("capeData", self.account(PASSWORD)[1])

        with self.subTest("password"):
            page.click("password-dialog-open")
            page.wait(lambda s: s["passwordOpen"], 10, "the password dialog")
            for field, text in (("current-password", "not-my-password"), ("new-password", NEW_PASSWORD),
                                ("new-password-confirm", NEW_PASSWORD)):
                page.focus(field)
                page.type(text)
            page.wait(lambda s: s["passwordSave"], 10, "an enabled save")
            page.click("password-save")
            state = page.wait(lambda s: s["passwordError"], 20, "the refusal")
            self.assertEqual(state["passwordError"], "Неверный текущий пароль.")
            self.assertTrue(state["passwordOpen"])
            page.focus("current-password")
            self.replace_text(page, PASSWORD)
            page.wait(lambda s: s["passwordSave"], 10, "an enabled save")
            page.key("Return")
            state = page.wait(lambda s: s["screen"] == "auth", 30, "the sign-in screen")
            self.assertEqual(state["toast"], "Пароль изменён. Войдите снова.")
            self.assertEqual(service("POST", "/sessions/login", {"login": LOGIN, "password": PASSWORD})[0], 401)
        launcher.stop()

        # The saved sign-in is gone; the new password signs in, and the look stayed.
        launcher, page = self.start()
        time.sleep(1)
        self.assertEqual(page.state()["screen"], "auth")
        sign_in(page, LOGIN, NEW_PASSWORD)
        state = self.open_profile(page)
        self.assertEqual((state["profileName"], state["model"], state["skinSize"], state["capeEmpty"]),
                         ("Ember_Renamed", "slim", "Свой скин · PNG", True))
        launcher.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
