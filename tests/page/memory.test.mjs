// The memory setting: what is stored, the service's floor, and Apply.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { CONFIG, sharedBrowser, until } from "./harness/browser.mjs";

const open = sharedBrowser();

const TEST_HINT = "Для тестовой сборки достаточно 2–4 ГБ. Оставьте память системе.";
const PRODUCTION_HINT = "Для Embercrest рекомендуем 8 ГБ. Оставьте память системе.";

// Opens the settings after start-up and reads what the slider shows.
async function settingsView(options) {
  const opened = await open(options);
  const { page } = opened;
  await until(page, () => window.__mock.calls("qv_pack_status").length > 0);
  await page.click("#settings-open");
  const view = await page.evaluate(() => ({
    screen: document.body.dataset.screen,
    ram: Number(document.getElementById("ram").value),
    label: document.getElementById("ram-label").textContent,
    min: document.getElementById("ram").min,
    first: document.querySelector(".ram-min").textContent,
    hint: document.querySelector(".ram-hint").textContent,
    stored: (() => {
      try {
        return localStorage.getItem("qv.settings");
      } catch {
        return null;
      }
    })(),
  }));
  return { ...opened, view };
}

describe("memory setting at start", () => {
  // [stored text (null: nothing), development flag (undefined: key absent), ram shown, floor]
  const rows = [
    ['{"ram":"12"}', true, 12, 2],
    ['{"ram":40}', true, 16, 2],
    ['{"ram":0}', true, 4, 2],
    ['{"ram":1}', true, 2, 2],
    ['{"ram":null}', true, 4, 2],
    ['{"ram":"много"}', true, 4, 2],
    ['{"ram":6.5}', true, 7, 2],
    ['{"ram":"2.4"}', true, 2, 2],
    ['{"ram":15.6}', true, 16, 2],
    ["not json", true, 4, 2],
    ["null", true, 4, 2],
    [null, true, 4, 2],
    [null, undefined, 4, 2],
    [null, false, 8, 6],
    ["", false, 8, 6],
    ["unreadable", false, 8, 6],
    ['{"ram":4}', false, 6, 6],
    ["not json", false, 6, 6],
    ['{"ram":12}', false, 12, 6],
    ['{"ram":5.5}', false, 6, 6],
  ];
  for (const [stored, development, ram, floor] of rows) {
    const what = `stored ${stored === null ? "nothing" : JSON.stringify(stored)}, development ${development}`;
    it(`${what}: ${ram} ГБ, floor ${floor}`, async () => {
      const config = { ...CONFIG, development };
      if (development === undefined) delete config.development;
      const { view, close } = await settingsView({ storage: stored, replies: { qv_boot: { value: config } } });
      try {
        assert.deepEqual(view, {
          screen: "settings",
          ram,
          label: `${ram} ГБ`,
          min: String(floor),
          first: `${floor} ГБ`,
          hint: floor === 6 ? PRODUCTION_HINT : TEST_HINT,
          // Start-up never writes the setting.
          stored: stored === "unreadable" || stored === null ? null : stored,
        });
      } finally {
        await close();
      }
    });
  }
});

describe("applying the settings", () => {
  it("stores the chosen whole number, says so and returns to the screen it came from", async () => {
    const { page, view, close } = await settingsView({ storage: '{"ram":4}', replies: { qv_boot: { value: { ...CONFIG, development: false } } } });
    try {
      assert.equal(view.stored, '{"ram":4}');
      await page.fill("#ram", "9");
      assert.equal(await page.textContent("#ram-label"), "9 ГБ");
      await page.click("#save-settings");
      assert.deepEqual(await page.evaluate(() => ({
        stored: localStorage.getItem("qv.settings"),
        toast: document.getElementById("toast").textContent,
        screen: document.body.dataset.screen,
      })), { stored: '{"ram":9}', toast: "Настройки применены", screen: "auth" });
    } finally {
      await close();
    }
  });

  it("forgets an unsaved slider position when leaving by the back button", async () => {
    const { page, close } = await settingsView({ storage: '{"ram":5}' });
    try {
      await page.fill("#ram", "11");
      await page.click("#settings [data-home]");
      await page.click("#settings-open");
      assert.deepEqual(await page.evaluate(() => ({
        ram: document.getElementById("ram").value,
        label: document.getElementById("ram-label").textContent,
        stored: localStorage.getItem("qv.settings"),
      })), { ram: "5", label: "5 ГБ", stored: '{"ram":5}' });
    } finally {
      await close();
    }
  });
});
