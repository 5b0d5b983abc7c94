"""The window benchmarks: the real launcher under the X server this process
was started in (scripts/bench.sh runs it under xvfb-run and dbus-run-session),
against the local stand-in services, each figure printed as

    ratio <name> <launcher/reference> load <1 min> <5 min> <15 min>

with both sides measured in this run, in interleaved rounds (median), and the
machine's load average when the figure was taken. The reference is the bare
WebKitGTK window (blank_window) showing reference_page.html: a static
sign-in card of about the launcher's first screen, with no script, no
animation and nothing focused: a web window at rest. Sections, chosen by
name on the command line (all without one):

  startup  process start to the first screen fully painted, read from the
           screen's own pixels (screen_sampler): the launcher signed out, on
           its sign-in screen, against the reference window on its page;
           also process start to the first content painted
  idle     CPU over QV_BENCH_IDLE seconds (20) of the launcher and its web
           processes, settled, on the sign-in, home, profile and settings
           screens and minimised, and on the sign-in screen again once its
           caret rests (the desktop's blink time-out, GTK's 10 s, has passed
           without input), against the reference shown (minimised for
           the minimised figure), in percent of one core; and the private
           memory (Pss, and Private_Clean + Private_Dirty, of smaps_rollup)
           of both on their first screen
  play     a click on Play to the stand-in game's first act (its record
           written), with a pack of QV_BENCH_PACK_FILES generated files
           beside the stand-in's own; against the same java with the same
           arguments started directly while every launcher process is stopped

Each run gets fresh HOME and XDG folders. Needs QV_LAUNCHER, QV_FAKE_SERVICES,
QV_STANDIN_JAR, QV_BLANK_WINDOW and QV_SCREEN_SAMPLER; QV_BENCH_ROUNDS (5)
sets the rounds."""
import contextlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Home, Launcher, run, start_fake_services, unlock_keyring, visible_windows, wait_until  # noqa: E402

STANDIN_JAR = os.environ.get("QV_STANDIN_JAR", "")
BLANK_WINDOW = os.environ.get("QV_BLANK_WINDOW", "")
SAMPLER = os.environ.get("QV_SCREEN_SAMPLER", "")
REFERENCE_PAGE = "file://" + os.path.join(HERE, "reference_page.html")
ROUNDS = int(os.environ.get("QV_BENCH_ROUNDS", "5"))
IDLE = float(os.environ.get("QV_BENCH_IDLE", "20"))
# Seconds a screen is left alone before its CPU is read.
SETTLE = 4.0
# Seconds after which a focused field's caret has stopped blinking: GTK's
# default gtk-cursor-blink-timeout, and a margin.
CARET_REST = 12.0
# The last seconds of a start-up that count as its settled screen.
SETTLED_SCREEN = 2.0
PACK_FILES = int(os.environ.get("QV_BENCH_PACK_FILES", "2000"))
PACK_BYTES = int(os.environ.get("QV_BENCH_PACK_BYTES", str(120 * 1000 * 1000)))
LOGIN = "Tester"
PASSWORD = "tester-password"
SECTIONS = ("startup", "idle", "play")

# Reports when the page first leaves the updater screen: the start-up has
# shown its first screen, which for a signed-out start is the sign-in screen.
STARTUP_PROBE = r"""
(() => {
  const started = () => { const s = document.body.dataset.screen; return s && s !== "updater"; };
  const report = () => console.log("QV-STARTED " + Date.now() + " " + document.body.dataset.screen);
  if (started()) return report();
  new MutationObserver((_, observer) => {
    if (started()) { observer.disconnect(); report(); }
  }).observe(document.body, { attributes: true, attributeFilter: ["data-screen"] });
})();
"""

# Page helpers of the driving probes: waits, and the sign-in through the
# page's own form. Nothing polls while a screen is being measured.
PAGE_HELPERS = r"""
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const screen = () => document.body.dataset.screen;
  const settledOn = (name) => screen() === name && document.body.dataset.sceneSettling !== "true";
  const until = async (test, what) => {
    for (let i = 0; i < 900; i++) { if (test()) return; await sleep(100); }
    throw new Error("timed out waiting for " + what);
  };
  const enter = (id, text) => {
    const field = $(id);
    field.focus();
    field.value = text;
    field.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const signIn = async () => {
    await until(() => settledOn("auth") || settledOn("home"), "the first screen");
    if (screen() === "home") return;
    enter("login", "__LOGIN__");
    await until(() => !$("password-fields").hidden && $("auth-submit").textContent === "Войти", "the password step");
    enter("password", "__PASSWORD__");
    await until(() => !$("auth-submit").disabled, "an enabled sign-in button");
    $("auth-submit").click();
    await until(() => settledOn("home"), "the home screen");
  };
""".replace("__LOGIN__", LOGIN).replace("__PASSWORD__", PASSWORD)

