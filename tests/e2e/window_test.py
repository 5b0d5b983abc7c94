"""The real launcher under Xvfb: visibility events, maximise, and the web
view that never leaves the application."""
import re
import socket
import time
import unittest

from harness import OutsideTestCase, run, wait_until, window_geometry, window_position, window_state

# Keys typed into the window drive the page; every result goes to the console.
PROBE = r"""
(() => {
  const say = (text) => console.log("QV-PROBE " + text);
  // Start-up has left the updater (the window takes its main size then) or
  // stopped on it with the retry button.
  const settling = setInterval(() => {
    if (document.body.dataset.screen !== "updater" || !document.getElementById("retry-boot").hidden) {
      clearInterval(settling);
      say("settled");
    }
  }, 50);
  window.__quorvale.listen("qv-window-visibility", (visible) => say("visible " + JSON.stringify(visible)))
    .then(() => say("ready"));
  document.addEventListener("keydown", async (e) => {
    if (e.key === "m") {
      const state = await window.__quorvale.invoke("toggle_maximize_window").catch((err) => "error " + err);
      say("maximized " + state);
    } else if (e.key === "M") {
      // Two toggles back to back, before the window manager has answered the first.
      const both = await Promise.all([window.__quorvale.invoke("toggle_maximize_window"),
                                      window.__quorvale.invoke("toggle_maximize_window")]);
      say("double " + both.join(","));
    } else if (e.key === "i") {
      await window.__quorvale.invoke("minimize_window");
      say("minimized");
    } else if (e.key === "d") {
      // What the title bar asks for after a click whose release came at once.
      say("drag " + JSON.stringify(await window.__quorvale.invoke("start_drag").catch((err) => "error " + err)));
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

    def visibility_since(self, launcher, start):
        return [line for line in self.probe_lines(launcher)[start:] if line.startswith("visible")]

    def test_minimise_command_and_second_start_send_only_the_real_state(self):
        launcher, window = self.start()
        run("xdotool", "windowactivate", "--sync", window)
        time.sleep(0.5)
        start = len(self.probe_lines(launcher))
        run("xdotool", "key", "--clearmodifiers", "i")
        self.wait_probe(launcher, "minimized")
        self.assertTrue(wait_until(lambda: "HIDDEN" in window_state(window), 10), window_state(window))
        time.sleep(0.5)
        seen = self.visibility_since(launcher, start)
        self.assertIn("visible false", seen)
        self.assertNotIn("visible true", seen)

        # A second start brings the window back.
        start = len(self.probe_lines(launcher))
        second = self.launch()
        self.assertTrue(wait_until(lambda: second.proc.poll() is not None, 20), "the second start did not end")
        self.wait_probe(launcher, "visible true")
        time.sleep(0.5)
        seen = self.visibility_since(launcher, start)
        self.assertNotIn("visible false", seen)

    def test_quick_toggles_answer_the_state_the_window_goes_to(self):
        launcher, window = self.start()
        self.key(window, "M")
        self.wait_probe(launcher, "double true,false")

    def settled_position(self, launcher, window):
        """The window's position once start-up has settled and the window
        manager has placed it for good (the updater window is smaller)."""
        self.wait_probe(launcher, "settled", 30)
        last = [None]

        def steady():
            now = (window_position(window), window_geometry(window))
            same, last[0] = now == last[0], now
            return same
        self.assertTrue(wait_until(steady, 10, 0.4), last[0])
        return last[0][0]

    def test_a_drag_asked_for_after_the_release_never_moves_the_window(self):
        launcher, window = self.start()
        before = self.settled_position(launcher, window)
        run("xdotool", "mousemove", "--window", window, "300", "20")
        self.key(window, "d")
        self.wait_probe(launcher, "drag null")
        run("xdotool", "mousemove_relative", "--", "160", "120")
        time.sleep(0.3)
        run("xdotool", "mousemove_relative", "--", "40", "30")
        time.sleep(0.7)
        after = window_position(window)
        run("xdotool", "click", "1")  # ends a move that should never have begun
        self.assertEqual(before, after)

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
        # A status service that accepts and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.home.env["QUORVALE_STATUS_SERVICE"] = f"http://127.0.0.1:{silent.getsockname()[1]}"
        try:
            launcher, window = self.start()
            self.key(window, "q")
            self.wait_probe(launcher, "closing")
            closed_at = time.monotonic()
            code = wait_until(lambda: launcher.proc.poll() is not None, 10, 0.05)
            ended = time.monotonic() - closed_at
            self.assertTrue(code, "the launcher did not end")
            self.assertEqual(launcher.proc.returncode, 0, launcher.output())
            # The status request would hang until its 4 s limit; a loaded
            # machine takes a few seconds to tear the web view down.
            self.assertLess(ended, 3.5, launcher.output())
        finally:
            silent.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
