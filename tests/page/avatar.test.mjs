// The real page with the avatar bundle, on Chromium's software WebGL and with
// WebGL switched off; and the profile screen photographed with a skin and a
// cape uploaded to the local account service (written for review to the
// folder QV_PAGE_SHOTS names, the build folder under ctest).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { CONFIG, PROFILE, launchBrowser, openPage, startServer, until } from "./harness/browser.mjs";
import { dataUrl, testCape, testSkin } from "./harness/png.mjs";

const SHOTS = process.env.QV_PAGE_SHOTS;
const OWN_LOOK = { model: "slim", skinData: dataUrl(testSkin()), capeData: dataUrl(testCape()) };
const WITH_SKIN = { ...PROFILE, skinUrl: "https://textures.quorvale.test/skin.png", capeUrl: "https://textures.quorvale.test/cape.png" };

let server;
const browsers = {};
before(async () => {
  server = await startServer();
  browsers.webgl = await launchBrowser({ webgl: true });
  browsers.plain = await launchBrowser();
});
after(async () => {
  await browsers.webgl?.close();
  await browsers.plain?.close();
  await server?.close();
});

async function signedIn(kind, options = {}) {
  const profile = options.profile ?? WITH_SKIN;
  const opened = await openPage(browsers[kind].browser, server, {
    ...options,
    replies: {
      qv_boot: { value: { ...CONFIG, profile } },
      qv_profile: { value: profile },
      qv_appearance: { value: options.look ?? OWN_LOOK },
      ...options.replies,
    },
  });
  await until(opened.page, () => window.__mock.calls("qv_pack_status").length > 0);
  return opened;
}

const stageState = (page) => page.evaluate(() => {
  const stage = document.getElementById("avatar-stage");
  const button = (id) => {
    const el = document.getElementById(id);
    return `${el.getAttribute("aria-label")}|${el.getAttribute("aria-pressed")}|${el.disabled ? "off" : "on"}`;
  };
  return {
    shown: !stage.hidden && stage.classList.contains("avatar-visible"),
    note: document.getElementById("skin-note").textContent,
    walk: button("avatar-animation"),
    spin: button("avatar-spin"),
  };
});