# Walks the screens, holding each for the harness to measure, then signs out
# so that the next start is signed out again.
IDLE_PROBE = r"""
(async () => {""" + PAGE_HELPERS + r"""
  const hold = async (name, ms = __HOLD__) => {
    console.log("QV-SCREEN " + name + " " + Date.now());
    await sleep(ms);
    console.log("QV-LEAVE " + name + " " + Date.now());
  };
  try {
    await until(() => settledOn("auth") || settledOn("home"), "the first screen");
    if (screen() === "home") {
      $("logout").click();
      await until(() => settledOn("auth"), "signed out");
    }
    await hold("signin", __SIGNIN_HOLD__);
    await signIn();
    await hold("home");
    $("account").click();
    await until(() => settledOn("profile"), "the profile screen");
    await hold("profile");
    $("profile").querySelector("[data-home]").click();
    await until(() => settledOn("home"), "back home");
    $("settings-open").click();
    await until(() => settledOn("settings"), "the settings screen");
    await hold("settings");
    $("settings").querySelector("[data-home]").click();
    await until(() => settledOn("home"), "back home");
    $("minimize").click();
    await hold("minimised");
    $("logout").click();
    await until(() => screen() === "auth", "signed out");
    console.log("QV-DONE");
  } catch (error) {
    console.log("QV-FAILED " + error);
  }
})();
"""

# Signs in, installs the pack through the page (Play on a pack that is not
# ready installs it), then before every round reports where Play is once it
# can be pressed; the harness presses it.
PLAY_PROBE = r"""
(async () => {""" + PAGE_HELPERS + r"""
  try {
    let exits = 0;
    await window.__quorvale.listen("qv-game-exit", () => { exits += 1; console.log("QV-EXIT " + exits); });
    await signIn();
    // Play installs a pack that is not ready.
    const pack = $("pack-action");
    await until(() => pack.dataset.active === "false" && !$("play").disabled, "the start-up pack check");
    if (pack.dataset.ready !== "true") {
      $("play").click();
      await until(() => pack.dataset.active === "false" && pack.dataset.ready === "true", "the installed pack");
    }
    document.addEventListener("click", (event) => {
      if (event.target.closest && event.target.closest("#play")) console.log("QV-PLAY " + Date.now());
    }, true);
    for (let round = 1; round <= __ROUNDS__; round++) {
      await until(() => exits === round - 1 && settledOn("home") && !$("play").disabled && !document.hidden,
                  "Play to be ready");
      const r = $("play").getBoundingClientRect();
      console.log("QV-READY " + round + " " + Math.round(r.left + r.width / 2) + " " + Math.round(r.top + r.height / 2));
      await until(() => exits === round, "the game's end");
    }
    console.log("QV-DONE");
  } catch (error) {
    console.log("QV-FAILED " + error);
  }
})();
"""


class Setup:
    """What start_fake_services and unlock_keyring expect of a test case."""

    def __init__(self, stack):
        self.stack = stack

    def addCleanup(self, function, *args):
        self.stack.callback(function, *args)

    def assertEqual(self, first, second, what=None):
        if first != second:
            raise RuntimeError(f"{first!r} != {second!r}: {what}")


def load():
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses: fields follow the last ')'.
    return stat[stat.rfind(")") + 2:].split()


