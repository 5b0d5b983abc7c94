"""The real launcher under Xvfb when the web view's page process dies under
it (as when the engine crashes): the page starts again on its own, the saved
sign-in brings the player back to the home screen, and the window answers
clicks again instead of keeping a frozen picture.

Runs inside dbus-run-session under xvfb-run."""
import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from harness import wait_until  # noqa: E402
from window_driver import STATE_LINE, STATE_PROBE, PageWindow, sign_in  # noqa: E402


def page_processes(launcher_pid):
    """The launcher's web page processes."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if parent == launcher_pid and name.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


class LauncherPageProcessTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def test_page_starts_again_after_its_process_crashed(self):
        launcher = self.launch(STATE_PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        page = PageWindow(launcher.output, window)
        sign_in(page, launcher_test.LOGIN, launcher_test.PASSWORD)

        processes = wait_until(lambda: page_processes(launcher.proc.pid), 10)
        self.assertEqual(len(processes or []), 1, processes)
        reports = len(STATE_LINE.findall(launcher.output()))
        os.kill(processes[0], signal.SIGKILL)

        # A new page (its sign-in form empty, where the old one kept the typed
        # login) is brought home by the saved sign-in.
        def home_again():
            states = [json.loads(s) for s in STATE_LINE.findall(launcher.output())[reports:]]
            return any(s["screen"] == "home" and s["settling"] == "false" and s["login"] == "" for s in states)
        self.assertTrue(wait_until(home_again, 60), launcher.output()[-3000:])
        self.assertIsNone(launcher.proc.poll())
        self.assertNotIn(processes[0], page_processes(launcher.proc.pid))
        # The window answers the player again.
        page.click_until("support-open", lambda s: s["reportOpen"], "the report dialog", 20)
        with open(self.home.log_file(), encoding="utf-8") as log:
            self.assertIn("the page's process crashed; the page starts again", log.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
