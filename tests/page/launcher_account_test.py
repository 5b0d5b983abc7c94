"""Sign-in, registration, the nickname screen and the settings screen in the
real launcher under Xvfb, typed and clicked as a player does, against the
stand-in account service:

- with character codes required: an incomplete and an unknown code, then the
  stand-in's code pasted with spaces around it; a registration the service
  refuses keeps the typed passwords; the account is created with the code's
  character; after signing out, a wrong password shows the service's text;
- with codes optional: a new account meets the nickname screen (too short,
  a hyphen, a taken nickname), settings opened from there return to it; the
  memory setting chosen with the slider survives a restart.

Runs inside dbus-run-session (for the keyring) under xvfb-run, one test per
session: each test's keyring daemon stays on its bus."""
import json
import os
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from harness import service_address  # noqa: E402
from window_driver import STATE_PROBE, PageWindow  # noqa: E402

# Must match the stand-in service's seeded account and character code.
KNOWN_LOGIN = launcher_test.LOGIN
KNOWN_NICKNAME = "Ember_Tester"
CHARACTER_CODE = "quor_Ember-Return_0123456789abcdefghijklmnopqrst"
CHARACTER_NICKNAME = "Ember_Returner"

# The shared state probe with the fields of these screens; the settings back
# button gets an id so its place is reported like the others'.
EXTRA_FIELDS = r"""
      password: $("password").value,
      confirmation: $("confirmation").value,
      confirmShown: !$("confirmation-field").hidden,
      restoreShown: !$("restore-choice").hidden,
      restoreToggle: !$("restore-toggle").hidden,
      restoreOpen: !$("restore-fields").hidden,
      restoreLabel: $("restore-toggle").textContent,
      code: $("invitation-code").value,
      codeStatus: $("invitation-status").textContent,
      codeReady: $("invitation-status").dataset.ready === "true",
      title: $("auth-title").textContent,
      hint: !$("auth-password-help").hidden,
      setupLogin: $("setup-login").textContent,
      nickname: $("initial-nickname").value,
      nicknameEnabled: !$("nickname-setup-submit").disabled,
      nicknameError: $("nickname-setup-error").textContent,
      ram: $("ram").value,
      ramLabel: $("ram-label").textContent,
"""
EXTRA_TARGETS = ["confirmation", "invitation-code", "restore-toggle", "initial-nickname", "nickname-setup-submit",
                 "settings-open", "ram", "save-settings", "settings-back"]
AT = '      at: Object.fromEntries(['
READY = 'if (!$("auth-submit")) return;'
NAME_BACK = ' document.querySelector("#settings [data-home]").id = "settings-back";'
assert AT in STATE_PROBE and READY in STATE_PROBE
PROBE = (STATE_PROBE.replace(READY, READY + NAME_BACK)
         .replace(AT, EXTRA_FIELDS.lstrip("\n") + AT + json.dumps(EXTRA_TARGETS)[1:-1] + ", "))