def process_tree(root):
    """The pid and every descendant pid of it."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit() and (fields := stat_fields(name)):
            parents[int(name)] = int(fields[1])
    tree, frontier = [root], [root]
    while frontier:
        children = [pid for pid, parent in parents.items() if parent in frontier]
        tree.extend(children)
        frontier = children
    return tree


def memory_kib(pids):
    """Pss and private (clean + dirty) memory in KiB, summed over the processes."""
    pss = private = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key == "Pss":
                        pss += int(value.split()[0])
                    elif key in ("Private_Clean", "Private_Dirty"):
                        private += int(value.split()[0])
        except OSError:
            pass
    return pss, private


def cpu_ticks(pids):
    """User and system clock ticks spent so far, by pid."""
    return {pid: int(f[11]) + int(f[12]) for pid in pids if (f := stat_fields(pid))}


def idle_cpu(root, seconds):
    """Percent of one core used by the process and its descendants over the next seconds."""
    before, start = cpu_ticks(process_tree(root)), time.monotonic()
    time.sleep(seconds)
    after, elapsed = cpu_ticks(process_tree(root)), time.monotonic() - start
    # A process started meanwhile counts in full; one that ended is lost (none should).
    ticks = sum(value - before.get(pid, 0) for pid, value in after.items())
    return 100 * ticks / os.sysconf("SC_CLK_TCK") / elapsed


class BlankWindow(Launcher):
    """The reference program on the reference page, run like the launcher."""

    def start(self):
        self._out = open(self.out_path, "w")
        self.proc = subprocess.Popen([BLANK_WINDOW, REFERENCE_PAGE], env=self.env, stdout=self._out,
                                     stderr=subprocess.STDOUT)
        return self

    def window(self, timeout=30.0):
        def find():
            ids = visible_windows(self.proc.pid, "^blank$")
            return ids[0] if ids else None
        return wait_until(find, timeout)


class ScreenSampler:
    """screen_sampler watching the screen from now until finish()."""

    def __init__(self):
        self.proc = subprocess.Popen([SAMPLER, str(SETTLED_SCREEN)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        if not self.proc.stdout.readline().startswith("start "):
            raise RuntimeError("screen_sampler did not start")

    def finish(self):
        out, _ = self.proc.communicate("stop\n", timeout=120)
        if self.proc.returncode != 0:
            raise RuntimeError(f"screen_sampler failed: {out}")
        result = {}
        for line in out.splitlines():
            key, _, value = line.partition(" ")
            result[key] = value
        return result

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def startup_round(kind):
    """Seconds from exec to the first content and to the fully painted first screen, the page's own
    start-up mark (launcher only) and the sampler's report."""
    home = Home()
    program = Launcher(home, STARTUP_PROBE) if kind == "launcher" else BlankWindow(home)
    sampler = ScreenSampler()
    try:
        begin = time.time()
        program.start()
        if kind == "launcher":
            match = program.wait_output(r"QV-STARTED (\d+) (\S+)", timeout=90)
            if not match or match.group(2) != "auth":
                raise RuntimeError("the launcher did not reach the sign-in screen:\n" + program.output())
            mark = int(match.group(1)) / 1e3 - begin
        else:
            if not program.wait_output(r"loaded (\d+)", timeout=90):
                raise RuntimeError("the reference window did not load:\n" + program.output())
            mark = None
        # The sampler goes on until the screen is quiet.
        report = sampler.finish()
        painted = int(report["painted"])
        if painted < 0 or report["first_content"] == "none":
            raise RuntimeError(f"nothing was painted: {report}")
        return int(report["first_content"]) / 1e9 - begin, painted / 1e9 - begin, mark, report
    finally:
        sampler.close()
        program.stop()
        home.cleanup()


def ratio(name, launcher, reference, unit, scale=1.0, floor=0.0):
    """Prints both medians and every sample, then the ratio line with the load."""
    mine, theirs = statistics.median(launcher), statistics.median(reference)
    print(f"# {name}: launcher {mine * scale:.2f} {unit}, reference {theirs * scale:.2f} {unit} "
          f"(median of {len(launcher)}; launcher {[round(x * scale, 2) for x in launcher]}, "
          f"reference {[round(x * scale, 2) for x in reference]})")
    print(f"ratio {name} {mine / max(theirs, floor):.3f} load {load()}", flush=True)


