// Start-up: subscriptions, the handshake with the core, the first screen,
// the updater and its failures, the periodic refresh and the toast.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import {
  CONFIG, PACK_IDLE, PROFILE, callNames, calls, isHidden, screenOf, sharedBrowser, textOf, until,
} from "./harness/browser.mjs";

const open = sharedBrowser();
const log = (page) => page.evaluate(() => window.__mock.log().map((c) => (c.kind === "listen" ? `listen ${c.name}` : c.name)));
const packChecked = (page) => until(page, () => window.__mock.calls("qv_pack_status").length > 0);
const SUBSCRIPTIONS = ["listen qv-window-visibility", "listen qv-game-exit", "listen qv-update"];

describe("start-up order", () => {
  const rows = [
    {
      what: "nobody signed in",
      profile: null,
      screen: "auth",
      focus: "login",
      order: [...SUBSCRIPTIONS, "qv_boot", "qv_window_ready", "qv_server_status", "qv_configuration", "qv_pack_start", "qv_pack_status"],
    },
    {
      what: "a profile that needs a nickname",
      profile: { ...PROFILE, needsNickname: true },
      screen: "setup",
      focus: "initial-nickname",
      order: [...SUBSCRIPTIONS, "qv_boot", "qv_window_ready", "qv_appearance", "qv_server_status", "qv_configuration", "qv_pack_start", "qv_pack_status"],
    },
    {
      what: "a ready profile",
      profile: PROFILE,
      screen: "home",
      focus: null,
      order: [...SUBSCRIPTIONS, "qv_boot", "qv_window_ready", "qv_appearance", "qv_server_status", "qv_configuration", "qv_pack_start", "qv_pack_status"],
    },
  ];
  for (const row of rows) {
    it(`${row.what}: ${row.screen}`, async () => {
      const { page, errors, close } = await open({ replies: { qv_boot: { value: { ...CONFIG, profile: row.profile } } } });
      try {
        await packChecked(page);
        assert.deepEqual(await log(page), row.order);
        assert.deepEqual((await calls(page, "qv_pack_start"))[0].args, { repair: false });
        assert.deepEqual((await calls(page, "qv_boot"))[0].args, {});
        assert.equal(await screenOf(page), row.screen);
        const seen = await page.evaluate(() => ({
          updater: document.getElementById("updater").hidden,
          shell: document.getElementById("shell").hidden,
          auth: document.getElementById("auth").hidden,
          setup: document.getElementById("nickname-setup").hidden,
          home: document.getElementById("home").hidden,
          focus: document.activeElement?.id || null,
          version: document.getElementById("launcher-version").textContent,
          pack: document.querySelector("#pack-select .pack-select-name").textContent,
          option: document.querySelector("#pack-menu [role=option]").dataset.pack,
          account: document.getElementById("account-name").textContent,
          setupLogin: document.getElementById("setup-login").textContent,
          server: document.getElementById("server-state").textContent,
        }));
        assert.deepEqual(seen, {
          updater: true,
          shell: false,
          auth: row.screen !== "auth",
          setup: row.screen !== "setup",
          home: row.screen !== "home",
          focus: row.focus ?? seen.focus,
          version: "1.2.0-beta.3",
          pack: "Embercrest",
          option: "quorvale-embercrest",
          account: row.screen === "home" ? PROFILE.login : "",
          setupLogin: row.screen === "setup" ? PROFILE.login : "",
          server: "12/100 игроков · 45 мс",
        });
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }

  it("waits for every subscription before calling qv_boot", async () => {
    const { page, close } = await open({ listen: { "qv-game-exit": { defer: true } } });
    try {
      await until(page, () => window.__mock.held().length === 1);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.deepEqual(await log(page), SUBSCRIPTIONS, "qv_boot must wait");
      await page.evaluate(() => window.__mock.release("qv-game-exit"));
      await packChecked(page);
      assert.equal((await callNames(page))[0], "qv_boot");
    } finally {
      await close();
    }
  });

  it("polls the pack status every 250 ms while the check is active", async () => {
    const active = { ...PACK_IDLE, active: true, ready: false, total: 10, checked: 3 };
    const { page, close } = await open({
      clock: true,
      replies: { qv_pack_status: [{ value: active }, { value: active }, { value: PACK_IDLE }] },
    });
    try {
      await packChecked(page);
      const count = () => page.evaluate(() => window.__mock.calls("qv_pack_status").length);
      await page.clock.runFor(249);
      assert.equal(await count(), 1);
      await page.clock.runFor(1);
      assert.equal(await count(), 2);
      await page.clock.runFor(250);
      assert.equal(await count(), 3);
      await page.clock.runFor(2000);
      assert.equal(await count(), 3, "an idle status ends the polling");
    } finally {
      await close();
    }
  });
});

describe("pack name at start-up", () => {
  const rows = [
    ["packName wins", { packName: "Embercrest", serverName: "Quorvale" }, "Embercrest", "quorvale-embercrest"],
    ["serverName stands in for an absent packName", { packName: undefined, serverName: "Quorvale" }, "Quorvale", "quorvale-embercrest"],
    ["serverName stands in for a null packName", { packName: null, serverName: "Quorvale" }, "Quorvale", "quorvale-embercrest"],
    ["both absent keep the built-in label", { packName: undefined, serverName: undefined }, "NeoForge — Тестовая", "quorvale-test"],
    ["an empty name keeps the built-in label", { packName: "", serverName: "Quorvale" }, "NeoForge — Тестовая", "quorvale-test"],
  ];
  for (const [what, fields, label, pack] of rows) {
    it(what, async () => {
      const { page, close } = await open({ replies: { qv_boot: { value: { ...CONFIG, ...fields } } } });
      try {
        await packChecked(page);
        assert.deepEqual(await page.evaluate(() => ({
          label: document.querySelector("#pack-select .pack-select-name").textContent,
          option: document.querySelector("#pack-menu [role=option] span").textContent,
          pack: document.querySelector("#pack-menu [role=option]").dataset.pack,
        })), { label, option: label, pack });
      } finally {
        await close();
      }
    });
  }
});

describe("start-up failures", () => {
  const updaterState = (page) => page.evaluate(() => ({
    screen: document.body.dataset.screen,
    error: document.getElementById("update-error").textContent,
    retry: !document.getElementById("retry-boot").hidden,
    shell: !document.getElementById("shell").hidden,
  }));

  it("outside the launcher every call fails with the launch hint, also on retry", async () => {
    const { page, close } = await open({ bridge: false });
    try {
      await until(page, () => document.getElementById("update-error").textContent !== "");
      assert.deepEqual(await updaterState(page),
        { screen: "updater", error: "Запустите приложение Quorvale.", retry: true, shell: false });
      assert.equal(await textOf(page, "retry-boot"), "Повторить");
      await page.click("#retry-boot");
      await until(page, () => !document.getElementById("retry-boot").hidden);
      assert.deepEqual(await updaterState(page),
        { screen: "updater", error: "Запустите приложение Quorvale.", retry: true, shell: false });
      assert.deepEqual(await page.evaluate(() => window.__mock.log()), [], "nothing reached a bridge");
    } finally {
      await close();
    }
  });

  it("a failed subscription stops start-up without a retry", async () => {
    const { page, close } = await open({ listen: { "qv-game-exit": { error: "Подписка отклонена" } } });
    try {
      await until(page, () => document.getElementById("update-error").textContent !== "");
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.deepEqual(await updaterState(page),
        { screen: "updater", error: "Подписка отклонена", retry: false, shell: false });
      assert.deepEqual(await callNames(page), []);
    } finally {
      await close();
    }
  });

  it("a refused qv_boot shows the core's text; retrying empties it and calls qv_boot again", async () => {
    const { page, close } = await open({
      replies: { qv_boot: [{ error: "Протокол лаунчера устарел. Обновите Quorvale." }, { defer: true }] },
    });
    try {
      await until(page, () => !document.getElementById("retry-boot").hidden);
      assert.deepEqual(await updaterState(page),
        { screen: "updater", error: "Протокол лаунчера устарел. Обновите Quorvale.", retry: true, shell: false });
      assert.deepEqual(await callNames(page), ["qv_boot"]);
      await page.click("#retry-boot");
      await until(page, () => window.__mock.held().includes("qv_boot"));
      assert.deepEqual(await updaterState(page), { screen: "updater", error: "", retry: false, shell: false });
      await page.evaluate((config) => window.__mock.resolve("qv_boot", config), CONFIG);
      await packChecked(page);
      assert.equal(await screenOf(page), "auth");
      assert.deepEqual((await callNames(page)).slice(0, 3), ["qv_boot", "qv_boot", "qv_window_ready"]);
    } finally {
      await close();
    }
  });

  it("a refused qv_window_ready keeps the updater with the text and the retry", async () => {
    const { page, close } = await open({ replies: { qv_window_ready: { error: "Окно лаунчера недоступно" } } });
    try {
      await until(page, () => !document.getElementById("retry-boot").hidden);
      assert.deepEqual(await updaterState(page),
        { screen: "updater", error: "Окно лаунчера недоступно", retry: true, shell: false });
      assert.deepEqual(await callNames(page), ["qv_boot", "qv_window_ready"]);
    } finally {
      await close();
    }
  });

  it("an appearance that cannot be loaded is a notice, not a failed start", async () => {
    const { page, close } = await open({
      replies: {
        qv_boot: { value: { ...CONFIG, profile: PROFILE } },
        qv_appearance: { error: "Сервис Quorvale недоступен. Проверьте подключение и повторите." },
      },
    });
    try {
      await packChecked(page);
      assert.equal(await screenOf(page), "home");
      assert.equal(await isHidden(page, "toast"), false);
      assert.equal(await textOf(page, "toast"), "Не удалось загрузить внешний вид. Откройте профиль для повтора.");
      assert.equal(await textOf(page, "update-error"), "");
    } finally {
      await close();
    }
  });

  it("texts from the core and the service are shown as text, never as markup", async () => {
    const markup = "<img src=x onerror=\"window.__pwned=1\"><b>жирный</b>";
    const { page, close } = await open({
      replies: {
        qv_boot: [{ error: markup }, { value: { ...CONFIG, packName: markup, launcherVersion: markup, profile: { ...PROFILE, login: markup } } }],
        qv_server_status: { error: "нет" },
      },
    });
    try {
      await until(page, () => !document.getElementById("retry-boot").hidden);
      assert.equal(await textOf(page, "update-error"), markup);
      await page.click("#retry-boot");
      await packChecked(page);
      const seen = await page.evaluate(() => ({
        images: document.querySelectorAll("#update-error *, #launcher-version *, .pack-select-name *, #account-name *").length,
        version: document.getElementById("launcher-version").textContent,
        pack: document.querySelector(".pack-select-name").textContent,
        account: document.getElementById("account-name").textContent,
        pwned: window.__pwned === 1,
      }));
      assert.deepEqual(seen, { images: 0, version: markup, pack: markup, account: markup, pwned: false });
    } finally {
      await close();
    }
  });
});

describe("update progress on the updater", () => {
  it("follows qv-update: text, determinate bar clamped to 0..100, a null progress keeps the bar", async () => {
    const { page, close } = await open({ replies: { qv_boot: { defer: true } } });
    try {
      await until(page, () => window.__mock.held().includes("qv_boot"));
      const bar = () => page.evaluate(() => {
        const el = document.getElementById("update-bar");
        return {
          detail: document.getElementById("update-detail").textContent,
          determinate: el.parentElement.classList.contains("determinate"),
          width: el.style.width,
          now: el.parentElement.getAttribute("aria-valuenow"),
        };
      });
      assert.deepEqual(await bar(), { detail: "Проверяем версию лаунчера…", determinate: false, width: "", now: null });
      const steps = [
        [{ message: "Найдена новая версия", progress: null }, { detail: "Найдена новая версия", determinate: false, width: "", now: null }],
        [{ message: "Скачиваем обновление", progress: 37.6 }, { detail: "Скачиваем обновление", determinate: true, width: "37.6%", now: "38" }],
        [{ message: "Проверяем подпись", progress: null }, { detail: "Проверяем подпись", determinate: true, width: "37.6%", now: "38" }],
        [{ message: "Почти готово", progress: 140 }, { detail: "Почти готово", determinate: true, width: "100%", now: "100" }],
        [{ message: "<i>сначала</i>", progress: -5 }, { detail: "<i>сначала</i>", determinate: true, width: "0%", now: "0" }],
      ];
      for (const [payload, expected] of steps) {
        await page.evaluate((p) => window.__mock.emit("qv-update", p), payload);
        assert.deepEqual(await bar(), expected, JSON.stringify(payload));
      }
    } finally {
      await close();
    }
  });
});

describe("periodic server refresh", () => {
  it("runs every 15 s only while the window is visible, with no catch-up when it comes back", async () => {
    const { page, close } = await open({ clock: true });
    try {
      await packChecked(page);
      const refreshes = () => page.evaluate(() => window.__mock.calls("qv_server_status").length);
      assert.equal(await refreshes(), 1, "once at start-up");
      await page.clock.runFor(15000);
      assert.equal(await refreshes(), 2);
      assert.equal((await calls(page, "qv_configuration")).length, 2);
      await page.evaluate(() => window.__mock.emit("qv-window-visibility", false));
      await page.clock.runFor(30000);
      assert.equal(await refreshes(), 2, "hidden in the tray: no refresh");
      await page.evaluate(() => window.__mock.emit("qv-window-visibility", "true"));
      await page.clock.runFor(15000);
      assert.equal(await refreshes(), 2, "only exactly true counts as visible");
      await page.evaluate(() => window.__mock.emit("qv-window-visibility", true));
      assert.equal(await refreshes(), 2, "no immediate refresh");
      await page.clock.runFor(15000);
      assert.equal(await refreshes(), 3);
      await page.evaluate(() => Object.defineProperty(document, "hidden", { value: true, configurable: true }));
      await page.clock.runFor(15000);
      assert.equal(await refreshes(), 3, "a hidden document skips the tick");
    } finally {
      await close();
    }
  });

  it("skips ticks until start-up has brought the configuration", async () => {
    const { page, close } = await open({ clock: true, replies: { qv_boot: { defer: true } } });
    try {
      await until(page, () => window.__mock.held().includes("qv_boot"));
      await page.clock.runFor(45000);
      assert.deepEqual(await callNames(page), ["qv_boot"]);
    } finally {
      await close();
    }
  });

  it("shows a failed refresh as an unavailable status", async () => {
    const { page, close } = await open({ replies: { qv_configuration: { error: "Войдите в Quorvale" } } });
    try {
      await packChecked(page);
      await until(page, () => document.getElementById("server-state").textContent === "Статус недоступен");
    } finally {
      await close();
    }
  });
});

describe("toast", () => {
  it("a second toast replaces the first and stays a full 5 s", async () => {
    const { page, close } = await open({
      clock: true,
      replies: { minimize_window: { error: "Первая" }, close_window: { error: "Вторая" } },
    });
    try {
      await packChecked(page);
      const shown = () => page.evaluate(() => {
        const t = document.getElementById("toast");
        return t.hidden ? null : t.textContent;
      });
      await page.click("#minimize");
      await until(page, () => !document.getElementById("toast").hidden);
      assert.equal(await shown(), "Первая");
      await page.clock.runFor(3000);
      await page.click("#close");
      await until(page, () => document.getElementById("toast").textContent === "Вторая");
      await page.clock.runFor(4999);
      assert.equal(await shown(), "Вторая");
      await page.clock.runFor(1);
      assert.equal(await shown(), null);
    } finally {
      await close();
    }
  });
});
