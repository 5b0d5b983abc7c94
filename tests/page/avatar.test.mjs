// The real page with the avatar bundle, on Chromium's software WebGL and with
// WebGL switched off.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { until } from "./harness/browser.mjs";
import { figurePixels, openProfile, shotPixels, signedIn, stageState } from "./harness/avatar.mjs";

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

  it("leaves the page visible around the figure: the canvas is transparent", async () => {
    const { page, errors, close } = await signedIn("webgl");
    try {
      await until(page, () => document.getElementById("avatar-stage").classList.contains("avatar-visible"));
      await page.waitForTimeout(800);
      // One row across the canvas's top right corner, above the figure, and
      // on past the stage's edge onto the page.
      const box = await page.locator("#skin-canvas").boundingBox();
      const shot = await page.screenshot({ clip: { x: Math.round(box.x + box.width) - 6, y: Math.round(box.y) + 4,
        width: 12, height: 1 } });
      const row = await shotPixels(page, shot);
      const pixel = (i) => row.slice(i * 4, i * 4 + 3);
      const [inside, outside] = [pixel(1), pixel(row.length / 4 - 2)];
      const difference = inside.reduce((sum, value, i) => sum + Math.abs(value - outside[i]), 0);
      assert.ok(difference <= 6, `the stage shows the page behind it (${inside} inside, ${outside} outside)`);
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
      // A loaded machine may finish the half-second move before a reading, so
      // every change of the toggle is recorded from the click on.
      await page.evaluate(() => {
        const button = document.getElementById("avatar-animation");
        window.__walkStates = [];
        new MutationObserver(() => {
          if (window.__walkStates.at(-1) !== button.disabled) window.__walkStates.push(button.disabled);
        })
          .observe(button, { attributes: true, attributeFilter: ["disabled"] });
      });
      await openProfile(page);
      await until(page, () => !document.getElementById("avatar-animation").disabled, undefined, 3000);
      assert.deepEqual(await page.evaluate(() => window.__walkStates), [true, false],
        "disabled while the framing moves, enabled once there");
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

  it("draws a slow idle rate beside the home screen, nothing for a profile figure at rest, and stops once hidden",
    async () => {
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
      const home = await framesIn(2000);
      // A display frame rate would be about 120 here; a loaded machine may
      // draw fewer, never more.
      assert.ok(home >= 1 && home <= 30, `the idle sway at a slow rate (${home} frames in 2 s)`);
      await openProfile(page);
      await until(page, () => !document.getElementById("avatar-animation").disabled, undefined, 3000);
      await page.waitForTimeout(200);
      assert.ok(await framesIn(1200) <= 1, "no frames while the profile figure stands still");
      await page.evaluate(() => document.getElementById("avatar-animation").click());
      const walking = await framesIn(2000);
      assert.ok(walking >= 1 && walking <= 70, `walking at a motion rate (${walking} frames in 2 s)`);
      await page.evaluate(() => document.getElementById("avatar-animation").click());
      await page.waitForTimeout(200);
      assert.ok(await framesIn(1200) <= 1, "none again once walking stops");
      await page.evaluate(() => document.querySelector("#profile [data-home]").click());
      await until(page, () => document.body.dataset.screen === "home");
      await page.waitForTimeout(800);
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
