"""The window benchmarks: the real launcher under the X server this process
was started in (scripts/bench.sh runs it under xvfb-run and dbus-run-session),
against the local stand-in services, each figure printed as

    ratio <name> <launcher/reference>

with both sides measured in this run over several rounds (median):

  startup_vs_blank_window   process start to the page's finished start-up
                            (signed out, the sign-in screen shown) against a
                            WebKitGTK window loading a blank page
  idle_pss_vs_blank_window  PSS of the process and its web processes after
                            the start-up and some idle seconds, same reference
  play_to_java_started      the Play command to the game's first act (the
                            stand-in writes its record) against the same java
                            with the same arguments started directly between
                            the launcher's rounds

A comment line per start-up round names the PSS of each process and the CPU
time spent in the second half of the idle time. Each run gets fresh HOME and
XDG folders. Needs QV_LAUNCHER, QV_FAKE_SERVICES, QV_STANDIN_JAR and
QV_BLANK_WINDOW; QV_BENCH_ROUNDS (7) and QV_BENCH_IDLE (seconds, 5) tune it."""
import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import PROBE_HELPERS, Home, Launcher, start_fake_services, unlock_keyring, wait_until  # noqa: E402

STANDIN_JAR = os.environ.get("QV_STANDIN_JAR", "")
BLANK_WINDOW = os.environ.get("QV_BLANK_WINDOW", "")
ROUNDS = int(os.environ.get("QV_BENCH_ROUNDS", "7"))
IDLE = float(os.environ.get("QV_BENCH_IDLE", "5"))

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

# Signs in, installs the pack, then plays the given number of rounds, each
# a while after the previous game has ended; the time is taken just before Play.
PLAY_PROBE = r"""
(async () => {""" + PROBE_HELPERS + r"""
  let exits = 0;
  await bridge.listen("qv-game-exit", () => { exits += 1; });
  for (let i = 0; i < 300 && !settled(); i++) await sleep(100);
  try {
    await bridge.invoke("qv_auth", { login: "Tester", password: "tester-password", register: false });
    await idle();
    await bridge.invoke("qv_pack_start", { repair: true });
    const pack = await idle();
    if (!pack || !pack.ready) throw new Error("pack not ready: " + JSON.stringify(pack));
    for (let round = 1; round <= __ROUNDS__; round++) {
      // Room for the harness to start the same java alone in between.
      await sleep(4000);
      const before = exits;
      console.log("QV-PLAY " + round + " " + Date.now());
      await bridge.invoke("launch_minecraft", { config: { ram_gb: 2 } });
      for (let i = 0; i < 600 && exits === before; i++) await sleep(50);
      console.log("QV-EXIT " + round);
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


def pss_kib(pids):
    """PSS in KiB by process name."""
    total = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total[name] = total.get(name, 0) + int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    """User and system CPU time spent so far by these processes."""
    ticks = sum(int(f[11]) + int(f[12]) for f in map(stat_fields, pids) if f)
    return ticks / os.sysconf("SC_CLK_TCK")


class BlankWindow(Launcher):
    """The reference program, run like the launcher."""

    def start(self):
        self._out = open(self.out_path, "w")
        self.proc = subprocess.Popen([BLANK_WINDOW], env=self.env, stdout=self._out, stderr=subprocess.STDOUT)
        return self


def window_round(kind, idle):
    """Seconds from exec to the finished start-up, the PSS in KiB by process after idling, and the CPU
    seconds spent in the idle time's second half."""
    home = Home()
    program = Launcher(home, STARTUP_PROBE) if kind == "launcher" else BlankWindow(home)
    try:
        begin = time.time()
        program.start()
        if kind == "launcher":
            match = program.wait_output(r"QV-STARTED (\d+) (\S+)", timeout=60)
            if not match or match.group(2) != "auth":
                raise RuntimeError("the launcher did not reach the sign-in screen:\n" + program.output())
            ready = int(match.group(1)) / 1e3
        else:
            match = program.wait_output(r"loaded (\d+)", timeout=60)
            if not match:
                raise RuntimeError("the blank window did not load:\n" + program.output())
            ready = int(match.group(1)) / 1e6
        # The first half lets the start-up's trailing work (pack check, status) end.
        time.sleep(idle / 2)
        busy = cpu_seconds(process_tree(program.proc.pid))
        time.sleep(idle / 2)
        if program.proc.poll() is not None:
            raise RuntimeError(f"{kind} ended while idle:\n" + program.output())
        tree = process_tree(program.proc.pid)
        return ready - begin, pss_kib(tree), cpu_seconds(tree) - busy
    finally:
        program.stop()
        home.cleanup()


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


