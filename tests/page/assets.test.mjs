// The test server must answer like the launcher's app scheme; the page files
// must be among the ones the launcher embeds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { describe, it } from "node:test";
import { IPC_ORIGIN, loadAssets, serve, startServer } from "./harness/server.mjs";

const PAGE_FILES = new Set([
  "/index.html", "/favicon.ico", "/styles/launcher.css",
  "/js/app.js", "/js/appearance-flow.mjs", "/js/auth-flow.mjs", "/js/auth-readiness.mjs", "/js/auto-auth.mjs",
  "/js/avatar-entry.js", "/js/avatar-frames.mjs", "/js/avatar-pose.mjs", "/js/avatar-transition.mjs", "/js/avatar-uv.mjs",
  "/js/avatar-visibility.mjs", "/js/browser-controls.mjs", "/js/diagnostic-report.mjs", "/js/dialog-dismiss.mjs",
  "/js/game-lifecycle.mjs", "/js/invitation-check.mjs", "/js/model-menu.mjs", "/js/nickname-preview.mjs",
  "/js/pack-controls.mjs", "/js/pack-menu.mjs", "/js/password-hint.mjs", "/js/password-readiness.mjs",
  "/js/profile-stats.mjs", "/js/screen-transition.mjs", "/js/settings-navigation.mjs", "/js/state.mjs",
  "/js/screens/appearance.mjs", "/js/screens/home.mjs", "/js/screens/profile.mjs", "/js/screens/report-dialog.mjs",
  "/js/screens/signin.mjs", "/js/vendor/avatar.js",
  "/assets/brand/quor-mascot-v2.png", "/assets/brand/mascot-cutout.png", "/assets/brand/default-skin.png",
  "/assets/brand/README.md",
  ...["back", "bug", "check", "chevron", "discord", "folder", "grid", "pencil", "rotate", "settings", "stop",
    "telegram", "trash", "upload", "x"].map((name) => `/assets/icons/${name}.svg`),
  "/assets/icons/LICENSE-lucide.txt", "/assets/icons/LICENSE-simple-icons.txt",
]);

const assets = loadAssets();

describe("page files", () => {
  it("are all among the files the launcher is meant to carry", () => {
    assert.equal(PAGE_FILES.size, 56);
    const stray = [...assets.entries.keys()].filter((key) => !PAGE_FILES.has(key));
    assert.deepEqual(stray, []);
  });

  it("include every script the document and the controller load", () => {
    for (const key of ["/index.html", "/styles/launcher.css", "/js/app.js", "/js/vendor/avatar.js",
      "/assets/brand/quor-mascot-v2.png"]) {
      assert.ok(assets.entries.has(key), key);
    }
  });
});

// The launcher's embedded table as qv_page_assets --table prints it.
function embeddedTable(tool) {
  const table = { entries: new Map(), scripts: [], inline: new Map() };
  for (const line of execFileSync(tool, ["--table"], { encoding: "utf8" }).split("\n").filter(Boolean)) {
    const [kind, ...fields] = line.split("\t");
    if (kind === "entry") table.entries.set(fields[0], fields[1]);
    else if (kind === "script") table.scripts.push(fields[0]);
    else if (kind === "inline") table.inline.set(fields[0], fields.slice(1));
  }
  return table;
}

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const SCRIPT_FILES = [...PAGE_FILES].filter((key) => /\.m?js$/.test(key));
const missingScripts = SCRIPT_FILES.filter((key) => !assets.entries.has(key));

describe("the launcher's embedded table", () => {
  const tool = process.env.QV_PAGE_ASSETS;
  const noTool = !tool && "QV_PAGE_ASSETS names no probe (run through ctest)";

  it("holds every file of ui/ byte for byte, with its script hashes", { skip: noTool }, () => {
    const table = embeddedTable(tool);
    const expected = new Map([...assets.entries].map(([key, bytes]) => [key, sha256(bytes)]));
    assert.deepEqual(new Map([...table.entries].sort()), new Map([...expected].sort()));
    assert.deepEqual(table.scripts, assets.scripts);
    assert.deepEqual(table.inline, new Map([["/index.html", []]]));
  });

  it("holds exactly the 56 files of the launcher and 32 script hashes", {
    skip: noTool || (missingScripts.length > 0
      && `page scripts of other screens not yet present: ${missingScripts.join(", ")}`),
  }, () => {
    assert.equal(SCRIPT_FILES.length, 32);
    const table = embeddedTable(tool);
    assert.deepEqual([...table.entries.keys()].sort(), [...PAGE_FILES].sort());
    assert.equal(table.scripts.length, 32);
    assert.deepEqual(table.scripts, [...table.scripts].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
  });
});

// Request paths that exercise the lookup: every file, the fallbacks, escapes.
const REQUESTS = [
  ...assets.entries.keys(),
  "/", "", "/index", "/js/", "/js", "/js/app", "/styles/launcher.css/", "/no/such/file.js", "/%6As/app.js",
  "/js%2Fapp.js", "/%zz", "/js/app.js%00", "/%", "/JS/APP.JS", "/../index.html", "/js/../index.html",
  "/assets/brand/", "/%D0%BF%D1%83%D1%82%D1%8C",
];

describe("test server against the launcher's own answers", () => {
  const tool = process.env.QV_PAGE_ASSETS;

  it("serves the same file, content type, bytes and policy for every request", { skip: !tool && "QV_PAGE_ASSETS names no probe (run through ctest)" }, () => {
    const lines = execFileSync(tool, [IPC_ORIGIN, ...REQUESTS], { encoding: "utf8" }).split("\n").filter(Boolean);
    assert.equal(lines.length, REQUESTS.length);
    REQUESTS.forEach((request, i) => {
      const [key, type, sha, csp] = lines[i].split("\t");
      const ours = serve(assets, request);
      assert.deepEqual(
        { key: ours.key, type: ours.type, sha: createHash("sha256").update(ours.body).digest("hex"), csp: ours.csp ?? "" },
        { key, type, sha, csp },
        `request ${JSON.stringify(request)}`,
      );
    });
  });

  it("puts the policy on the document only, with one hash per script", async () => {
    const server = await startServer();
    try {
      const page = await fetch(server.url);
      const csp = page.headers.get("content-security-policy");
      assert.equal(page.headers.get("content-type"), "text/html");
      const directives = csp.split("; ");
      assert.deepEqual(directives.map((d) => d.split(" ")[0]),
        ["default-src", "script-src", "style-src", "img-src", "connect-src", "object-src", "base-uri"]);
      const scripts = [...assets.entries.keys()].filter((k) => /\.m?js$/.test(k)).length;
      assert.equal(directives[1].split(" ").filter((s) => s.startsWith("'sha256-")).length, scripts);
      assert.equal(directives[4], `connect-src ipc: ${IPC_ORIGIN}`);
      const script = await fetch(new URL("js/app.js", server.url));
      assert.equal(script.headers.get("content-type"), "text/javascript");
      assert.equal(script.headers.get("content-security-policy"), null);
      const unknown = await fetch(new URL("no/such/page", server.url));
      assert.equal(unknown.headers.get("content-type"), "text/html");
      assert.equal(await unknown.text(), assets.entries.get("/index.html").toString("utf8"));
    } finally {
      await server.close();
    }
  });
});
