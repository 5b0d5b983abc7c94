"""The real launcher under Xvfb saves a diagnostic report through the dialog,
clicked and typed into with xdotool, and the archive is on disk, readable by
unzip, with the typed comment in it."""
import json
import os
import re
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from harness import run, wait_until  # noqa: E402

# Reports where the dialog's controls are on screen, and the outcome of a save.
PROBE = r"""
(() => {
  const seen = new Map();
  const ids = ["support-open", "support-comment", "support-export"];
  const tick = () => {
    for (const id of ids) {
      const el = document.getElementById(id);
      const box = el.getBoundingClientRect();
      const shown = box.width > 0 && box.height > 0 && (id === "support-open" || document.getElementById("support-dialog").open);
      const line = shown ? `${Math.round(box.left + box.width / 2)} ${Math.round(box.top + box.height / 2)}` : "";
      if (seen.get(id) !== line) {
        seen.set(id, line);
        if (line && document.body.dataset.screen !== "updater") console.log(`QV-RECT ${id} ${line}`);
      }
    }
    if (!document.getElementById("support-success").hidden && !seen.has("saved")) {
      seen.set("saved", true);
      console.log("QV-SAVED " + JSON.stringify(document.getElementById("support-archive-name").textContent));
    }
    const error = document.getElementById("support-error").textContent;
    if (error && !seen.has("error")) {
      seen.set("error", true);
      console.log("QV-ERROR " + JSON.stringify(error));
    }
    setTimeout(tick, 200);
  };
  tick();
})();
"""

COMMENT = "game window closes at start"


class LauncherReportTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def rect(self, launcher, element, timeout=40):
        """The element's latest centre once it has stopped moving (the window is resized after start)."""
        rx = re.compile(rf"QV-RECT {element} (\d+) (\d+)")
        last = {"point": None, "since": 0.0}

        def settled():
            found = rx.findall(launcher.output())
            point = found[-1] if found else None
            now = time.monotonic()
            if point != last["point"]:
                last.update(point=point, since=now)
            return point if point and now - last["since"] >= 1.5 else None

        point = wait_until(settled, timeout)
        self.assertIsNotNone(point, launcher.output())
        return point

    def click(self, window, point):
        run("xdotool", "windowactivate", "--sync", window)
        r = run("xdotool", "mousemove", "--window", window, point[0], point[1], "click", "1")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_report_saved_through_the_dialog(self):
        # A game that has run once: the report needs its instance folder.
        instance = os.path.join(self.home.env["XDG_DATA_HOME"], ".quorvale", "client-embercrest", "instance")
        os.makedirs(os.path.join(instance, "logs"))
        with open(os.path.join(instance, "logs", "latest.log"), "w", encoding="utf-8") as log:
            log.write("[main/INFO]: Loading\n[main/INFO]: accessToken=e2e-secret-token\n")
        launcher = self.launch(PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        self.click(window, self.rect(launcher, "support-open"))
        self.click(window, self.rect(launcher, "support-comment"))
        r = run("xdotool", "type", "--delay", "20", COMMENT, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.click(window, self.rect(launcher, "support-export"))

        saved = launcher.wait_output(r"QV-(SAVED|ERROR) (\".*\")", timeout=120)
        self.assertIsNotNone(saved, launcher.output())
        self.assertEqual(saved.group(1), "SAVED", saved.group(2))
        name = json.loads(saved.group(2))
        self.assertRegex(name, r"^Quorvale-\d\d\.\d\d\d{1,2}\.\d\d(-\d+)?\.zip$")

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