def play_rounds(home, rounds, scratch):
    """Per round, seconds from Play to the game's record, then the same for that java started alone while
    the launcher waits for its next round, so that both sides meet the same load."""
    # Outlives the launcher's start watch, then ends by itself.
    home.env["QV_STANDIN_MODE"] = "stay:2500"
    launcher = Launcher(home, PLAY_PROBE.replace("__ROUNDS__", str(rounds))).start()
    played, alone, game = [], [], None
    try:
        for round_ in range(1, rounds + 1):
            match = launcher.wait_output(rf"QV-PLAY {round_} (\d+)|QV-FAILED.*", timeout=180)
            if not match or match.group(0).startswith("QV-FAILED"):
                raise RuntimeError("Play did not start:\n" + launcher.output())
            start = int(match.group(1)) / 1e3
            found = wait_until(lambda: java_of(launcher.proc.pid), timeout=10, step=0.02)
            if not found:
                raise RuntimeError("no java below the launcher:\n" + launcher.output())
            if game is None:
                # Read once the game has acted: while java is being exec'd its command line and
                # environment may still read empty.
                wait_until(lambda: (record_time(found[1]) or 0) >= start, timeout=10, step=0.02)
                if not (running := java_of(launcher.proc.pid)) or len(running[0]) < 2:
                    raise RuntimeError("the game's command line could not be read")
                argv, cwd, env = running
                game = (keep_argument_files(argv, scratch), cwd, env)
            if not launcher.wait_output(rf"QV-EXIT {round_}\b", timeout=30):
                raise RuntimeError("the game did not end:\n" + launcher.output())
            written = record_time(game[1])
            if written is None or written < start:
                raise RuntimeError("the game wrote no record in this round")
            played.append(written - start)
            # Once the window is back from the tray and has settled, as it was at Play.
            time.sleep(1.5)
            alone.append(java_alone(game))
        if not launcher.wait_output(r"QV-DONE", timeout=30):
            raise RuntimeError("the rounds did not finish:\n" + launcher.output())
        return played, alone
    finally:
        launcher.stop()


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


def ratio(name, launcher, reference, unit, scale):
    mine, theirs = statistics.median(launcher), statistics.median(reference)
    print(f"# {name}: launcher {mine * scale:.1f} {unit}, reference {theirs * scale:.1f} {unit} "
          f"(median of {len(launcher)}; launcher {[round(x * scale, 1) for x in launcher]}, "
          f"reference {[round(x * scale, 1) for x in reference]})")
    print(f"ratio {name} {mine / theirs:.3f}", flush=True)


def main():
    for name, value in (("QV_LAUNCHER", os.environ.get("QV_LAUNCHER")), ("QV_FAKE_SERVICES", os.environ.get(
            "QV_FAKE_SERVICES")), ("QV_STANDIN_JAR", STANDIN_JAR), ("QV_BLANK_WINDOW", BLANK_WINDOW),
                        ("DISPLAY", os.environ.get("DISPLAY")), ("DBUS_SESSION_BUS_ADDRESS",
                                                                 os.environ.get("DBUS_SESSION_BUS_ADDRESS"))):
        if not value:
            sys.exit(f"window_bench: {name} is not set (run it through scripts/bench.sh)")
    with contextlib.ExitStack() as stack:
        setup = Setup(stack)
        wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stack.callback(lambda: (wm.terminate(), wm.wait(5)))
        time.sleep(0.5)
        start_fake_services(setup, "--stand-in-game", STANDIN_JAR)
        keyring_home = Home()
        stack.callback(keyring_home.cleanup)
        # An empty keyring: every start below is signed out.
        unlock_keyring(setup, keyring_home)
        os.environ.update({k: v for k, v in keyring_home.env.items() if k.startswith(("GNOME_KEYRING", "SSH_AUTH"))})

        # One round of each unmeasured, so that both start from warm file caches.
        window_round("reference", 0)
        window_round("launcher", 0)
        startup = {"launcher": [], "reference": []}
        memory = {"launcher": [], "reference": []}
        for _ in range(ROUNDS):
            for kind in ("reference", "launcher"):
                seconds, kib, busy = window_round(kind, IDLE)
                startup[kind].append(seconds)
                memory[kind].append(sum(kib.values()))
                parts = ", ".join(f"{name} {value / 1024:.1f}" for name, value in sorted(kib.items()))
                print(f"# idle {kind}: PSS in MiB {parts}; CPU {busy:.2f} s in the last {IDLE / 2:g} s")
        ratio("startup_vs_blank_window", startup["launcher"], startup["reference"], "ms", 1e3)
        ratio("idle_pss_vs_blank_window", memory["launcher"], memory["reference"], "MiB", 1 / 1024)

        scratch = tempfile.mkdtemp(prefix="qv-play-bench-")
        stack.callback(shutil.rmtree, scratch, True)
        # Signs in and keeps the sign-in in the keyring: after the start-ups.
        home = Home()
        stack.callback(home.cleanup)
        # The first start of the JVM reads its files cold: one extra round on
        # each side, not counted.
        played, alone = play_rounds(home, ROUNDS + 1, scratch)
        print("# play_to_java_started includes the pre-launch verification (signed manifest fetched, every file "
              "hashed) of the installed stand-in pack")
        ratio("play_to_java_started", played[1:], alone[1:], "ms", 1e3)


if __name__ == "__main__":
    main()