// Pixels of the stage that differ from its emptiest corner: the figure.
async function figurePixels(page) {
  const shot = await page.locator("#avatar-stage").screenshot();
  return page.evaluate(async (b64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${b64}`;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, image.width, image.height);
    const [r, g, b] = data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) > 40) count += 1;
    }
    return { count, hash: Array.from(data).reduce((h, v) => (h * 31 + v) >>> 0, 7) };
  }, shot.toString("base64"));
}

const openProfile = async (page) => {
  await page.evaluate(() => document.getElementById("profile-open").click());
  await until(page, () => document.body.dataset.screen === "profile");
};

describe("with WebGL", () => {
  it("draws the account's figure beside the home screen and the head follows the pointer", async () => {
    const { page, errors, close } = await signedIn("webgl");
    try {
      await until(page, () => document.getElementById("avatar-stage").classList.contains("avatar-visible"));
      const state = await stageState(page);
      assert.equal(state.shown, true);
      assert.equal(state.note, "");
      const box = await page.locator("#skin-canvas").boundingBox();
      await page.mouse.move(box.x + 2, box.y + box.height / 2);
      await page.waitForTimeout(1200);
      const left = await figurePixels(page);
      assert.ok(left.count > 2000, `figure drawn (${left.count} pixels)`);
      await page.mouse.move(box.x + box.width - 2, box.y + 2);
      await page.waitForTimeout(1200);
      const right = await figurePixels(page);
      assert.notEqual(right.hash, left.hash, "the head turned");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("moves to the profile framing in half a second; walking and spinning only there", async () => {
    const { page, errors, close } = await signedIn("webgl");
    try {
      await until(page, () => document.getElementById("avatar-stage").classList.contains("avatar-visible"));
      assert.equal((await stageState(page)).walk, "Включить ходьбу|false|on");
      await openProfile(page);
      assert.equal((await stageState(page)).walk, "Включить ходьбу|false|off", "disabled while the framing moves");
      await until(page, () => !document.getElementById("avatar-animation").disabled, undefined, 3000);
      await page.evaluate(() => document.getElementById("avatar-animation").click());
      await page.evaluate(() => document.getElementById("avatar-spin").click());
      assert.deepEqual(await stageState(page), {
        shown: true, note: "", walk: "Выключить ходьбу|true|on", spin: "Выключить автоповорот|true|on",
      });
      const first = await figurePixels(page);
      await page.waitForTimeout(400);
      assert.notEqual((await figurePixels(page)).hash, first.hash, "the figure moves");
      await page.evaluate(() => document.querySelector("#profile [data-home]").click());
      await until(page, () => document.body.dataset.screen === "home");
      const state = await stageState(page);
      assert.equal(state.walk, "Включить ходьбу|false|off");
      assert.equal(state.spin, "Включить автоповорот|false|off");
      await until(page, () => !document.getElementById("avatar-animation").disabled, undefined, 3000);
      // Off the profile the toggles do nothing.
      await page.evaluate(() => document.getElementById("avatar-animation").click());
      assert.equal((await stageState(page)).walk, "Включить ходьбу|false|on");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  it("the render loop stops once the stage is hidden", async () => {
    const { page, close } = await signedIn("webgl");
    try {
      await until(page, () => document.getElementById("avatar-stage").classList.contains("avatar-visible"));
      await page.evaluate(() => {
        const original = window.requestAnimationFrame.bind(window);
        window.__frames = 0;
        window.requestAnimationFrame = (callback) => { window.__frames += 1; return original(callback); };
      });
      const framesIn = async (ms) => {
        const start = await page.evaluate(() => window.__frames);
        await page.waitForTimeout(ms);
        return (await page.evaluate(() => window.__frames)) - start;
      };
      assert.ok(await framesIn(1200) >= 3, "the loop runs while the figure is shown");
      await page.evaluate(() => document.getElementById("logout").click());
      await until(page, () => document.getElementById("avatar-stage").hidden);
      await page.waitForTimeout(200);
      assert.ok(await framesIn(1200) <= 1, "no frames once the stage is hidden");
    } finally {
      await close();
    }
  });

  it("with reduced motion the toggles stay disabled and nothing follows the pointer", async () => {
    const { page, close } = await signedIn("webgl", { reducedMotion: true });
    try {
      await until(page, () => document.getElementById("avatar-stage").classList.contains("avatar-visible"));
      const box = await page.locator("#skin-canvas").boundingBox();
      await page.mouse.move(box.x + 2, box.y + 2);
      await page.waitForTimeout(500);
      const before = await figurePixels(page);
      await page.mouse.move(box.x + box.width - 2, box.y + box.height - 2);
      await page.waitForTimeout(500);
      assert.equal((await figurePixels(page)).hash, before.hash);
      await openProfile(page);
      assert.equal((await stageState(page)).walk, "Включить ходьбу|false|off");
    } finally {
      await close();
    }
  });

  it("a picture that cannot be loaded fails the appearance; the page says so", async () => {
    const { page, close } = await signedIn("webgl", { look: { model: "classic", skinData: "data:image/png;base64,AAAA" } });
    try {
      await until(page, () => document.getElementById("toast").textContent !== "");
      assert.equal(await page.evaluate(() => document.getElementById("toast").textContent),
        "Не удалось загрузить внешний вид. Откройте профиль для повтора.");
      assert.equal(await page.evaluate(() => document.getElementById("avatar-stage").hidden), true);
    } finally {
      await close();
    }
  });
});

describe("without WebGL", () => {
  it("the stage shows the note and the profile works as before", async () => {
    const { page, errors, close } = await signedIn("plain");
    try {
      assert.equal(await page.evaluate(() => !!document.createElement("canvas").getContext("webgl")), false);
      assert.equal((await stageState(page)).note, "Предпросмотр скина недоступен");
      await openProfile(page);
      await until(page, () => document.getElementById("skin-size").textContent === "Свой скин · PNG");
      assert.equal(await page.evaluate(() => document.getElementById("cape-texture").hidden), false);
      assert.equal(await page.evaluate(() => document.getElementById("skin-model").value), "slim");
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });
});

// The local account service (qv-fake-services on free ports): the demo
// player signs in, uploads a skin and a cape, and the page shows what the
// service answers.
describe("with the local account service", { skip: !process.env.QV_FAKE_SERVICES && "QV_FAKE_SERVICES names no stand-in (run through ctest)" }, () => {
  let services;
  let root;
  before(async () => {
    services = spawn(process.env.QV_FAKE_SERVICES,
      ["--account-port", "0", "--content-port", "0", "--status-port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
    // The addresses go to standard error, "ready" to standard output; wait for both.
    let errText = "";
    let ready = false;
    const base = await new Promise((resolve, reject) => {
      const check = () => {
        const found = /account (http:\/\/127\.0\.0\.1:\d+)\n/.exec(errText)?.[1];
        if (ready && found) resolve(found);
      };
      services.stderr.on("data", (chunk) => { errText += chunk; check(); });
      services.stdout.on("data", (chunk) => { ready ||= String(chunk).includes("ready"); check(); });
      services.on("exit", (code) => reject(new Error(`qv-fake-services ended with ${code}: ${errText}`)));
    });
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