def bench_startup():
    # One round of each unmeasured, so that both start from warm file caches.
    startup_round("reference")
    startup_round("launcher")
    content = {"launcher": [], "reference": []}
    painted = {"launcher": [], "reference": []}
    for _ in range(ROUNDS):
        for kind in ("reference", "launcher"):
            first, full, mark, report = startup_round(kind)
            content[kind].append(first)
            painted[kind].append(full)
            page = f", page start-up mark {mark * 1e3:.0f} ms" if mark is not None else ""
            print(f"# start-up {kind}: first content {first * 1e3:.0f} ms, fully painted {full * 1e3:.0f} ms{page}; "
                  f"{report['samples']} grabs, {report['animated_tiles']} animated tiles of "
                  f"{report['window_tiles'].split()[0]} shown, quiet at the end: {report['quiet']}; load {load()}",
                  flush=True)
    ratio("startup_painted_vs_blank_window", painted["launcher"], painted["reference"], "ms", 1e3)
    ratio("startup_first_content_vs_blank_window", content["launcher"], content["reference"], "ms", 1e3)


def idle_reference():
    """CPU percent shown and minimised, and (Pss, private) KiB, of the reference window."""
    home = Home()
    window = BlankWindow(home)
    try:
        window.start()
        if not window.wait_output(r"loaded \d+", timeout=90) or not (wid := window.window()):
            raise RuntimeError("the reference window did not load:\n" + window.output())
        time.sleep(SETTLE)
        shown = idle_cpu(window.proc.pid, IDLE)
        memory = memory_kib(process_tree(window.proc.pid))
        run("xdotool", "windowminimize", "--sync", wid, timeout=20)
        time.sleep(SETTLE)
        minimised = idle_cpu(window.proc.pid, IDLE)
        return {"shown": shown, "minimised": minimised}, memory
    finally:
        window.stop()
        home.cleanup()


def idle_launcher():
    """CPU percent per screen, and (Pss, private) KiB on the sign-in screen, of the launcher."""
    home = Home()
    hold = SETTLE + IDLE + 8
    # The sign-in screen is read twice: settled, then with its caret at rest.
    signin_hold = max(SETTLE + IDLE, CARET_REST) + IDLE + 8
    launcher = Launcher(home, IDLE_PROBE.replace("__HOLD__", str(int(hold * 1000)))
                        .replace("__SIGNIN_HOLD__", str(int(signin_hold * 1000)))).start()
    figures, memory = {}, None
    try:
        for name in ("signin", "home", "profile", "settings", "minimised"):
            match = launcher.wait_output(rf"QV-SCREEN {name} (\d+)|QV-FAILED.*", timeout=180)
            if not match or match.group(0).startswith("QV-FAILED"):
                raise RuntimeError(f"the launcher did not reach {name}:\n" + launcher.output())
            shown_at = int(match.group(1)) / 1e3
            time.sleep(max(0.0, shown_at + SETTLE - time.time()))
            if name == "minimised":
                # A minimised window is not viewable.
                shown = visible_windows(launcher.proc.pid)
                if shown:
                    raise RuntimeError("the launcher window was not minimised: "
                                       + run("xprop", "-id", shown[0], "_NET_WM_STATE", "WM_STATE").stdout)
            figures[name] = idle_cpu(launcher.proc.pid, IDLE)
            if name == "signin":
                memory = memory_kib(process_tree(launcher.proc.pid))
                time.sleep(max(0.0, shown_at + CARET_REST - time.time()))
                figures["signin_at_rest"] = idle_cpu(launcher.proc.pid, IDLE)
            end = time.time()
            if (left := re.search(rf"QV-LEAVE {name} (\d+)", launcher.output())) and int(left.group(1)) / 1e3 < end:
                raise RuntimeError(f"the {name} screen was left before its CPU was read")
        if not launcher.wait_output(r"QV-DONE|QV-FAILED.*", timeout=hold + 60) or "QV-DONE" not in launcher.output():
            raise RuntimeError("the launcher did not sign out:\n" + launcher.output())
        return figures, memory
    finally:
        launcher.stop()
        home.cleanup()


