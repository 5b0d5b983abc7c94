// The home screen against the mock bridge: the footer for each pack status,
// the pack action and list, the server line, Play through launch and game
// exit, and sign-out while playing.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { CONFIG, PACK_IDLE, PROFILE, calls, screenOf, sharedBrowser, textOf, until } from "./harness/browser.mjs";

const open = sharedBrowser();
const SIGNED_IN = { qv_boot: { value: { ...CONFIG, profile: PROFILE } } };
const GAME_FAILED = "Игра завершилась с ошибкой. Откройте багрепорт и журнал запуска.";
const callsAfterBoot = (page) => page.evaluate(() => window.__mock.calls()
  .map((c) => c.name).filter((n) => n === "launch_minecraft" || n === "qv_pack_start").slice(1));
const ru = (n) => new Intl.NumberFormat("ru-RU").format(n);

async function started(replies = {}, options = {}) {
  const opened = await open({ clock: true, ...options, replies: { ...SIGNED_IN, ...replies } });
  await until(opened.page, () => document.body.dataset.screen === "home"
    && window.__mock.calls("qv_pack_start").length > 0);
  await opened.page.clock.runFor(1);
  return opened;
}

const footer = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const icon = (cls) => $("pack-action").querySelector(`.${cls} use`).getAttribute("href").slice(3);
  const shown = (id) => !$(id).hidden;
  return {
    action: $("pack-action").disabled ? "disabled" : "enabled",
    label: $("pack-action").getAttribute("aria-label"),
    icons: `${icon("pack-current")}/${icon("pack-hover")}`,
    caption: shown("pack-label") ? $("pack-label").textContent : null,
    stage: shown("pack-name") ? $("pack-name").textContent : null,
    count: shown("pack-transfer") ? `${$("pack-count").textContent}|${$("pack-percent").textContent}` : null,
    line: shown("server-state") ? "server" : shown("pack-detail") ? $("pack-detail").textContent : null,
    select: shown("pack-select") ? ($("pack-select").disabled ? "disabled" : "enabled") : "hidden",
    progress: shown("pack-progress")
      ? `${$("pack-progress").getAttribute("aria-valuenow")}|${parseFloat($("pack-bar").style.width).toFixed(2)}%|${$("pack-progress").getAttribute("aria-valuetext")}`
      : null,
    play: `${$("play").textContent}${$("play").disabled ? " (disabled)" : ""}`,
  };
});

