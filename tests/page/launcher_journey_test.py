"""A player's whole road through the real launcher under Xvfb, with real
clicks and key presses, against the stand-in services and the stand-in game:

1. A fresh user types the sign-in, brings the pack to ready, plays (the game
   gets its broker ticket and exits, the page is idle again), saves a
   diagnostic report through the dialog and signs out.
2. The next start shows the sign-in screen: signing out removed the saved
   sign-in from the keyring. The player signs in again.
3. The next start reaches the home screen without typing: the saved sign-in
   came back from the keyring.

Then no password or token the account service issued is found in any file of
the user (logs, report archives, argument files, web storage; the keyring's
own file is encrypted), and while the game ran none was in a command line of
any process or in the environment of the launcher's children.

Runs inside dbus-run-session (for the keyring) under xvfb-run."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import launcher_test  # noqa: E402
from harness import run  # noqa: E402
from leaks import Needles, command_line, descendants, parents, read_proc, scan_tree  # noqa: E402
from window_driver import STATE_PROBE, PageWindow, save_report, sign_in  # noqa: E402

LOGIN = launcher_test.LOGIN
PASSWORD = launcher_test.PASSWORD
COMMENT = "the game closed by itself"
CREDENTIAL_SCHEMA = "com.quorvale.launcher.Credential"
# An encrypted gnome-keyring file begins so; a plain one is an INI text.
ENCRYPTED_KEYRING = b"GnomeKeyring\n\r\0\n"


class LauncherJourneyTest(launcher_test.LauncherHomeTest):
    test_saved_sign_in_reaches_home = None
    test_typed_sign_in_and_pack_ready = None

    def setUp(self):
        super().setUp()
        # The game stays up after its ticket until the test has looked at it.
        self.game_may_exit = os.path.join(self.home.root, "game-may-exit")
        self.home.env["QV_STANDIN_MODE"] = "ticket-wait:" + self.game_may_exit

    def services_args(self):
        self.issued = os.path.join(self.home.root, "issued-tokens.txt")
        return super().services_args() + ["--issued-tokens", self.issued]

    def instance(self, *parts):
        return os.path.join(self.home.env["XDG_DATA_HOME"], ".quorvale", "client-embercrest", "instance", *parts)

    def needles(self, **more):
        with open(self.issued, encoding="ascii") as f:
            tokens = f.read().split()
        self.assertTrue(tokens, "the account service issued no token")
        return Needles({"password": PASSWORD, **{f"issued token {i + 1}": t for i, t in enumerate(tokens)}, **more})

    def start(self):
        launcher = self.launch(STATE_PROBE)
        window = launcher.window()
        self.assertIsNotNone(window, launcher.output())
        page = PageWindow(launcher.output, window)
        page.wait(lambda s: s["screen"] in ("auth", "home"), 60, "the first screen")
        return launcher, page

    def saved_sign_ins(self):
        """Items of the launcher's credential schema in the keyring."""
        r = run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                f"dict:string:string:xdg:schema,{CREDENTIAL_SCHEMA}")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.count("object path")

    def test_play_report_sign_out_then_saved_sign_in(self):
        self.assertEqual(self.saved_sign_ins(), 0)

        # 1. A fresh user.
        launcher, page = self.start()
        self.assertEqual(page.state()["screen"], "auth")
        sign_in(page, LOGIN, PASSWORD)
        self.assertEqual(self.saved_sign_ins(), 1)
        self.bring_pack_to_ready(page)
        self.play_stand_in_game(page, while_running=lambda: self.look_at_running_game(launcher))
        archive = self.report_through_the_dialog(page)
        page.click("logout")
        page.wait(lambda s: s["screen"] == "auth", 30, "the sign-in screen after signing out")
        self.assertEqual(self.saved_sign_ins(), 0, "signing out left the saved sign-in in the keyring")
        launcher.stop()

        # 2. Nothing saved: the sign-in screen, and it stays.
        launcher, page = self.start()
        time.sleep(2)
        state = page.state()
        self.assertEqual((state["screen"], state["passwords"]), ("auth", False), state)
        sign_in(page, LOGIN, PASSWORD)
        self.assertEqual(self.saved_sign_ins(), 1)
        launcher.stop()

        # 3. Restored from the keyring without typing.
        launcher, page = self.start()
        state = page.wait(lambda s: s["screen"] == "home" and s["account"] == LOGIN, 30, "the restored home screen")
        self.assertEqual(state["authError"], "")
        self.assertEqual(self.saved_sign_ins(), 1)
        launcher.stop()

        self.look_at_files_at_rest(archive)

    def report_through_the_dialog(self, page):
        """The report dialog, clicked and typed into; returns the archive's path."""
        state = save_report(page, COMMENT)
        self.assertEqual(state["reportError"], "", state)
        page.key("Escape")
        page.wait(lambda s: not s["reportOpen"], 20, "the dialog closed")
        archive = self.instance("diagnostics", state["reportSaved"])
        self.assertTrue(os.path.isfile(archive), archive)
        tested = run("unzip", "-t", archive)
        self.assertEqual(tested.returncode, 0, tested.stdout)
        return archive

    def look_at_running_game(self, launcher):
        """Command lines of every process and environments of the launcher's
        children, while the game runs and holds its session."""
        try:
            children = descendants(launcher.proc.pid)
            lines = {pid: command_line(pid) for pid in children}
            java = [pid for pid, line in lines.items() if os.path.basename(line.split(" ")[0]) == "java"]
            self.assertTrue(java, f"no game among the launcher's children: {lines}")
            self.assertTrue([line for line in lines.values() if "WebKit" in line], lines)
            game_env = dict(entry.split(b"=", 1) for entry in (read_proc(java[0], "environ") or b"").split(b"\0")
                            if b"=" in entry)
            broker_key = game_env.get(b"QUORVALE_BROKER_KEY", b"").decode()
            self.assertTrue(broker_key, "the game's environment was not read")

            # The search finds what it looks for: the running game's argument file holds its token.
            with open(self.instance("jvm_args.txt"), "rb") as f:
                self.assertTrue(self.needles().found(f.read()), "no issued token in the running game's arguments")

            needles = self.needles()
            for pid in children:
                environ = read_proc(pid, "environ")
                self.assertIsNotNone(environ, f"the environment of {lines[pid]!r} is unreadable")
                self.assertEqual(needles.found(environ), [], f"environment of {lines[pid]!r}")
            # The broker key is the game's by design, in its environment only.
            needles = self.needles(**{"broker key": broker_key})
            for pid in parents():
                cmdline = read_proc(pid, "cmdline")
                # Another run's typing tool on this machine types the same
                # test password: it is not ours to judge.
                if cmdline and os.path.basename(cmdline.split(b"\0")[0]) != b"xdotool":
                    self.assertEqual(needles.found(cmdline), [],
                                     f"command line of process {pid}: {command_line(pid)!r}")
            self.broker_key = broker_key
        finally:
            open(self.game_may_exit, "w").close()

    def look_at_files_at_rest(self, archive):
        """Every file of the user and the launcher's own output, after the
        last start has ended."""
        needles = self.needles(**{"broker key": self.broker_key})
        # The stand-in game writes down the arguments and environment it got.
        looked, hits = scan_tree(self.home.root, needles, skip={self.issued, self.instance("standin-record.json")})
        self.assertEqual(hits, [])
        for must in (self.home.log_file(), self.instance("jvm_args.txt"), self.instance("legacy_classpath.txt"),
                     f"{archive}!report.txt", f"{archive}!jvm_args.txt"):
            self.assertIn(must, looked)
        keyrings = os.path.join(self.home.env["XDG_DATA_HOME"], "keyrings")
        stores = [os.path.join(keyrings, n) for n in os.listdir(keyrings) if n.endswith(".keyring")]
        self.assertTrue(stores, os.listdir(keyrings))
        for store in stores:
            with open(store, "rb") as f:
                self.assertTrue(f.read().startswith(ENCRYPTED_KEYRING), f"{store} is not encrypted")


if __name__ == "__main__":
    unittest.main(verbosity=2)
