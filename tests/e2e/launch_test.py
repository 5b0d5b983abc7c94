"""Play end to end: the real launcher under Xvfb against the local stand-in
services, driven through its commands. It signs in, repairs the pack (whose
Java runtime and sign-in agent are the stand-in game), launches, and the
stand-in gets a signed ticket from the broker and exits. Meanwhile the window
is in the tray and no process's command line holds the access token.

Runs inside dbus-run-session (for the keyring of the saved sign-in)."""
import json
import os
import time
import unittest

from harness import (FAKE_SERVICES, PROBE_HELPERS, LauncherTestCase, run, start_fake_services, unlock_keyring,
                     wait_until)

STANDIN_JAR = os.environ.get("QV_STANDIN_JAR", "")

PROBE = r"""
(async () => {""" + PROBE_HELPERS + r"""
  const out = {};
  const exits = [];
  await bridge.listen("qv-game-exit", (payload) => exits.push(payload));
  for (let i = 0; i < 300 && !settled(); i++) await sleep(100);
  out.signIn = await bridge.invoke("qv_auth", { login: "Tester", password: "tester-password", register: false })
    .then((p) => "signed in as " + p.login, (e) => "refused: " + e);
  await idle();
  out.before = await bridge.invoke("launch_minecraft", { config: { ram_gb: 6 } }).then(JSON.stringify, (e) => "refused: " + e);
  out.repairStart = await bridge.invoke("qv_pack_start", { repair: true }).then(JSON.stringify, (e) => "refused: " + e);
  out.pack = await idle();
  console.log("QV-LAUNCHING");
  out.launch = await bridge.invoke("launch_minecraft", { config: { ram_gb: 6 } }).then(JSON.stringify, (e) => "refused: " + e);
  console.log("QV-LAUNCHED " + out.launch);
  for (let i = 0; i < 600 && exits.length === 0; i++) await sleep(100);
  out.exits = exits;
  out.again = await bridge.invoke("launch_minecraft", { config: [6] }).then(JSON.stringify, (e) => "refused: " + e);
  console.log("QV-PROBE " + JSON.stringify(out));
})();
"""


class LaunchTest(LauncherTestCase):
    def setUp(self):
        super().setUp()
        if not FAKE_SERVICES or not STANDIN_JAR:
            self.skipTest("needs QV_FAKE_SERVICES and QV_STANDIN_JAR")
        start_fake_services(self, "--stand-in-game", STANDIN_JAR)
        unlock_keyring(self, self.home)
        # The stand-in stays up long enough after its ticket to be looked at.
        self.home.env["QV_STANDIN_MODE"] = "ticket:5000"

    def instance(self, *parts):
        return os.path.join(self.home.env["XDG_DATA_HOME"], ".quorvale", "client-embercrest", "instance", *parts)

    def access_token(self):
        """The token as the argument file holds it while the game runs."""
        try:
            with open(self.instance("jvm_args.txt"), encoding="utf-8") as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return None
        # The value shares the line of its option name.
        for line in lines:
            if line.startswith('"--accessToken" '):
                return line[len('"--accessToken" '):].strip('"')
        return None

    def visible(self, launcher):
        r = run("xdotool", "search", "--onlyvisible", "--pid", str(launcher.proc.pid), "--name", "^Quorvale$")
        return bool(r.stdout.split())

    def test_play_runs_the_stand_in_game_to_its_end(self):
        launcher = self.launch(PROBE)
        self.assertIsNotNone(launcher.window(), "no window titled Quorvale")
        self.assertIsNotNone(launcher.wait_output(r"QV-LAUNCHED", timeout=120), launcher.output())

        token = self.access_token()
        self.assertTrue(token, "the argument file holds no access token while the game runs")
        holders = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if token.encode() in f.read():
                        holders.append(pid)
            except OSError:
                pass
        self.assertEqual(holders, [], "a command line holds the access token")
        self.assertFalse(self.visible(launcher), "the window stayed out of the tray while the game runs")
        self.assertEqual(oct(os.stat(self.instance("jvm_args.txt")).st_mode & 0o777), "0o600")

        match = launcher.wait_output(r"QV-PROBE (\{.*\})", timeout=60)
        self.assertIsNotNone(match, launcher.output())
        report = json.loads(match.group(1))
        self.assertEqual(report["signIn"], "signed in as Tester")
        self.assertEqual(report["before"], "refused: Сначала проверьте или восстановите сборку")
        self.assertTrue(report["pack"]["ready"], report["pack"])
        self.assertEqual(report["launch"], "null")
        self.assertEqual(report["exits"], [{"code": 0, "message": "Игра завершена", "success": True}])
        self.assertTrue(wait_until(lambda: self.visible(launcher), 10), "the window did not come back")
        with open(self.instance("standin-ticket.txt"), encoding="utf-8") as f:
            self.assertTrue(f.read().startswith("ok ticket-"))
        with open(self.instance("jvm_args.txt"), encoding="utf-8") as f:
            self.assertNotIn(token, f.read())
        with open(self.instance("logs", "launch-state.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "Игра завершена")
        # The game has ended, so a new launch gets as far as the pack check again.
        self.assertNotEqual(report["again"], "refused: Игра уже запущена")


if __name__ == "__main__":
    unittest.main(verbosity=2)