describe("footer by pack status", () => {
  const status = (fields) => ({ ...PACK_IDLE, ready: false, ...fields });
  const rows = [
    ["no reply yet", { defer: true }, {}, {
      action: "disabled", label: "Сборка требует установки или восстановления", icons: "package/rotate", caption: "Сборка",
      stage: null, count: null, line: "server", select: "enabled", progress: null, play: "Скачать сборку",
    }],
    ["checking with totals", { value: status({ active: true, total: 5678, checked: 1234, current: "mods/a.jar" }) }, {}, {
      action: "enabled", label: "Остановить проверку или установку сборки", icons: "rotate/stop", caption: null,
      stage: "Проверка сборки", count: `${ru(1234)} / ${ru(5678)} файлов|21%`, line: null, select: "hidden",
      progress: `21|${((1234 / 5678) * 100).toFixed(2)}%|${ru(1234)} / ${ru(5678)} файлов, 21%`, play: "Проверяем… (disabled)",
    }],
    ["repairing before the manifest", { value: status({ active: true, repair: true, total: 0, checked: 0 }) }, {}, {
      action: "enabled", label: "Остановить проверку или установку сборки", icons: "rotate/stop", caption: null,
      stage: "Скачивание сборки", count: "Подготовка файлов…|", line: null, select: "hidden",
      progress: "null|0.00%|Подготовка файлов…", play: "Скачиваем… (disabled)",
    }],
    ["more checked than total", { value: status({ active: true, total: 10, checked: 12 }) }, {}, {
      action: "enabled", label: "Остановить проверку или установку сборки", icons: "rotate/stop", caption: null,
      stage: "Проверка сборки", count: "10 / 10 файлов|100%", line: null, select: "hidden",
      progress: "100|100.00%|10 / 10 файлов, 100%", play: "Проверяем… (disabled)",
    }],
    ["ready", { value: PACK_IDLE }, {}, {
      action: "enabled", label: "Проверить сборку", icons: "check/rotate", caption: "Сборка",
      stage: null, count: null, line: "server", select: "enabled", progress: null, play: "Играть",
    }],
    ["ready, server not open yet", { value: PACK_IDLE },
      { qv_boot: { value: { ...CONFIG, development: false, gameEnabled: false, profile: PROFILE } },
        qv_configuration: { value: { gameEnabled: false, invitationRequired: false } } }, {
        action: "enabled", label: "Проверить сборку", icons: "check/rotate", caption: "Сборка",
        stage: null, count: null, line: "server", select: "enabled", progress: null, play: "Сервер готовится (disabled)",
      }],
    ["some files missing", { value: status({ missing: 3, total: 10, checked: 10 }) }, {}, {
      action: "disabled", label: "Сборка требует установки или восстановления", icons: "package/rotate", caption: "Сборка",
      stage: null, count: null, line: "Сборка требует восстановления", select: "enabled", progress: null, play: "Скачать сборку",
    }],
    ["every file missing", { value: status({ missing: 10, total: 10, checked: 10 }) }, {}, {
      action: "disabled", label: "Сборка требует установки или восстановления", icons: "package/rotate", caption: "Сборка",
      stage: null, count: null, line: "Сборка не установлена", select: "enabled", progress: null, play: "Скачать сборку",
    }],
    ["cancelled", { value: status({ cancelled: true, total: 10, checked: 4 }) }, {}, {
      action: "disabled", label: "Сборка требует установки или восстановления", icons: "package/rotate", caption: "Сборка",
      stage: null, count: null, line: "Операция остановлена", select: "enabled", progress: null, play: "Скачать сборку",
    }],
    ["failed", { value: status({ error: "Подпись манифеста неверна" }) }, {}, {
      action: "enabled", label: "Повторить проверку сборки", icons: "warning/package-check", caption: "Не удалось подготовить сборку",
      stage: null, count: null, line: null, select: "enabled", progress: null, play: "Скачать сборку",
    }],
  ];
  for (const [what, reply, replies, expected] of rows) {
    it(what, async () => {
      const { page, errors, close } = await started({ qv_pack_status: reply, ...replies });
      try {
        assert.deepEqual(await footer(page), expected);
        if (what === "failed") {
          assert.equal(await page.getAttribute("#pack-label", "title"), "Подпись манифеста неверна");
          assert.equal(await page.getAttribute("#pack-label", "data-error"), "true");
        }
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }

  it("a refresh that opens the server enables Play without another check", async () => {
    const { page, close } = await started({
      qv_boot: { value: { ...CONFIG, development: false, gameEnabled: false, profile: PROFILE } },
      qv_configuration: [{ value: { gameEnabled: false } }, { value: { gameEnabled: true } }],
    });
    try {
      assert.equal((await footer(page)).play, "Сервер готовится (disabled)");
      await page.clock.runFor(15000);
      await until(page, () => document.getElementById("play").textContent === "Играть");
      assert.equal(await page.isEnabled("#play"), true);
      assert.equal((await calls(page, "qv_pack_start")).length, 1);
    } finally {
      await close();
    }
  });
});

describe("pack action and list", () => {
  it("checks a ready pack, stops an active job, and shows a refused start under Play", async () => {
    const active = { ...PACK_IDLE, active: true, ready: false, total: 4, checked: 1 };
    const { page, close } = await started({
      qv_pack_start: [{ value: null }, { value: null }, { error: "Проверка уже выполняется" }],
      qv_pack_status: [{ value: PACK_IDLE }, { value: active }],
      qv_pack_cancel: { error: "Нет задачи" },
    });
    try {
      await page.click("#pack-action");
      await until(page, () => document.getElementById("pack-action").dataset.active === "true");
      assert.deepEqual((await calls(page, "qv_pack_start")).map((c) => c.args), [{ repair: false }, { repair: false }]);
      await page.click("#pack-action");
      assert.equal(await page.isDisabled("#pack-action"), true, "disabled at once");
      await until(page, () => !document.getElementById("toast").hidden);
      assert.equal(await textOf(page, "toast"), "Нет задачи");
      assert.equal((await calls(page, "qv_pack_cancel")).length, 1);

      await page.evaluate((s) => window.__mock.setReply("qv_pack_status", { value: s }), PACK_IDLE);
      await page.clock.runFor(250);
      await until(page, () => !document.getElementById("pack-action").disabled);
      await page.click("#pack-action");
      await until(page, () => document.getElementById("launch-error").textContent !== "");
      assert.equal(await textOf(page, "launch-error"), "Проверка уже выполняется");
    } finally {
      await close();
    }
  });

  it("the pack list opens and moves by keyboard and closes on Escape, a choice or a press outside", async () => {
    const { page, close } = await started();
    try {
      const menu = () => page.evaluate(() => ({
        open: !document.getElementById("pack-menu").hidden,
        expanded: document.getElementById("pack-select").getAttribute("aria-expanded"),
        focus: document.activeElement.getAttribute("role") || document.activeElement.id,
      }));
      await page.focus("#pack-select");
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await menu(), { open: true, expanded: "true", focus: "option" });
      await page.keyboard.press("ArrowDown");
      assert.equal((await menu()).focus, "option", "a single option wraps onto itself");
      await page.keyboard.press("Escape");
      assert.deepEqual(await menu(), { open: false, expanded: "false", focus: "pack-select" });
      await page.click("#pack-select");
      await page.click("#pack-menu [role=option]");
      assert.deepEqual(await menu(), { open: false, expanded: "false", focus: "pack-select" });
      await page.click("#pack-select");
      await page.mouse.click(600, 300);
      assert.equal((await menu()).open, false);
    } finally {
      await close();
    }
  });
});

describe("Play", () => {
  const playState = (page) => page.evaluate(() => ({
    play: document.getElementById("play").textContent,
    disabled: document.getElementById("play").disabled,
    action: document.getElementById("pack-action").disabled,
    select: document.getElementById("pack-select").disabled,
    error: document.getElementById("launch-error").textContent,
  }));

  it("launches with the memory setting, shows the game running, and sign-out waits for the exit", async () => {
    const { page, close } = await started({ launch_minecraft: { defer: true } }, { storage: '{"ram":6}' });
    try {
      await page.click("#play");
      assert.deepEqual(await playState(page),
        { play: "Проверяем сборку…", disabled: true, action: true, select: true, error: "" });
      assert.deepEqual((await calls(page, "launch_minecraft")).map((c) => c.args), [{ config: { ram_gb: 6 } }]);
      await page.evaluate(() => window.__mock.resolve("launch_minecraft", null));
      await until(page, () => document.getElementById("play").textContent === "Игра запущена");
      assert.deepEqual(await playState(page),
        { play: "Игра запущена", disabled: true, action: true, select: true, error: "" });

      await page.click("#logout");
      assert.equal(await textOf(page, "toast"), "Сначала завершите игру.");
      assert.equal((await calls(page, "qv_logout")).length, 0);
      assert.equal(await screenOf(page), "home");

      const refreshes = (await calls(page, "qv_server_status")).length;
      await page.evaluate(() => window.__mock.emit("qv-game-exit", { success: false, message: null, code: 1 }));
      assert.deepEqual(await playState(page),
        { play: "Играть", disabled: false, action: false, select: false, error: GAME_FAILED });
      assert.equal((await calls(page, "qv_server_status")).length, refreshes + 1, "an exit refreshes the server line");
      await page.click("#logout");
      await until(page, () => document.body.dataset.screen === "auth");
      assert.equal((await calls(page, "qv_logout")).length, 1);
    } finally {
      await close();
    }
  });

  it("an exit before the launch reply leaves the page idle", async () => {
    const { page, close } = await started({ launch_minecraft: { defer: true } });
    try {
      await page.click("#play");
      await page.evaluate(() => window.__mock.emit("qv-game-exit", { success: true, message: "Игра завершена", code: 0 }));
      await page.evaluate(() => window.__mock.resolve("launch_minecraft", null));
      await page.clock.runFor(10);
      assert.deepEqual(await playState(page), { play: "Играть", disabled: false, action: false, select: false, error: "" });
      await page.click("#logout");
      await until(page, () => document.body.dataset.screen === "auth");
    } finally {
      await close();
    }
  });

  it("a refused launch polls the pack once and shows the refusal with Play enabled", async () => {
    const broken = { ...PACK_IDLE, ready: false, missing: 2, total: 10 };
    const { page, close } = await started({
      launch_minecraft: { error: "Сначала проверьте или восстановите сборку" },
      qv_pack_status: [{ value: PACK_IDLE }, { value: broken }],
    });
    try {
      await page.click("#play");
      await until(page, () => document.getElementById("launch-error").textContent !== "");
      assert.deepEqual(await playState(page), {
        play: "Скачать сборку", disabled: false, action: true, select: false, error: "Сначала проверьте или восстановите сборку",
      });
      assert.equal((await calls(page, "qv_pack_status")).length, 2);
      await page.click("#play");
      await until(page, () => window.__mock.calls("qv_pack_start").length === 2);
      assert.deepEqual((await calls(page, "qv_pack_start"))[1].args, { repair: true }, "Play repairs a pack that is not ready");
      assert.equal((await calls(page, "launch_minecraft")).length, 1);
    } finally {
      await close();
    }
  });

  it("Play waits while a pack start is in flight and does nothing for a profile without a nickname", async () => {
    const { page, close } = await started({ qv_pack_start: [{ value: null }, { defer: true }] });
    try {
      await page.click("#pack-action");
      assert.deepEqual(await playState(page), { play: "Играть", disabled: true, action: true, select: true, error: "" });
      await page.evaluate(() => document.getElementById("play").click());
      assert.equal((await calls(page, "launch_minecraft")).length, 0);
    } finally {
      await close();
    }
    const setup = await open({ clock: true, replies: { qv_boot: { value: { ...CONFIG, profile: { ...PROFILE, needsNickname: true } } } } });
    try {
      await until(setup.page, () => document.body.dataset.screen === "setup"
        && window.__mock.calls("qv_pack_status").length > 0);
      await setup.page.evaluate(() => document.getElementById("play").click());
      await setup.page.clock.runFor(10);
      assert.deepEqual(await callsAfterBoot(setup.page), []);
    } finally {
      await setup.close();
    }
  });
});

describe("server line", () => {
  it("shows the status, 'Статус недоступен' on a refusal, and skips refreshes while the window is hidden", async () => {
    const { page, close } = await started({
      qv_server_status: [{ value: { online: true, players_online: 3, players_max: 50, ping_ms: 7 } },
        { value: { online: false } }, { error: "сбой" }],
    });
    try {
      assert.equal(await textOf(page, "server-state"), "3/50 игроков · 7 мс");
      await page.clock.runFor(15000);
      await until(page, () => document.getElementById("server-state").textContent === "Сервер недоступен");
      await page.clock.runFor(15000);
      await until(page, () => document.getElementById("server-state").textContent === "Статус недоступен");
      await page.evaluate(() => window.__mock.emit("qv-window-visibility", false));
      const before = (await calls(page, "qv_server_status")).length;
      await page.clock.runFor(45000);
      assert.equal((await calls(page, "qv_server_status")).length, before);
      await page.evaluate(() => window.__mock.emit("qv-game-exit", { success: true, message: "Игра завершена", code: 0 }));
      assert.equal((await calls(page, "qv_server_status")).length, before + 1, "an exit still refreshes once");
    } finally {
      await close();
    }
  });
});
