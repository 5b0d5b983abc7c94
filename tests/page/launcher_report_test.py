"""The real launcher under Xvfb saves a diagnostic report through the dialog,
clicked and typed into with xdotool, and the archive is on disk, readable by
unzip, with the typed comment in it."""
import os
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from window_driver import STATE_PROBE, PageWindow, save_report  # noqa: E402

COMMENT = "game window closes at start"


class LauncherReportTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def test_report_saved_through_the_dialog(self):
        # A game that has run once: the report needs its instance folder.
        instance = os.path.join(self.home.env["XDG_DATA_HOME"], ".quorvale", "client-embercrest", "instance")
        os.makedirs(os.path.join(instance, "logs"))
        with open(os.path.join(instance, "logs", "latest.log"), "w", encoding="utf-8") as log:
            log.write("[main/INFO]: Loading\n[main/INFO]: accessToken=e2e-secret-token\n")
        launcher = self.launch(STATE_PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        page = PageWindow(launcher.output, window)
        page.wait(lambda s: s["screen"] in ("auth", "home"), 60, "the first screen")
        state = save_report(page, COMMENT)
        self.assertEqual(state["reportError"], "", state)
        name = state["reportSaved"]
        self.assertRegex(name, r"^Quorvale-\d\d\.\d\d\d{1,2}\.\d\d(-\d+)?\.zip$")

        # A message the dialog triggers shows over the dialog, not behind it.
        page.click("support-copy-contact")
        state = page.wait(lambda s: s["toast"] != "", 10, "the message of the copied contact")
        self.assertIn(state["toast"], ("Контакт скопирован", "Контакт для отправки: @quorvale_support"))
        self.assertTrue(state["reportOpen"], state)
        self.assertTrue(state["toastOnTop"], state)
        page.screenshot(os.path.join(launcher_test.SHOTS, "launcher-report-message.png"), 2)

        folder = os.path.join(instance, "diagnostics")
        archive = os.path.join(folder, name)
        self.assertTrue(os.path.isfile(archive), os.listdir(folder) if os.path.isdir(folder) else "no folder")
        tested = subprocess.run(["unzip", "-t", archive], capture_output=True, text=True)
        self.assertEqual(tested.returncode, 0, tested.stdout)
        with zipfile.ZipFile(archive) as z:
            names = z.namelist()
            report = z.read("report.txt").decode("utf-8")
            log = z.read("logs/latest.log").decode("utf-8")
        self.assertEqual(names[:3], ["report.txt", "account.json", "system.txt"])
        self.assertIn("pack/inventory.txt", names)
        self.assertEqual(log, "[main/INFO]: Loading\n[Строка с данными авторизации скрыта]")
        self.assertTrue(report.endswith("Комментарий:\n" + COMMENT + "\n"), report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
