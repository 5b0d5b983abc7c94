"""The real launcher under Xvfb: the window, the page under its security
policy, persistent storage and the single-instance hand-over."""
import base64
import json
import os
import subprocess
import time
import unittest

from harness import LAUNCHER, PNG_1PX, OutsideTestCase, run, wait_until, window_geometry, window_state

PROBE = r"""
(async () => {
  const report = {};
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
  const settle = (el) => new Promise((done) => { el.onload = () => done("loaded"); el.onerror = () => done("blocked"); });
  for (let i = 0; i < 100 && document.documentElement.dataset.boot !== "started"; i++)
    await new Promise((r) => setTimeout(r, 50));
  report.module = document.documentElement.dataset.boot || "missing";
  report.styled = getComputedStyle(document.body).backgroundColor !== "rgba(0, 0, 0, 0)";
  const outside = new Image();
  const outsideDone = settle(outside);
  outside.src = "OUTSIDE/pixel.png";
  report.outsideImage = await outsideDone;
  report.outsideFetch = await fetch("OUTSIDE/pixel.png").then(() => "loaded", () => "blocked");
  const inline = new Image();
  const inlineDone = settle(inline);
  inline.src = "data:image/png;base64,PNG";
  report.dataImage = await inlineDone;
  report.unknownCommand = await window.__quorvale.invoke("qv_no_such_command", {}).then(
    (v) => "resolved " + JSON.stringify(v), (e) => (typeof e === "string" ? e : "non-string " + e));
  const runs = Number(localStorage.getItem("qv.e2e.runs") || "0") + 1;
  localStorage.setItem("qv.e2e.runs", String(runs));
  report.runs = runs;
  report.violations = violations;
  console.log("QV-PROBE " + JSON.stringify(report));
})();
"""


class ShellTest(OutsideTestCase):
    def probe(self):
        return PROBE.replace("OUTSIDE", self.outside.url).replace("PNG", base64.b64encode(PNG_1PX).decode())

    def read_log(self):
        try:
            with open(self.home.log_file(), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def read_probe(self, launcher):
        match = launcher.wait_output(r"QV-PROBE (\{.*\})")
        self.assertIsNotNone(match, launcher.output())
        return json.loads(match.group(1))

    def test_page_runs_under_its_policy_and_keeps_storage(self):
        first = self.launch(self.probe())
        window = first.window()
        self.assertIsNotNone(window, "no window titled Quorvale")
        self.assertEqual(window_geometry(window), (520, 260))
        report = self.read_probe(first)
        self.assertEqual(report["module"], "started")
        self.assertTrue(report["styled"], "the style sheet was not applied")
        self.assertEqual(report["outsideImage"], "blocked")
        self.assertEqual(report["outsideFetch"], "blocked")
        self.assertEqual(report["dataImage"], "loaded")
        self.assertIn("img-src", " ".join(report["violations"]))
        self.assertIn("connect-src", " ".join(report["violations"]))
        self.assertEqual(self.outside.hits, 0, "an outside request left the page")
        self.assertEqual(report["unknownCommand"], "Команда qv_no_such_command не найдена")
        self.assertEqual(report["runs"], 1)
        first.stop()

        second = self.launch(self.probe())
        self.assertEqual(self.read_probe(second)["runs"], 2)

    def test_second_start_hands_over_and_restores_the_window(self):
        first = self.launch()
        window = first.window()
        self.assertIsNotNone(window)
        run("xdotool", "windowminimize", window)
        self.assertTrue(wait_until(lambda: "_NET_WM_STATE_HIDDEN" in window_state(window), 10),
                        window_state(window))
        log_before = self.read_log()

        started = time.monotonic()
        second = subprocess.run([LAUNCHER], env=self.home.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(second.stdout, b"", "the second start wrote a log line")

        self.assertTrue(wait_until(lambda: "_NET_WM_STATE_HIDDEN" not in window_state(window), 10),
                        window_state(window))
        log_after = self.read_log()
        self.assertEqual(log_before, log_after)
        self.assertIsNone(first.proc.poll(), "the first launcher ended")

    def test_a_service_address_off_loopback_is_refused_before_anything_starts(self):
        for name, value in (("QUORVALE_ACCOUNT_SERVICE", "http://example.com:80"),
                            ("QUORVALE_CONTENT_SERVICE", "https://127.0.0.1:443"),
                            ("QUORVALE_STATUS_SERVICE", "http://127.0.0.1:0")):
            with self.subTest(name):
                env = dict(self.home.env, **{name: value})
                refused = subprocess.run([LAUNCHER], env=env, capture_output=True, timeout=30)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn(f"{name} must be http://127.0.0.1:<port>".encode(), refused.stderr)
                self.assertFalse(os.path.exists(self.home.log_file()), "the refused start opened its log")


if __name__ == "__main__":
    unittest.main(verbosity=2)