def bench_idle():
    screens = ("signin", "signin_at_rest", "home", "profile", "settings", "minimised")
    cpu = {name: [] for name in screens}
    reference = {"shown": [], "minimised": []}
    pss = {"launcher": [], "reference": []}
    private = {"launcher": [], "reference": []}
    for _ in range(ROUNDS):
        theirs, (their_pss, their_private) = idle_reference()
        mine, (my_pss, my_private) = idle_launcher()
        for state, value in theirs.items():
            reference[state].append(value)
        for name, value in mine.items():
            cpu[name].append(value)
        pss["reference"].append(their_pss)
        pss["launcher"].append(my_pss)
        private["reference"].append(their_private)
        private["launcher"].append(my_private)
        print("# idle CPU in % of a core: " + ", ".join(f"{k} {v:.2f}" for k, v in mine.items())
              + f"; reference shown {theirs['shown']:.2f}, minimised {theirs['minimised']:.2f}; "
              f"memory in MiB: launcher Pss {my_pss / 1024:.1f} private {my_private / 1024:.1f}, reference Pss "
              f"{their_pss / 1024:.1f} private {their_private / 1024:.1f}; load {load()}", flush=True)
    # A reference that used no tick at all is taken as one tick over the time.
    tick = 100 / os.sysconf("SC_CLK_TCK") / IDLE
    for name in screens:
        ratio(f"idle_cpu_{name}", cpu[name], reference["minimised" if name == "minimised" else "shown"],
              "% of a core", floor=tick)
    ratio("idle_pss_vs_blank_window", pss["launcher"], pss["reference"], "MiB", 1 / 1024)
    ratio("idle_private_vs_blank_window", private["launcher"], private["reference"], "MiB", 1 / 1024)


def java_of(root):
    """The running game below the launcher: (argv, cwd, environment), or None."""
    for pid in process_tree(root)[1:]:
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) != "java":
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(e.decode(errors="replace").partition("=")[::2] for e in f.read().split(b"\0") if e)
            return argv, os.readlink(f"/proc/{pid}/cwd"), env
        except OSError:
            continue
    return None


def keep_argument_files(argv, folder):
    """argv with every @file replaced by a copy: the launcher trims them when the game ends."""
    kept = []
    for i, arg in enumerate(argv):
        if arg.startswith("@") and os.path.isfile(arg[1:]):
            copy = os.path.join(folder, f"args-{i}.txt")
            shutil.copyfile(arg[1:], copy)
            arg = "@" + copy
        kept.append(arg)
    return kept


def record_time(cwd):
    try:
        return os.stat(os.path.join(cwd, "standin-record.json")).st_mtime_ns / 1e9
    except FileNotFoundError:
        return None


@contextlib.contextmanager
def stopped(root):
    """Every process of the tree stopped (SIGSTOP) for the duration."""
    pids = process_tree(root)
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)


def java_alone(game):
    """Seconds from exec to the record of the same java started directly."""
    argv, cwd, env = game
    # The pack's Java executable (beside the game's working folder), as the launcher starts it.
    java = os.path.join(os.path.dirname(cwd), "runtime", "java", "bin", "java")
    env = dict(env, QV_STANDIN_MODE="exit:0")
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(cwd, "standin-record.json"))
    begin = time.time()
    proc = subprocess.run([java, *argv[1:]], cwd=cwd, env=env, capture_output=True, timeout=60)
    written = record_time(cwd)
    if proc.returncode != 0 or written is None:
        raise RuntimeError(f"java alone failed ({proc.returncode}): {proc.stdout!r} {proc.stderr!r}")
    return written - begin


def play_rounds(home, rounds, scratch):
    """Per round, seconds from the click on Play to the game's record, then the same for that java
    started alone while the launcher's processes are stopped."""
    # Outlives the launcher's start watch, then ends by itself.
    home.env["QV_STANDIN_MODE"] = "stay:2500"
    launcher = Launcher(home, PLAY_PROBE.replace("__ROUNDS__", str(rounds))).start()
    played, alone, delivered, game = [], [], [], None
    try:
        for round_ in range(1, rounds + 1):
            match = launcher.wait_output(rf"QV-READY {round_} (\d+) (\d+)|QV-FAILED.*", timeout=600)
            if not match or match.group(0).startswith("QV-FAILED"):
                raise RuntimeError("Play did not become ready:\n" + launcher.output())
            wid = launcher.window()
            if not wid:
                raise RuntimeError("no launcher window")
            # The window back and still, as a player finds it.
            time.sleep(2)
            geometry = run("xdotool", "getwindowgeometry", "--shell", wid).stdout
            origin = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            x, y = int(origin["X"]) + int(match.group(1)), int(origin["Y"]) + int(match.group(2))
            # Without --sync: it never returns when the pointer is already there.
            run("xdotool", "mousemove", str(x), str(y))
            time.sleep(0.3)
            start = time.time()
            run("xdotool", "click", "1")
            page = wait_until(lambda: (marks := re.findall(r"QV-PLAY (\d+)", launcher.output()))[round_ - 1:]
                              and marks[round_ - 1], timeout=10)
            found = wait_until(lambda: java_of(launcher.proc.pid), timeout=60, step=0.02)
            if not found:
                raise RuntimeError("no java below the launcher:\n" + launcher.output())
            if not wait_until(lambda: (record_time(found[1]) or 0) >= start, timeout=30, step=0.01):
                raise RuntimeError("the game wrote no record in this round")
            played.append(record_time(found[1]) - start)
            if page:
                delivered.append(int(page) / 1e3 - start)
            if game is None:
                # Read once the game has acted: while java is being exec'd its command line and
                # environment may still read empty.
                if not (running := java_of(launcher.proc.pid)) or len(running[0]) < 2:
                    raise RuntimeError("the game's command line could not be read")
                argv, cwd, env = running
                game = (keep_argument_files(argv, scratch), cwd, env)
            if not launcher.wait_output(rf"QV-EXIT {round_}\b", timeout=60):
                raise RuntimeError("the game did not end:\n" + launcher.output())
            if not launcher.window():
                raise RuntimeError("the window did not come back")
            time.sleep(1)
            # Nothing of the launcher runs beside the reference.
            with stopped(launcher.proc.pid):
                alone.append(java_alone(game))
        if not launcher.wait_output(r"QV-DONE", timeout=60):
            raise RuntimeError("the rounds did not finish:\n" + launcher.output())
        return played, alone, delivered
    finally:
        launcher.stop()


