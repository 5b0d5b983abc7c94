"""Play end to end: the real launcher under Xvfb against the local stand-in
services, driven through its commands. It signs in, repairs the pack (whose
Java runtime and sign-in agent are the stand-in game), launches, and the
stand-in gets a signed ticket from the broker and exits. Meanwhile the window
is in the tray and no process's command line holds the access token.

Runs inside dbus-run-session (for the keyring of the saved sign-in), one test
class per session."""
import json
import os
import time
import unittest

from harness import (FAKE_SERVICES, PROBE_HELPERS, LauncherTestCase, start_fake_services, unlock_keyring,
                     visible_windows, wait_until)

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
  // A refused launch starts no game: there is no exit to wait for.
  for (let i = 0; i < 600 && exits.length === 0 && !out.launch.startsWith("refused"); i++) await sleep(100);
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
        return bool(visible_windows(launcher.proc.pid))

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


def stand_in_document(**changes):
    """The stand-in's version document with hostile changes."""
    document = {
        "id": "1.21.1-neoforge",
        "mainClass": "standin.Game",
        "assetIndex": {"id": "17"},
        "arguments": {
            "jvm": ["-Djava.library.path=${natives_directory}", "-cp", "${classpath}"],
            "game": ["--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                     "${game_directory}", "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}",
                     "--userType", "${user_type}"],
        },
        "libraries": [],
    }
    for key, value in changes.items():
        if key == "jvm":
            document["arguments"]["jvm"] += value
        else:
            document[key] = value
    return document


class HostileDocumentTest(LauncherTestCase):
    """The pack's version document is outside input: a token placed in a JVM
    option stays off every command line, and a line break or a path outside
    the game folder refuses Play with a clear text."""

    document = None
    instance = LaunchTest.instance
    access_token = LaunchTest.access_token

    def setUp(self):
        super().setUp()
        if not FAKE_SERVICES or not STANDIN_JAR:
            self.skipTest("needs QV_FAKE_SERVICES and QV_STANDIN_JAR")
        path = os.path.join(self.home.root, "version.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.document, f)
        start_fake_services(self, "--stand-in-game", STANDIN_JAR, "--version-document", path)
        unlock_keyring(self, self.home)

    def play_refused(self, text):
        """Runs the probe, checks Play was refused with text and no game runs; returns the probe's report."""
        launcher = self.launch(PROBE)
        self.assertIsNotNone(launcher.window(), "no window titled Quorvale")
        match = launcher.wait_output(r"QV-PROBE (\{.*\})", timeout=120)
        self.assertIsNotNone(match, launcher.output())
        report = json.loads(match.group(1))
        self.assertEqual(report["launch"], "refused: " + text)
        self.assertEqual(self.game_pids(), [])
        return report

    def game_pids(self):
        pids = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink(f"/proc/{pid}/cwd") == self.instance():
                    pids.append(int(pid))
            except OSError:
                pass
        return pids


class TokenInJvmOptionTest(HostileDocumentTest):
    document = stand_in_document(jvm=["-Dqv.leak=${auth_access_token}", "-XX:+UsePerfData"])

    def test_token_reaches_no_command_line_and_the_terminated_launcher_cuts_it(self):
        self.home.env["QV_STANDIN_MODE"] = "stay:60000"
        launcher = self.launch(PROBE)
        self.assertIsNotNone(launcher.window(), "no window titled Quorvale")
        self.assertIsNotNone(launcher.wait_output(r"QV-LAUNCHED null", timeout=120), launcher.output())
        token = self.access_token()
        self.assertTrue(token, "the argument file holds no access token while the game runs")
        self.assertTrue(wait_until(lambda: os.path.exists(self.instance("standin-record.json")), 20))
        with open(self.instance("standin-record.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["properties"]["qv.leak"], token, "the game got the option as written")
        holders = []
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if pid.isdigit() and token.encode() in f.read():
                        holders.append(pid)
            except OSError:
                pass
        self.assertEqual(holders, [], "a command line holds the access token")
        games = self.game_pids()
        self.assertEqual(len(games), 1, games)
        perf = os.path.join("/tmp", "hsperfdata_" + os.environ.get("USER", "root"), str(games[0]))
        self.assertFalse(os.path.exists(perf), "the JVM wrote its performance-data file")

        # The launcher is terminated while the game runs: the token leaves the file.
        launcher.proc.terminate()
        launcher.proc.wait(20)
        with open(self.instance("jvm_args.txt"), encoding="utf-8") as f:
            left = f.read()
        self.assertNotIn(token, left)
        self.assertTrue(left.startswith("-Xms512M\n"), left)
        for pid in self.game_pids():
            os.kill(pid, 9)


class LineBreakInMainClassTest(HostileDocumentTest):
    document = stand_in_document(mainClass="standin.Game\n-Dqv.injected=1")

    def test_play_is_refused_with_a_clear_text(self):
        report = self.play_refused("Параметры запуска в файлах сборки содержат управляющие символы")
        self.assertTrue(report["pack"]["ready"], report["pack"])


class LibraryOutsideTheGameFolderTest(HostileDocumentTest):
    document = stand_in_document(libraries=[{"downloads": {"artifact": {"path": "../../../../../etc/passwd"}}}])

    def test_play_is_refused_with_a_clear_text(self):
        self.play_refused("Некорректный путь в манифесте")


if __name__ == "__main__":
    unittest.main(verbosity=2)
