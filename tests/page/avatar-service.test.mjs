// The profile screen photographed with a skin and a cape uploaded to the
// local account service (qv-fake-services on free ports), written for review
// to the folder QV_PAGE_SHOTS names (the build folder under ctest).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { until } from "./harness/browser.mjs";
import { testCape, testSkin } from "./harness/png.mjs";
import { figurePixels, openProfile, signedIn } from "./harness/avatar.mjs";

const SHOTS = process.env.QV_PAGE_SHOTS;

// The local account service (qv-fake-services on free ports): the demo
// player signs in, uploads a skin and a cape, and the page shows what the
// service answers.
describe("with the local account service", { skip: !process.env.QV_FAKE_SERVICES && "QV_FAKE_SERVICES names no stand-in (run through ctest)" }, () => {
  let services;
  let root;
  before(async () => {
    services = spawn(process.env.QV_FAKE_SERVICES, [], { stdio: ["ignore", "pipe", "pipe"] });
    // Free ports: the addresses come as NAME=address lines before "ready".
    let outText = "";
    let errText = "";
    const base = await new Promise((resolve, reject) => {
      services.stdout.on("data", (chunk) => {
        outText += chunk;
        if (/^ready$/m.test(outText)) resolve(/^QUORVALE_ACCOUNT_SERVICE=(http:\/\/127\.0\.0\.1:\d+)$/m.exec(outText)?.[1]);
      });
      services.stderr.on("data", (chunk) => { errText += chunk; });
      services.on("exit", (code) => reject(new Error(`qv-fake-services ended with ${code}: ${errText}`)));
    });
    assert.ok(base, outText);
    root = `${base}/api/launcher/v1`;
  });
  after(() => services?.kill("SIGTERM"));

  const call = async (method, path, body, token) => {
    const response = await fetch(`${root}${path}`, {
      method,
      headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json();
    assert.equal(response.status, 200, JSON.stringify(reply));
    return reply;
  };

  it("profile screen with the uploaded skin and cape", async () => {
    const session = await call("POST", "/sessions/login", { login: "Tester", password: "tester-password" });
    const token = session.accessToken;
    await call("POST", "/profile/texture", { kind: "skin", data: testSkin([90, 60, 170]).toString("base64"), model: "slim", reset: false }, token);
    await call("POST", "/profile/texture", { kind: "cape", data: testCape().toString("base64"), model: "slim", reset: false }, token);
    const profile = await call("GET", "/profile", undefined, token);
    const look = await call("GET", "/profile/textures", undefined, token);
    assert.match(look.skinData, /^data:image\/png;base64,/);
    assert.match(look.capeData, /^data:image\/png;base64,/);

    const { page, errors, close } = await signedIn("webgl", { profile, look });
    try {
      await openProfile(page);
      await until(page, () => document.getElementById("skin-size").textContent === "Свой скин · PNG");
      await until(page, () => !document.getElementById("avatar-animation").disabled, undefined, 3000);
      // Turn the figure so the cape shows beside the body.
      const box = await page.locator("#skin-canvas").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + 260, box.y + box.height / 2, { steps: 8 });
      await page.mouse.up();
      await page.waitForTimeout(300);
      assert.ok((await figurePixels(page)).count > 2000);
      assert.deepEqual(await page.evaluate(() => ({
        name: document.getElementById("profile-name").textContent,
        model: document.getElementById("skin-model").value,
        cape: !document.getElementById("cape-texture").hidden,
      })), { name: "Ember_Tester", model: "slim", cape: true });
      if (SHOTS) {
        mkdirSync(SHOTS, { recursive: true });
        await page.screenshot({ path: join(SHOTS, "profile-avatar.png") });
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});
