"""The real launcher under Xvfb: visibility events, maximise, and the web
view that never leaves the application."""
import re
import socket
import time
import unittest

from harness import OutsideTestCase, run, wait_until, window_state

# Keys typed into the window drive the page; every result goes to the console.
PROBE = r"""
(() => {
  const say = (text) => console.log("QV-PROBE " + text);
  window.__quorvale.listen("qv-window-visibility", (visible) => say("visible " + JSON.stringify(visible)))
    .then(() => say("ready"));
  document.addEventListener("keydown", async (e) => {
    if (e.key === "m") {
      const state = await window.__quorvale.invoke("toggle_maximize_window").catch((err) => "error " + err);
      say("maximized " + state);
    } else if (e.key === "n") {
      say("navigating");
      location.href = "OUTSIDE/page";
    } else if (e.key === "f") {
      say("navigating");
      location.href = "file:///etc/hostname";
    } else if (e.key === "w") {
      say("opening " + String(window.open("OUTSIDE/popup")));
    } else if (e.key === "a") {
      say("alive " + location.href);
    } else if (e.key === "q") {
      // A command still running while the window closes.
      window.__quorvale.invoke("qv_server_status").then(() => say("status answered"), () => say("status failed"));
      say("closing");
      await window.__quorvale.invoke("close_window");
    }
  });
})();
"""


class WindowTest(OutsideTestCase):
    def start(self):
        launcher = self.launch(PROBE.replace("OUTSIDE", self.outside.url))
        window = launcher.window()
        self.assertIsNotNone(window)
        self.assertIsNotNone(launcher.wait_output(r"QV-PROBE ready"), launcher.output())
        return launcher, window

    def probe_lines(self, launcher):
        return re.findall(r"QV-PROBE (.*)", launcher.output())

    def wait_probe(self, launcher, line, timeout=15):
        ok = wait_until(lambda: line in self.probe_lines(launcher), timeout)
        self.assertTrue(ok, f"{line!r} not in {self.probe_lines(launcher)}")

    def key(self, window, key):
        run("xdotool", "windowactivate", "--sync", window)
        run("xdotool", "key", "--clearmodifiers", key)

    def test_privacy_is_applied_before_the_page_runs(self):
        launcher, _ = self.start()
        out = launcher.output()
        applied = out.find("WebView2 browser controls, password autosave and general autofill disabled")
        self.assertGreaterEqual(applied, 0, out)
        self.assertLess(applied, out.find("QV-PROBE ready"))
        self.assertRegex(out, r"\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[quorvale_lib::desktop\]\[INFO\] WebView2")

    def test_minimise_and_restore_reach_the_page(self):
        launcher, window = self.start()
        run("xdotool", "windowminimize", "--sync", window)
        self.wait_probe(launcher, "visible false")
        run("xdotool", "windowactivate", "--sync", window)
        self.wait_probe(launcher, "visible true")

    def test_toggle_maximize_really_maximizes(self):
        launcher, window = self.start()
        self.key(window, "m")
        self.wait_probe(launcher, "maximized true")
        self.assertTrue(wait_until(lambda: "MAXIMIZED_VERT" in window_state(window), 10), window_state(window))
        self.key(window, "m")
        self.wait_probe(launcher, "maximized false")
        self.assertTrue(wait_until(lambda: "MAXIMIZED_VERT" not in window_state(window), 10), window_state(window))

    def test_the_page_never_leaves_the_application(self):
        launcher, window = self.start()
        for key in ("n", "f", "w"):
            self.key(window, key)
        self.wait_probe(launcher, "opening null")
        self.key(window, "a")
        self.wait_probe(launcher, "alive quorvale://localhost/index.html")
        self.assertEqual(self.outside.hits, 0)
        # The outside page is refused by our policy; WebKit itself refuses file: from an app page.
        self.assertIn("navigation away from the application refused", launcher.output())

    def test_closing_does_not_wait_for_running_commands(self):
        # The status service of the local build, accepting and never answering.
        silent = socket.socket()
        try:
            silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            silent.bind(("127.0.0.1", 18743))
        except OSError:
            silent.close()
            self.skipTest("status port in use")
        silent.listen(8)
        try:
            launcher, window = self.start()
            self.key(window, "q")
            self.wait_probe(launcher, "closing")
            closed_at = time.monotonic()
            code = wait_until(lambda: launcher.proc.poll() is not None, 10, 0.05)
            ended = time.monotonic() - closed_at
            self.assertTrue(code, "the launcher did not end")
            self.assertEqual(launcher.proc.returncode, 0, launcher.output())
            # The status request would still hang for seconds.
            self.assertLess(ended, 2.5, launcher.output())
        finally:
            silent.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
