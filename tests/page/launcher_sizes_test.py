"""The real launcher under Xvfb at its smallest window (850 by 590) and at
the largest (maximised to the whole 1920 by 1080 screen), typed into and
clicked as a player does: every screen and the states with an error line or a
message. In each state nothing shown may leave the window or the box that
clips it, nothing may lie under another control, every error line and the
message are seen at their centre, and a message shows over an open dialog.
Screenshots of each state go to QV_E2E_SHOTS for review.

Runs inside dbus-run-session under xvfb-run, one test per session."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from harness import run  # noqa: E402
from launcher_account_test import PROBE as ACCOUNT_PROBE, AccountWindow  # noqa: E402
from window_driver import save_report  # noqa: E402

SHOTS = os.environ.get("QV_E2E_SHOTS", os.path.abspath("screenshots"))
SMALLEST = (850, 590)
SCREEN = (1920, 1080)

# What the player cannot see, measured in the web view itself: shown elements
# that leave the window or the box that clips them (a scrolling box only has
# to hold them across), texts and controls with something else over them, and
# which error lines and messages are seen at their centre. Under an open modal
# dialog only the dialog counts: the rest is inert.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "hit-test.js"), encoding="utf-8") as hit_test:
    HIT_TEST = hit_test.read()
LAYOUT = HIT_TEST + r"""
  const layoutName = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`;
  const scrollsY = (el) => /auto|scroll/.test(getComputedStyle(el).overflowY);
  const layoutFaults = () => {
    const found = [];
    const vw = innerWidth;
    const vh = innerHeight;
    const modal = document.querySelector("dialog:modal");
    const scope = modal || $("shell");
    for (const el of scope.querySelectorAll("*")) {
      if (el.getClientRects().length === 0 || el.closest(".avatar-stage, .symbols, .sr-only, [inert], dialog:not([open]), #toast")) continue;
      // The content of a closed disclosure keeps its boxes but is not drawn.
      if (el.closest("details:not([open])") && !el.closest("summary")) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || Number(style.opacity) === 0) continue;
      const r = el.getBoundingClientRect();
      if (r.width < 2 || r.height < 2) continue;
      let view = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
      for (let box = el.parentElement; box && box !== document.body; box = box.parentElement) {
        if (scrollsY(box)) { view = box.getBoundingClientRect(); break; }
      }
      for (let box = el.parentElement; box && box !== document.body; box = box.parentElement) {
        const s = getComputedStyle(box);
        if (s.overflowX === "visible" && s.overflowY === "visible") continue;
        const c = box.getBoundingClientRect();
        if (r.left < c.left - 0.5 || r.right > c.right + 0.5 || (!scrollsY(box) && (r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5))) {
          found.push(`${layoutName(el)} is cut off by ${layoutName(box)}`);
        }
        break;
      }
      if (view.top === -Infinity && (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5)) {
        found.push(`${layoutName(el)} leaves the window`);
      }
      if (!el.matches("p, h1, h2, h3, label, button, input, textarea, b, small") || el.closest("button") !== el && el.closest("button")) continue;
      if (el.matches("p, h1, h2, h3, label, b, small") && el.textContent.trim() === "") continue;
      const over = lyingOver(el, view, (hit) => $("toast").contains(hit));
      if (over) found.push(`${layoutName(el)} lies under ${layoutName(over)}`);
    }
    const root = document.scrollingElement;
    if (root.scrollWidth > vw || root.scrollHeight > vh) found.push("the document scrolls");
    return found;
  };
  // An error line or the message the player can read: inside the window, and
  // itself the topmost element at its centre.
  const seen = (el) => {
    if (!el || el.hidden || el.textContent.trim() === "" || el.getClientRects().length === 0) return false;
    const r = el.getBoundingClientRect();
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
    return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  };
  let layout = { faults: [], seen: [] };
  setInterval(() => {
    layout = { faults: layoutFaults(),
      seen: ["auth-error", "nickname-setup-error", "launch-error", "password-error", "support-error", "toast", "profile-name"]
        .filter((id) => seen($(id))) };
  }, 300);
"""
FIELDS = r"""
      faults: layout.faults,
      seen: layout.seen,
      maximised: $("maximize").getAttribute("aria-pressed"),
      profileShown: !$("profile").hidden && $("profile").dataset.motion === "active",
      settingsShown: !$("settings").hidden && $("settings").dataset.motion === "active",
      passwordOpen: $("password-dialog").open,
"""
TARGETS = ["maximize", "account", "password-dialog-open", "password-save", "current-password", "new-password",
           "new-password-confirm", "password-cancel", "support-close", "profile-back", "profile-name"]
AT = '      at: Object.fromEntries(['
assert AT in ACCOUNT_PROBE
NAME_BACK = 'document.querySelector("#settings [data-home]").id = "settings-back";'
assert NAME_BACK in ACCOUNT_PROBE
LAST = '  let last = "";'
assert LAST in ACCOUNT_PROBE
PROBE = (ACCOUNT_PROBE.replace(LAST, LAYOUT.lstrip("\n") + LAST)
         .replace(NAME_BACK, NAME_BACK + ' document.querySelector("#profile [data-home]").id = "profile-back";')
         .replace(AT, FIELDS.lstrip("\n") + AT + json.dumps(TARGETS)[1:-1] + ", "))


class SizesWindow(AccountWindow):
    def wheel_down(self):
        """One notch of the mouse wheel down, where the pointer is."""
        run("xdotool", "click", "5")
        time.sleep(0.05)


class LauncherSizesTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def setUp(self):
        super().setUp()
        os.makedirs(SHOTS, exist_ok=True)
        # A game that has run once: the report needs its instance folder.
        os.makedirs(os.path.join(self.home.env["XDG_DATA_HOME"], ".quorvale", "client-embercrest", "instance", "logs"))
        launcher = self.launch(PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        self.launcher = launcher
        self.page = SizesWindow(launcher.output, window)
        self.page.wait(lambda s: s["screen"] in ("auth", "home") and s["settling"] != "true", 60, "the first screen")

    def smallest(self):
        run("xdotool", "windowsize", self.page.window, str(SMALLEST[0]), str(SMALLEST[1]))
        self.page.wait(lambda s: s["size"] == list(SMALLEST), 20, "the smallest window")

    def largest(self):
        self.page.click_until("maximize", lambda s: s["maximised"] == "true", "the maximised window")
        return self.page.wait(lambda s: s["size"][0] >= SCREEN[0] - 8 and s["size"][1] >= SCREEN[1] - 60, 20,
                              "the window across the screen")

    def check(self, what, visible=(), condition=lambda s: True, timeout=20):
        """Waits until the state holds with nothing cut off or covered and the
        given error lines seen; photographs it."""
        def holds(s):
            return (condition(s) and s["settling"] != "true" and not s["faults"]
                    and all(v in s["seen"] for v in visible))
        # The layout is measured every 300 ms: the first clean reading may
        # predate a move that had just begun, so it must hold on a later one.
        try:
            self.page.wait(holds, timeout, what)
            time.sleep(0.4)
            state = self.page.wait(holds, timeout, what)
        except TimeoutError as error:
            self.fail(f"{what}: {error}")
        self.assertEqual((state["faults"], [v for v in visible if v not in state["seen"]]), ([], []), what)
        size = "x".join(map(str, state["size"]))
        self.page.screenshot(os.path.join(SHOTS, f"sizes-{size}-{what.replace(' ', '-')}.png"))
        return state

    def sign_in_errors(self):
        page = self.page
        page.replace("login", "Newcomer_1")
        page.wait(lambda s: s["submit"] == "Создать аккаунт" and s["restoreOpen"], 30, "registration with the code")
        page.replace("invitation-code", "quor_short")
        page.key("Tab")
        self.check("code refused", ["auth-error"], lambda s: s["authError"] == "Вставьте полный код персонажа.")
        page.replace("invitation-code", "quor_" + "x" * 43)
        self.check("code unknown", ["auth-error"], lambda s: s["authError"] == "Код персонажа не найден.")
        page.replace("login", launcher_test.LOGIN)
        page.wait(lambda s: s["submit"] == "Войти" and s["passwords"], 30, "the password step")
        page.replace("password", "wrong-password")
        page.wait(lambda s: s["submitEnabled"], 10, "an enabled sign-in button")
        page.click("auth-submit")
        self.check("password refused", ["auth-error"], lambda s: s["authError"] == "Неверный логин или пароль.")

    def signed_in_screens(self):
        page = self.page
        page.replace("password", launcher_test.PASSWORD)
        page.wait(lambda s: s["submitEnabled"], 10, "an enabled sign-in button")
        page.click("auth-submit")
        self.check("home", condition=lambda s: s["screen"] == "home", timeout=60)

        # The report dialog, saved, and the copied contact's message over it.
        page.click_until("support-open", lambda s: s["reportOpen"], "the report dialog", 20)
        self.check("report dialog", condition=lambda s: s["reportOpen"])
        page.click("support-close")
        page.wait(lambda s: not s["reportOpen"], 10, "the closed dialog")
        state = save_report(page, "window too small")
        self.assertEqual(state["reportError"], "", state)
        self.check("report saved", condition=lambda s: s["reportOpen"] and s["reportSaved"] != "")
        page.click("support-copy-contact")
        self.check("report message", ["toast"], lambda s: s["reportOpen"] and s["toast"] != "")
        page.key("Escape")
        page.wait(lambda s: not s["reportOpen"], 10, "the closed dialog")

        page.click_until("account", lambda s: s["screen"] == "profile", "the profile screen", 20)
        # The profile opens at its top: the name is in sight.
        self.check("profile", ["profile-name"], lambda s: s["screen"] == "profile" and s["profileShown"])
        # In a small window the security row lies further down: scrolled to with the wheel.
        page.hover("profile-name")
        for _ in range(6):
            page.wheel_down()
        page.wait(lambda s: s["at"]["password-dialog-open"] is not None
                  and s["at"]["password-dialog-open"][1] < s["size"][1] - 100, 10, "the password button in sight")
        page.click_until("password-dialog-open", lambda s: s["passwordOpen"], "the password dialog", 10)
        page.focus("current-password")
        page.type("not-the-password")
        page.focus("new-password")
        page.type("another-pass")
        page.focus("new-password-confirm")
        page.type("another-pass")
        page.wait(lambda s: s["at"]["password-save"] is not None, 10, "the save button")
        page.click("password-save")
        self.check("password change refused", ["password-error"], lambda s: s["passwordOpen"])
        page.click("password-cancel")
        page.wait(lambda s: not s["passwordOpen"], 10, "the closed password dialog")
        page.click_until("profile-back", lambda s: s["screen"] == "home", "the home screen", 20)

        page.click_until("settings-open", lambda s: s["screen"] == "settings", "the settings screen", 20)
        self.check("settings", condition=lambda s: s["screen"] == "settings" and s["settingsShown"])
        page.click("save-settings")
        self.check("settings applied", ["toast"], lambda s: s["screen"] == "home" and s["toast"] != "")

    def test_smallest_window(self):
        self.smallest()
        self.check("sign-in", condition=lambda s: s["screen"] == "auth")
        self.sign_in_errors()
        self.signed_in_screens()

    def test_largest_window(self):
        self.largest()
        self.check("sign-in", condition=lambda s: s["screen"] == "auth")
        self.sign_in_errors()
        self.signed_in_screens()


if __name__ == "__main__":
    unittest.main(verbosity=2)
