"""Drives the real launcher window the way a player does: real pointer clicks
and key presses through xdotool. A passive page script reports what the page
shows (and where its controls are) on the console; nothing is driven through
the page's bridge.

Run as a program it signs in and waits until the home screen has settled,
then photographs the screen (scripts/run.sh uses it)."""
import argparse
import json
import os
import re
import subprocess
import sys
import time

from harness import visible_windows

# Reports the page's visible state whenever it changes, with the centres of
# the controls in page pixels.
STATE_PROBE = r"""
(() => {
  const $ = (id) => document.getElementById(id);
  const centre = (id) => {
    const r = $(id) && $(id).getBoundingClientRect();
    return r && r.width > 0 ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null;
  };
  // The toast as the player sees it: shown, and nothing lies over its centre.
  const toastOnTop = () => {
    const toast = $("toast");
    const r = toast.getBoundingClientRect();
    if (toast.hidden || r.width === 0) return false;
    return toast.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  };
  let last = "";
  const report = () => {
    if (!$("auth-submit")) return;
    const state = {
      screen: document.body.dataset.screen,
      settling: document.body.dataset.sceneSettling,
      focus: document.activeElement ? document.activeElement.id : "",
      login: $("login").value,
      passwordLength: $("password").value.length,
      passwords: !$("password-fields").hidden,
      submit: $("auth-submit").textContent,
      submitEnabled: !$("auth-submit").disabled,
      authError: $("auth-error").textContent,
      account: $("account-name").textContent,
      packActive: $("pack-action").dataset.active,
      packReady: $("pack-action").dataset.ready,
      packError: $("pack-label").title || "",
      packDetail: $("pack-detail").hidden ? "" : $("pack-detail").textContent,
      packCount: $("pack-count").textContent,
      play: $("play").textContent,
      playEnabled: !$("play").disabled,
      launchError: $("launch-error").textContent,
      server: $("server-state").textContent,
      reportOpen: $("support-dialog").open,
      reportSaved: $("support-success").hidden ? "" : $("support-archive-name").textContent,
      reportError: $("support-error").textContent,
      toast: $("toast").hidden ? "" : $("toast").textContent,
      toastOnTop: toastOnTop(),
      size: [innerWidth, innerHeight],
      at: Object.fromEntries(["login", "password", "auth-submit", "play", "pack-action", "logout",
        "support-open", "support-comment", "support-export", "support-folder", "support-copy-contact"].map((id) => [id, centre(id)])),
    };
    const line = JSON.stringify(state);
    if (line !== last) {
      last = line;
      console.log("QV-STATE " + line);
    }
  };
  // Read after two frames, so what is reported has been painted at least once.
  setInterval(() => requestAnimationFrame(() => requestAnimationFrame(report)), 100);
})();
"""

STATE_LINE = re.compile(r"QV-STATE (\{.*\})$", re.M)


def xdotool(*args, timeout=10):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)


class PageWindow:
    """The launcher window of a running launcher started with STATE_PROBE."""

    def __init__(self, read_output, window_id):
        self.read_output = read_output
        self.window = window_id

    def state(self):
        lines = STATE_LINE.findall(self.read_output())
        return json.loads(lines[-1]) if lines else None

    def wait(self, predicate, timeout=30.0, what="page state"):
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if state is not None and predicate(state):
                return state
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {what}; last state: {state}")
            time.sleep(0.1)

    def geometry(self):
        """The window's place and size on the screen: x, y, width, height."""
        # A loaded display may drop one query; a window that is gone fails on.
        for _ in range(3):
            done = xdotool("getwindowgeometry", "--shell", self.window)
            values = dict(line.split("=", 1) for line in done.stdout.split() if "=" in line)
            if all(key in values for key in ("X", "Y", "WIDTH", "HEIGHT")):
                return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
            time.sleep(0.5)
        raise RuntimeError(f"no geometry for window {self.window}: {done.stderr.strip()!r}")

    def origin(self):
        return self.geometry()[:2]

    def settled_point(self, element, timeout=30.0, still=0.6):
        """The element's centre once it has stayed put for `still` seconds
        (screens slide and dialogs open with an animation), as the page laid
        it out at the window's present size: a page that draws no frames
        reports nothing new, and its last report may show an older size."""
        deadline = time.monotonic() + timeout
        point, since = None, time.monotonic()
        while True:
            state = self.state()
            now = (state or {}).get("at", {}).get(element)
            if now is not None and state.get("size") is not None and state["size"] != list(self.geometry()[2:]):
                now = None
            if now != point:
                point, since = now, time.monotonic()
            elif point is not None and time.monotonic() - since >= still:
                return point
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {element} on screen; last state: {state}")
            time.sleep(0.1)

    def hover(self, element):
        cx, cy = self.settled_point(element)
        x, y = self.origin()
        # Without --sync: it would wait forever when the pointer is already there.
        xdotool("mousemove", str(x + cx), str(y + cy))
        time.sleep(0.1)

    def click(self, element):
        self.hover(element)
        xdotool("click", "1")

    def until(self, act, condition, what, timeout=10.0, attempts=3):
        """Acts until the page shows the effect: a loaded machine may lose a
        click or a key, and a player tries again."""
        for attempt in range(attempts):
            act()
            try:
                return self.wait(condition, timeout, what)
            except TimeoutError:
                if attempt + 1 == attempts:
                    raise

    def click_until(self, element, condition, what, timeout=10.0, attempts=3):
        return self.until(lambda: self.click(element), condition, what, timeout, attempts)

    def focus(self, element, attempts=3):
        """Clicks a field until the page reports it focused: the web view
        may handle a key press before a click that came first."""
        return self.click_until(element, lambda s: s["focus"] == element, f"focus on {element}", 5, attempts)

    def empty(self, element):
        """Focuses the field and deletes its text with the keyboard."""
        self.focus(element)
        self.key("ctrl+a")
        self.key("BackSpace")

    def type(self, text):
        xdotool("windowactivate", "--sync", self.window)
        xdotool("type", "--delay", "40", "--clearmodifiers", text, timeout=60)

    def key(self, name):
        xdotool("key", "--clearmodifiers", name)

    def screenshot(self, path, settle=1.5):
        # The X server's copy of the web view trails the page's own frames.
        time.sleep(settle)
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        return subprocess.run(["import", "-window", "root", path], capture_output=True, text=True, timeout=30)