def bench_play():
    scratch = tempfile.mkdtemp(prefix="qv-play-bench-")
    home = Home()
    try:
        # The first start of the JVM reads its files cold: one extra round on each side, not counted.
        played, alone, delivered = play_rounds(home, ROUNDS + 1, scratch)
    finally:
        home.cleanup()
        shutil.rmtree(scratch, True)
    print(f"# play_to_java_started: a real click on Play (signed in, home screen, {PACK_FILES + 6} pack files, "
          f"{PACK_BYTES / 1e6:.0f} MB, installed) to the stand-in game's record: the click's delivery to the page, "
          "the launch command with the pre-launch verification of every pack file, the profile fetch, the launch "
          "files, and the JVM's start to its main class; the reference is that java with the same arguments, "
          "folder and environment, exec to record, run while every launcher process is stopped. Click to page in "
          f"ms: {[round(d * 1e3) for d in delivered[1:]]}")
    ratio("play_to_java_started", played[1:], alone[1:], "ms", 1e3)


def main():
    sections = sys.argv[1:] or list(SECTIONS)
    if unknown := [s for s in sections if s not in SECTIONS]:
        sys.exit(f"window_bench: unknown section {unknown[0]} (sections: {', '.join(SECTIONS)})")
    for name, value in (("QV_LAUNCHER", os.environ.get("QV_LAUNCHER")),
                        ("QV_FAKE_SERVICES", os.environ.get("QV_FAKE_SERVICES")), ("QV_STANDIN_JAR", STANDIN_JAR),
                        ("QV_BLANK_WINDOW", BLANK_WINDOW), ("QV_SCREEN_SAMPLER", SAMPLER),
                        ("DISPLAY", os.environ.get("DISPLAY")),
                        ("DBUS_SESSION_BUS_ADDRESS", os.environ.get("DBUS_SESSION_BUS_ADDRESS"))):
        if not value:
            sys.exit(f"window_bench: {name} is not set (run it through scripts/bench.sh)")
    if ROUNDS < 5:
        print(f"# only {ROUNDS} rounds: fewer than 5, the figures below are not a result")
    with contextlib.ExitStack() as stack:
        setup = Setup(stack)
        wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stack.callback(lambda: (wm.terminate(), wm.wait(5)))
        time.sleep(0.5)
        start_fake_services(setup, "--stand-in-game", STANDIN_JAR, "--pack-filler", str(PACK_FILES), str(PACK_BYTES))
        keyring_home = Home()
        stack.callback(keyring_home.cleanup)
        # An empty keyring: every start is signed out until a section signs in.
        unlock_keyring(setup, keyring_home)
        os.environ.update({k: v for k, v in keyring_home.env.items() if k.startswith(("GNOME_KEYRING", "SSH_AUTH"))})
        for section in SECTIONS:
            if section in sections:
                globals()[f"bench_{section}"]()


if __name__ == "__main__":
    main()
