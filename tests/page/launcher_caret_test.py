"""The caret of the focused login field in the real launcher under Xvfb, read
from the screen: it blinks, stops blinking after the desktop's blink time-out
without input and stays drawn, and blinks again after a key press, with the
typed letter in the field; a field the page focuses on its own after the
time-out blinks and then stays drawn too; with blinking switched off on the
desktop it never blinks. Clicks and keys that come after a time-out keep the focus where the
click put it and every key in its order, and the caret the player left or the
text they selected stays where it was. The desktop's settings are the GTK settings file in the test's
private XDG_CONFIG_HOME.

Runs inside dbus-run-session (for the keyring) under xvfb-run."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from window_driver import STATE_LINE, STATE_PROBE, PageWindow  # noqa: E402

# The shared state probe, with the login field's box in page pixels.
AT = '      at: Object.fromEntries(['
assert AT in STATE_PROBE
PROBE = STATE_PROBE.replace(AT, '      loginBox: ["left", "top", "width", "height"].map((k) => '
                            'Math.round($("login").getBoundingClientRect()[k])),\n' + AT)

# Seconds after the page's start, without input: the focus goes away from the
# login field and comes back to it.
REFOCUS = r"""
setTimeout(() => document.activeElement.blur(), 8000);
setTimeout(() => document.getElementById("login").focus(), 11000);
"""

TIMEOUT = 8  # seconds of the blink time-out in the test's settings
SHORT_TIMEOUT = 2
# The moment the blink stops takes the caret away for one frame, and a frame
# of a loaded machine may take seconds: the caret counts as resting once the
# picture has held this long.
STEADY = 3


def desktop_settings(home, **values):
    folder = os.path.join(home.env["XDG_CONFIG_HOME"], "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.ini"), "w", encoding="utf-8") as f:
        f.write("[Settings]\n" + "".join(f"{key}={value}\n" for key, value in values.items()))


class CaretWindow(PageWindow):
    def caret_box(self):
        """The start of the login field's inside on the screen: where an empty
        field's caret and the first letters are, without the border."""
        left, top, _, height = self.state()["loginBox"]
        x, y = self.origin()
        return x + left + 4, y + top + 8, 48, height - 16

    def grab(self, box):
        x, y, width, height = box
        shot = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8", "rgb:-"],
                              capture_output=True, timeout=30)
        assert shot.returncode == 0 and len(shot.stdout) == width * height * 3, (box, len(shot.stdout), shot.stderr)
        return shot.stdout

    def pictures(self, box, seconds, enough=lambda seen: False):
        """The different pictures of the box over the next seconds, in the
        order first seen; sooner once they are enough."""
        seen = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not enough(seen):
            picture = self.grab(box)
            if picture not in seen:
                seen.append(picture)
            time.sleep(0.05)
        return seen

    def resting(self, box, seconds):
        """The picture the box holds for STEADY seconds within the next
        seconds, or None."""
        deadline = time.monotonic() + seconds
        held, since = None, 0.0
        while time.monotonic() < deadline:
            picture = self.grab(box)
            if picture != held:
                held, since = picture, time.monotonic()
            elif time.monotonic() - since >= STEADY:
                return held
            time.sleep(0.05)
        return None


def drawn(picture):
    """Pixels that stand out from the field's own colour (its most common one)."""
    pixels = [picture[i:i + 3] for i in range(0, len(picture), 3)]
    ground = max(set(pixels), key=pixels.count)
    return sum(1 for p in pixels if max(abs(a - b) for a, b in zip(p, ground)) > 60)


def blinked(pictures):
    return any(drawn(p) > 10 for p in pictures) and any(drawn(p) == 0 for p in pictures)


class LauncherCaretTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def start(self, extra=""):
        self.launcher = self.launch(PROBE + extra)
        window = self.launcher.window()
        self.assertIsNotNone(window, self.launcher.output())
        page = CaretWindow(self.launcher.output, window)
        page.wait(lambda s: s["screen"] == "auth" and s["settling"] == "false", 60, "the sign-in screen")
        page.settled_point("login")
        return page

    def test_caret_stops_blinking_when_idle_and_blinks_again_on_a_key(self):
        desktop_settings(self.home, **{"gtk-cursor-blink-timeout": TIMEOUT})
        page = self.start()
        page.focus("login")
        clicked = time.monotonic()
        box = page.caret_box()
        # The empty field with and without its caret.
        blinking = page.pictures(box, TIMEOUT - 2, blinked)
        self.assertLess(time.monotonic() - clicked, TIMEOUT, "the machine was too slow to see the blink")
        self.assertTrue(blinked(blinking), f"the caret does not blink: {[drawn(p) for p in blinking]}")
        shown = max(blinking, key=drawn)

        time.sleep(max(0.0, clicked + TIMEOUT - time.monotonic()))
        idle = page.resting(box, 20)
        self.assertIsNotNone(idle, "the caret still changes after the time-out")
        self.assertEqual(idle, shown, "the caret is not drawn after the time-out")

        page.type("Q")
        typed = time.monotonic()
        page.wait(lambda s: s["login"] == "Q" and s["focus"] == "login", 10, "the typed letter")
        # The letter stays while the caret blinks beside it (pictures from
        # before the letter was painted do not count).
        def with_letter(seen):
            return [p for p in seen if drawn(p) > drawn(shown)]

        again = with_letter(page.pictures(box, TIMEOUT - 2, lambda seen: len(with_letter(seen)) >= 2))
        self.assertLess(time.monotonic() - typed, TIMEOUT, "the machine was too slow to see the blink")
        self.assertEqual(len(again), 2, "the caret does not blink again after a key press")
        self.assertGreater(min(drawn(p) for p in again), 10, "the typed letter is not shown")
        self.assertEqual(max(drawn(p) for p in again) - min(drawn(p) for p in again), drawn(shown),
                         "what changes is not the caret")

    def test_clicks_and_keys_after_the_time_out_keep_the_focus_the_keys_and_the_caret(self):
        desktop_settings(self.home, **{"gtk-cursor-blink-timeout": SHORT_TIMEOUT})
        page = self.start()

        def idle():
            time.sleep(SHORT_TIMEOUT + 1.5)

        def typed(login, focus, what):
            return page.wait(lambda s: s["login"] == login and s["focus"] == focus, 10, what)

        # A click into a field of a window left alone, and the keys right after it.
        idle()
        page.click("login")
        page.wait(lambda s: s["focus"] == "login", 10, "focus on the clicked field")
        box = page.caret_box()
        seen = page.pictures(box, 10, lambda seen: any(drawn(p) > 10 for p in seen))
        self.assertTrue(any(drawn(p) > 10 for p in seen), "no caret after a click into an idle window")
        page.type("Tes")
        typed("Tes", "login", "the keys typed right after the click")
        # Keys as the caret stops: the first one starts it again in the same frames.
        idle()
        page.type("ter")
        typed("Tester", "login", "the keys typed as the caret starts again")
        page.wait(lambda s: s["passwords"], 10, "the password step")
        # A click into another field while one is focused.
        idle()
        page.click("password")
        page.wait(lambda s: s["focus"] == "password", 10, "focus moved by the click")
        page.type("secret")
        page.wait(lambda s: s["passwordLength"] == 6 and s["focus"] == "password", 10, "the typed password")
        idle()
        page.click("login")
        page.wait(lambda s: s["focus"] == "login", 10, "focus moved back by the click")
        page.key("End")
        page.type("s")
        typed("Testers", "login", "a key after the click back")
        # The player's own selection and caret outlast the time-out.
        page.key("ctrl+a")
        idle()
        page.type("Z")
        typed("Z", "login", "the selection replaced by a key")
        page.key("Home")
        idle()
        page.type("A")
        typed("AZ", "login", "the key at the caret the player left")

    def test_a_field_the_page_focuses_after_the_time_out_blinks_and_then_rests_drawn(self):
        desktop_settings(self.home, **{"gtk-cursor-blink-timeout": 3})
        # The page moves the focus on its own, long after the last input.
        page = self.start(REFOCUS)
        box = page.caret_box()

        def away_and_back():
            focus = [json.loads(line)["focus"] for line in STATE_LINE.findall(self.launcher.output())]
            away = next((i for i, f in enumerate(focus) if f != "login" and "login" in focus[:i]), None)
            return away is not None and "login" in focus[away:]

        deadline = time.monotonic() + 60
        while not away_and_back():
            self.assertLess(time.monotonic(), deadline, "the page did not move the focus away and back")
            time.sleep(0.1)
        blinking = page.pictures(box, 10, blinked)
        self.assertTrue(blinked(blinking), f"the caret does not blink: {[drawn(p) for p in blinking]}")
        rest = page.resting(box, 20)
        self.assertIsNotNone(rest, "the caret still changes after the time-out")
        self.assertGreater(drawn(rest), 10, "the caret is not drawn after the time-out")

    def test_caret_never_blinks_when_the_desktop_says_so(self):
        desktop_settings(self.home, **{"gtk-cursor-blink": "false"})
        page = self.start()
        page.focus("login")
        box = page.caret_box()
        # The click may leave one picture without the caret behind it.
        page.pictures(box, 3, lambda seen: seen and drawn(seen[-1]) > 10)
        still = page.pictures(box, 3)
        self.assertEqual(len(still), 1, f"the caret blinks: {[drawn(p) for p in still]}")
        self.assertGreater(drawn(still[0]), 10, "no caret is drawn")

        page.type("Q")
        page.wait(lambda s: s["login"] == "Q", 10, "the typed letter")
        time.sleep(0.5)
        after = page.pictures(box, 3)
        self.assertEqual(len(after), 1, "the caret blinks after a key press")
        self.assertGreater(drawn(after[0]), drawn(still[0]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