def pack_settled(state):
    return state["packActive"] == "false" and state["server"] != "Проверяем сервер…"


def sign_in(page, login, password, timeout=60.0, at_password_step=None):
    """Types the login, waits for the password step, types the password and
    presses the button; returns the state on the home screen."""
    page.wait(lambda s: s["screen"] == "auth", timeout, "the sign-in screen")
    page.focus("login")
    page.type(login)
    page.wait(lambda s: s["login"] == login, timeout, f"the typed login {login!r} in its field")
    page.wait(lambda s: s["passwords"] and s["submit"] == "Войти", timeout, "the password step")
    if at_password_step is not None:
        at_password_step()
    # A loaded machine may lose a typed key: the field's length shows it, and
    # the password is typed again as a player would.
    def retype():
        page.empty("password")
        page.type(password)
    page.until(retype, lambda s: s["passwordLength"] == len(password), "the whole typed password")
    page.wait(lambda s: s["submitEnabled"], timeout, "an enabled sign-in button")
    page.click("auth-submit")
    return page.wait(lambda s: s["screen"] == "home" and s["settling"] == "false", timeout, "the home screen")


def save_report(page, comment, timeout=120.0):
    """Opens the report dialog, types the comment and saves the archive;
    returns the state once it is saved or refused."""
    page.click_until("support-open", lambda s: s["reportOpen"], "the report dialog", 20)
    page.focus("support-comment")
    page.type(comment)
    page.click("support-export")
    return page.wait(lambda s: s["reportSaved"] or s["reportError"], timeout, "the saved report")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--login", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--timeout", type=float, default=90.0)
    args = parser.parse_args()

    workdir = os.path.dirname(os.path.abspath(args.screenshot))
    probe = os.path.join(workdir, "window-probe.js")
    with open(probe, "w", encoding="utf-8") as f:
        f.write(STATE_PROBE)
    out_path = os.path.join(workdir, "launcher.out")
    env = dict(os.environ, QUORVALE_E2E_SCRIPT=probe)
    with open(out_path, "w") as out:
        launcher = subprocess.Popen([args.launcher], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        def output():
            with open(out_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        deadline = time.monotonic() + args.timeout
        window = None
        while window is None and time.monotonic() < deadline and launcher.poll() is None:
            ids = visible_windows(launcher.pid)
            window = ids[0] if ids else None
            time.sleep(0.2)
        if window is None:
            sys.exit(f"no launcher window; output:\n{output()}")
        page = PageWindow(output, window)
        state = page.wait(lambda s: s["screen"] in ("auth", "home"), args.timeout, "the first screen")
        if state["screen"] == "auth":
            sign_in(page, args.login, args.password, args.timeout)
        state = page.wait(lambda s: s["screen"] == "home" and pack_settled(s), args.timeout, "a settled home screen")
        print(f"ready: signed in as {state['account']}, Play reads {state['play']!r}")
        shot = page.screenshot(args.screenshot)
        if shot.returncode != 0:
            sys.exit(shot.stderr)
        print(f"Screenshot: {args.screenshot}")
    finally:
        launcher.terminate()
        try:
            launcher.wait(10)
        except subprocess.TimeoutExpired:
            launcher.kill()


if __name__ == "__main__":
    main()