def service_profile(login, password):
    """The profile the stand-in service holds for that account, read by signing in to it."""
    account = service_address("QUORVALE_ACCOUNT_SERVICE") + "/api/launcher/v1"
    request = urllib.request.Request(f"{account}/sessions/login", method="POST",
                                     data=json.dumps({"login": login, "password": password}).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.load(reply)["profile"]


# Text fields and the state member that holds their value.
FIELDS = {"login": "login", "password": "password", "confirmation": "confirmation", "invitation-code": "code",
          "initial-nickname": "nickname"}


class AccountWindow(PageWindow):
    def press(self, element, predicate, what, attempts=3):
        """Clicks a button until the page shows its effect: a click right
        after a screen has slid in may not reach the page."""
        return self.click_until(element, predicate, what, 5, attempts)

    def replace(self, element, text, attempts=3):
        """Empties the field with the keyboard and types the text."""
        key = FIELDS[element]
        self.until(lambda: self.empty(element), lambda s: s[key] == "", f"{element} emptied", 5, attempts)
        if text:
            self.type(text)


class LauncherAccountTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def services_args(self):
        extra = ["--invitations-optional"] if "optional" in self._testMethodName else []
        return super().services_args() + extra

    def start(self):
        launcher = self.launch(PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        page = AccountWindow(launcher.output, window)
        page.wait(lambda s: s["screen"] in ("auth", "home", "setup") and s["settling"] != "true", 60,
                  "the first screen")
        return launcher, page

    def type_login(self, page, login, submit):
        page.replace("login", login)
        return page.wait(lambda s: s["login"] == login and s["submit"] == submit, 30, f"{submit!r} for {login}")

    def test_codes_required_registration_and_wrong_password(self):
        launcher, page = self.start()
        self.assertEqual(page.state()["screen"], "auth")

        # Back and forth: a known login asks for the password only, a new one
        # for registration with the code field forced open.
        state = self.type_login(page, KNOWN_LOGIN, "Войти")
        self.assertEqual((state["confirmShown"], state["restoreShown"]), (False, False), state)
        state = self.type_login(page, "Newcomer_1", "Создать аккаунт")
        self.assertEqual(state["title"], "Регистрация")
        self.assertEqual((state["confirmShown"], state["restoreOpen"], state["restoreToggle"]), (True, True, False))
        self.assertFalse(state["submitEnabled"])

        # An incomplete code is refused on leaving the field, an unknown one by the service.
        page.replace("invitation-code", "quor_short")
        page.key("Tab")
        page.wait(lambda s: s["authError"] == "Вставьте полный код персонажа.", 10, "the incomplete-code error")
        page.replace("invitation-code", "quor_" + "x" * 43)
        state = page.wait(lambda s: s["authError"] == "Код персонажа не найден.", 20, "the unknown-code error")
        self.assertFalse(state["codeReady"])

        page.replace("invitation-code", f"  {CHARACTER_CODE} ")
        state = page.wait(lambda s: s["codeReady"], 20, "the confirmed code")
        self.assertEqual(state["codeStatus"], f"Персонаж: {CHARACTER_NICKNAME}")
        self.assertEqual(state["authError"], "")

        # Six characters satisfy the page; the service wants eight.
        page.replace("password", "short1")
        page.replace("confirmation", "short2")
        state = page.wait(lambda s: s["confirmation"] == "short2", 10, "the typed confirmation")
        self.assertFalse(state["submitEnabled"], "differing passwords enabled the button")
        page.replace("confirmation", "short1")
        page.wait(lambda s: s["submitEnabled"], 10, "an enabled button")
        page.click("auth-submit")
        state = page.wait(lambda s: s["authError"] == "Пароль слишком короткий.", 30, "the refused registration")
        self.assertEqual((state["screen"], state["password"], state["confirmation"]), ("auth", "short1", "short1"))
        self.assertEqual(state["submit"], "Создать аккаунт")

        page.focus("password")
        page.key("End")
        page.type("xx")
        page.focus("confirmation")
        page.key("End")
        page.type("xx")
        page.wait(lambda s: s["confirmation"] == "short1xx" and s["submitEnabled"], 10, "the longer password")
        page.click("auth-submit")
        state = page.wait(lambda s: s["screen"] == "home" and s["account"] == "Newcomer_1", 30, "home")
        self.assertEqual(state["authError"], "")
        # The character came with the code: the code reached the service trimmed.
        created = service_profile("Newcomer_1", "short1xx")
        self.assertEqual((created["nickname"], created["needsNickname"]), (CHARACTER_NICKNAME, False))

        page.click("logout")
        page.wait(lambda s: s["screen"] == "auth" and s["settling"] != "true", 30, "the sign-in screen")
        # The service spells the account as registered; the lookup ignores case.
        self.type_login(page, "newcomer_1", "Войти")
        page.replace("password", "wrong-password")
        page.wait(lambda s: s["submitEnabled"], 10, "an enabled sign-in button")
        page.key("Return")
        state = page.wait(lambda s: s["authError"] != "", 30, "the refused sign-in")
        self.assertEqual(state["authError"], "Неверный логин или пароль.")
        self.assertEqual((state["screen"], state["password"], state["submit"]), ("auth", "wrong-password", "Войти"))
        launcher.stop()

    def test_keyboard_sign_in_with_enter_and_with_tab(self):
        """Only the keyboard: the login, Enter or Tab, the password as soon as
        its field has the focus, Enter."""
        launcher, page = self.start()
        for key in ("Return", "Tab"):
            with self.subTest(key):
                page.wait(lambda s: s["screen"] == "auth" and s["focus"] == "login" and s["settling"] != "true", 30,
                          "the sign-in screen with the focus in the login field")
                page.type(KNOWN_LOGIN)
                page.key(key)
                state = page.wait(lambda s: s["focus"] == "password" or s["screen"] != "auth", 30,
                                  "the focus in the password field")
                self.assertEqual((state["login"], state["passwords"], state["submit"]), (KNOWN_LOGIN, True, "Войти"))
                page.type(launcher_test.PASSWORD)
                page.key("Return")
                state = page.wait(lambda s: s["screen"] == "home" or s["authError"] != "", 30, "the home screen")
                self.assertEqual((state["screen"], state["account"], state["authError"]), ("home", KNOWN_LOGIN, ""))
                page.screenshot(os.path.join(launcher_test.SHOTS, f"launcher-keyboard-{key.lower()}-home.png"), 0.5)
                page.click("logout")
        launcher.stop()

    def test_codes_optional_nickname_screen_and_settings(self):
        launcher, page = self.start()
        state = self.type_login(page, "Fresh_Player", "Создать аккаунт")
        # Codes are optional: the field stays closed behind its toggle.
        self.assertEqual((state["restoreToggle"], state["restoreOpen"]), (True, False), state)
        page.click("restore-toggle")
        state = page.wait(lambda s: s["restoreOpen"] and s["focus"] == "invitation-code", 10, "the open code field")
        self.assertEqual(state["restoreLabel"], "Отменить привязку")
        page.click("restore-toggle")
        page.wait(lambda s: not s["restoreOpen"] and s["restoreLabel"] == "Вернуть персонажа", 10, "a closed field")

        # Differing passwords: the button stays off and the hint comes after a pause.
        page.replace("password", "fresh-pass")
        page.replace("confirmation", "fresh")
        state = page.wait(lambda s: s["hint"], 20, "the password hint")
        self.assertFalse(state["submitEnabled"])
        page.replace("confirmation", "fresh-pass")
        state = page.wait(lambda s: s["submitEnabled"], 10, "an enabled button")
        self.assertFalse(state["hint"])
        page.click("auth-submit")
        state = page.wait(lambda s: s["screen"] == "setup" and s["settling"] != "true", 30, "the nickname screen")
        self.assertEqual((state["setupLogin"], state["nicknameEnabled"]), ("Fresh_Player", False))

        for typed in ("ab", "a-bc"):
            page.replace("initial-nickname", typed)
            state = page.wait(lambda s: s["nickname"] == typed, 10, f"{typed} typed")
            time.sleep(0.3)
            self.assertFalse(page.state()["nicknameEnabled"], typed)
        page.replace("initial-nickname", KNOWN_NICKNAME)
        page.wait(lambda s: s["nicknameEnabled"], 10, "an enabled nickname button")
        page.click("nickname-setup-submit")
        state = page.wait(lambda s: s["nicknameError"] != "", 30, "the taken nickname")
        self.assertEqual((state["nicknameError"], state["nickname"]), ("Ник занят.", KNOWN_NICKNAME))

        # Settings opened here return here.
        page.press("settings-open", lambda s: s["screen"] == "settings" and s["settling"] != "true",
                   "the settings screen")
        page.press("settings-back", lambda s: s["screen"] == "setup" and s["settling"] != "true",
                   "back on the nickname screen")

        page.replace("initial-nickname", "Fresh_Nick")
        page.wait(lambda s: s["nicknameEnabled"], 10, "an enabled nickname button")
        page.key("Return")
        page.wait(lambda s: s["screen"] == "home" and s["account"] == "Fresh_Player", 30, "the home screen")
        self.assertEqual(service_profile("Fresh_Player", "fresh-pass")["nickname"], "Fresh_Nick")

        # The slider moved by click and keys, applied, survives a restart;
        # a move left by the back button does not.
        chosen = self.choose_memory(page, ["Right", "Right"])
        page.click("save-settings")
        state = page.wait(lambda s: s["screen"] == "home", 20, "home after applying")
        self.assertEqual(page.wait(lambda s: s["toast"] != "", 10, "the toast")["toast"], "Настройки применены")
        self.choose_memory(page, ["Left"])
        page.press("settings-back", lambda s: s["screen"] == "home" and s["settling"] != "true",
                   "home without applying")
        launcher.stop()

        launcher, page = self.start()
        page.wait(lambda s: s["screen"] == "home" and s["account"] == "Fresh_Player", 30,
                  "the restored home screen")
        state = page.press("settings-open", lambda s: s["screen"] == "settings", "the settings screen")
        self.assertEqual((state["ram"], state["ramLabel"]), (chosen, f"{chosen} ГБ"))
        launcher.stop()

    def choose_memory(self, page, keys):
        """Opens the settings, clicks the slider and presses the keys; returns the value it shows."""
        page.press("settings-open", lambda s: s["screen"] == "settings" and s["settling"] != "true",
                   "the settings screen")
        # Clicked again if a loaded page missed the click: the same spot gives the same value.
        page.focus("ram")
        before = int(page.state()["ram"])
        for key in keys:
            page.key(key)
        step = keys.count("Right") - keys.count("Left")
        expected = str(max(2, min(16, before + step)))
        state = page.wait(lambda s: s["ram"] == expected, 10, f"the slider at {expected}")
        self.assertEqual(state["ramLabel"], f"{expected} ГБ")
        return expected


if __name__ == "__main__":
    unittest.main(verbosity=2)
