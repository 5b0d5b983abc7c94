"""The first frames a player sees, read from the screen itself: the real
launcher starts under Xvfb while qv_frame_watch grabs the whole screen every
few milliseconds. No picture may show the window empty (only the page's
background), off the middle of the screen, or with its page drawn off the
middle of the window (an older, smaller picture in a corner of the grown
window). Two starts: one where start-up is done before the page first paints,
so the window first shows at its grown size, and one held on the updater
until it is on the screen, so the window grows while shown.

Runs inside dbus-run-session (for the keyring) under xvfb-run, like
launcher_test.py."""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from harness import wait_until  # noqa: E402

FRAME_WATCH = os.environ.get("QV_FRAME_WATCH", "")
# A folder to keep every picture in, to look at (QV_FRAME_DUMP).
PAGE_BACKGROUND = "151822"
START_SIZE = (520, 260)
GROWN_SIZE = (1248, 752)  # a 1920 by 1080 screen less 40 by 80, capped

# Reports the page's screen whenever it changes.
PROBE = r"""
(() => {
  const say = () => console.log("QV-SCREEN " + document.body.dataset.screen);
  say();
  new MutationObserver(say).observe(document.body, { attributes: true, attributeFilter: ["data-screen"] });
})();
"""


class FrameWatch:
    """qv_frame_watch on the whole screen; its frames as dicts, read as they come."""

    def __init__(self):
        dump = [os.environ["QV_FRAME_DUMP"]] if os.environ.get("QV_FRAME_DUMP") else []
        self.proc = subprocess.Popen([FRAME_WATCH, PAGE_BACKGROUND, *dump], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        first = self.proc.stdout.readline().split()
        if first[:1] != ["screen"]:
            raise RuntimeError("qv_frame_watch did not start")
        self.screen = (int(first[1]), int(first[2]))
        self.frames = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            f = line.split()
            if f[:1] == ["frame"]:
                self.frames.append({"at": int(f[2]) / 1e9, "shown": tuple(map(int, f[4:8])), "colours": int(f[9]),
                                    "content": tuple(map(int, f[11:15])), "first": f[16]})

    def stop(self):
        if self.proc.poll() is None:
            self.proc.communicate("stop\n", timeout=60)
        self.reader.join(10)
        return self.frames


class HeldConnections:
    """A TCP relay to a service that holds every connection until released."""

    def __init__(self, address):
        url = urllib.parse.urlsplit(address)
        self.target = (url.hostname, url.port)
        self.server = socket.create_server(("127.0.0.1", 0))
        self.address = urllib.parse.urlunsplit(url._replace(netloc=f"127.0.0.1:{self.server.getsockname()[1]}"))
        self.released = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        self.released.wait()
        with client, socket.create_connection(self.target) as upstream:
            def pump(source, sink):
                try:
                    while data := source.recv(65536):
                        sink.sendall(data)
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
            back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            back.start()
            pump(client, upstream)
            back.join(60)

    def close(self):
        self.released.set()
        self.server.close()


class LauncherFramesTest(launcher_test.LauncherHomeTest):
    # The base class's own tests run from launcher_test.py.
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def setUp(self):
        if not FRAME_WATCH:
            self.skipTest("needs QV_FRAME_WATCH")
        super().setUp()

    def check_frames(self, frames, screen):
        """Every picture with the window in it: centred on the screen at the start or grown size, not
        empty, its page drawn about the window's middle. Returns the window sizes in order of showing."""
        sizes = []
        # The launcher says when it showed the window before the page painted.
        with open(self.home.log_file(), encoding="utf-8", errors="replace") as log:
            late = "".join(line for line in log if "in time" in line)
        for frame in frames:
            x0, y0, x1, y1 = frame["shown"]
            if x1 <= x0:
                continue  # the window is not on the screen
            what = f"picture at {frame['at']:.3f}: {frame}\n{late}"
            size = (x1 - x0, y1 - y0)
            self.assertIn(size, (START_SIZE, GROWN_SIZE), "the window shows at a size of its own: " + what)
            self.assertLessEqual(abs(x0 + x1 - screen[0]), 2, "the window is off the screen's middle: " + what)
            self.assertLessEqual(abs(y0 + y1 - screen[1]), 2, "the window is off the screen's middle: " + what)
            c0, d0, c1, d1 = frame["content"]
            # The page's own picture fills a good part of the window; an empty
            # window shows nothing but the background.
            self.assertGreater(frame["colours"], 1, "the window shows empty: " + what)
            self.assertGreaterEqual(c1 - c0, size[0] / 4, "the window shows almost empty: " + what)
            self.assertGreaterEqual(d1 - d0, size[1] / 4, "the window shows almost empty: " + what)
            # Drawn about the window's middle: an older, smaller picture in the
            # corner of a grown window is far off it.
            self.assertLessEqual(abs((c0 + c1) - (x0 + x1)) / 2, size[0] * 0.1, "the page is off-centre: " + what)
            self.assertLessEqual(abs((d0 + d1) - (y0 + y1)) / 2, size[1] * 0.1, "the page is off-centre: " + what)
            if not sizes or sizes[-1] != size:
                sizes.append(size)
        return sizes

    def watch_start(self, launcher_env=None, until_shown=None):
        """Starts the launcher under the frame watch; `until_shown` runs once the window is first on the
        screen. Ends once the sign-in screen is up and the window has shown at its grown size for a
        while. Returns the frames and the screen's size."""
        watch = FrameWatch()
        self.addCleanup(watch.stop)
        if launcher_env:
            self.home.env.update(launcher_env)
        launcher = self.launch(PROBE)

        def shown():
            return any(f["shown"][2] > f["shown"][0] for f in watch.frames)
        if until_shown:
            self.assertTrue(wait_until(shown, timeout=90), "the window never came onto the screen")
            until_shown()
        self.assertIsNotNone(launcher.wait_output(r"QV-SCREEN auth", timeout=90), launcher.output())

        def grown_a_while():
            grown = [f for f in watch.frames if f["shown"][2] - f["shown"][0] == GROWN_SIZE[0]]
            return grown and time.time() - grown[0]["at"] > 2.0
        self.assertTrue(wait_until(grown_a_while, timeout=60), f"the window never grew: {watch.frames[-5:]}")
        return watch.stop(), watch.screen

    def test_start_done_before_the_first_paint(self):
        frames, screen = self.watch_start()
        sizes = self.check_frames(frames, screen)
        self.assertEqual(sizes[-1], GROWN_SIZE, sizes)

    def test_window_grows_while_shown(self):
        relay = HeldConnections(self.home.env["QUORVALE_ACCOUNT_SERVICE"])
        self.addCleanup(relay.close)
        frames, screen = self.watch_start({"QUORVALE_ACCOUNT_SERVICE": relay.address}, relay.released.set)
        sizes = self.check_frames(frames, screen)
        self.assertEqual(sizes, [START_SIZE, GROWN_SIZE], "the updater first, then the grown window")


if __name__ == "__main__":
    unittest.main(verbosity=2)
