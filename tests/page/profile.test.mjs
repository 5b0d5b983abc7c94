// The profile screen against the mock bridge: statistics, cooldowns, the
// nickname editor, the password dialog, textures and the model, and the
// guards that keep late or overtaken replies harmless.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { CONFIG, PROFILE, calls, isHidden, screenOf, settle, sharedBrowser, textOf, until } from "./harness/browser.mjs";
import { dataUrl, testCape, testSkin } from "./harness/png.mjs";

const open = sharedBrowser();
const START = Date.parse("2025-01-15T12:00:00Z") + 1000; // the harness's paused clock
const SKIN = dataUrl(testSkin());
const CAPE = dataUrl(testCape());
const OWN_LOOK = { model: "classic", skinData: SKIN, capeData: CAPE };
const WITH_SKIN = { ...PROFILE, skinUrl: "https://textures.quorvale.test/skin.png" };

// Signs in through start-up and opens the profile from the home screen.
async function onProfile(options = {}) {
  const profile = options.profile ?? PROFILE;
  const opened = await open({
    ...options,
    replies: { qv_boot: { value: { ...CONFIG, profile } }, qv_profile: { value: profile }, ...options.replies },
  });
  const { page } = opened;
  await until(page, () => window.__mock.calls("qv_pack_status").length > 0 || window.__mock.held().length > 0);
  await page.evaluate(() => document.getElementById("profile-open").click());
  await until(page, () => document.body.dataset.screen === "profile");
  await settle(page);
  return opened;
}

const press = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);
const profileCalls = async (page) => (await calls(page, "qv_profile")).length;

describe("statistics", () => {
  const rows = [
    { milliseconds: 0, hours: 0, minutes: 0 },
    { milliseconds: -60000, hours: 0, minutes: 0 },
    { milliseconds: 90000.5, hours: 0, minutes: 0 },
    { milliseconds: 2 ** 53, hours: 0, minutes: 0 },
    { milliseconds: "3600000", hours: 0, minutes: 0 },
    { milliseconds: 59999, hours: 0, minutes: 0 },
    { milliseconds: 3599999, hours: 0, minutes: 59 },
    { milliseconds: 3600000, hours: 1, minutes: 0 },
    { milliseconds: 43500000, hours: 12, minutes: 5 },
    { milliseconds: 360000000 * 10 + 61000, hours: 1000, minutes: 1 },
  ];
  const playtime = rows.map((row, i) => ({ serverId: `s${i}`, serverName: `Сервер <b>${i}</b>`, milliseconds: row.milliseconds }));

  it("one card per play time entry, in order, with hours and minutes", async () => {
    const { page, errors, close } = await onProfile({
      profile: { ...PROFILE, playtime, registeredAt: Date.parse("2024-03-05T12:00:00Z") },
    });
    try {
      const cards = await page.evaluate(() => [...document.querySelectorAll("#profile-playtime .playtime-card")].map((card) => ({
        server: card.querySelector(".playtime-server").textContent,
        title: card.querySelector(".playtime-server").title,
        caption: card.querySelector(".playtime-caption").getAttribute("aria-hidden"),
        label: card.querySelector(".playtime-values").getAttribute("aria-label"),
        cells: [...card.querySelectorAll(".playtime-cell")].map((c) => `${c.querySelector("b").textContent}${c.querySelector("small").textContent}`),
      })));
      assert.deepEqual(cards, rows.map((row, i) => ({
        server: `Сервер <b>${i}</b>`,
        title: `Сервер <b>${i}</b>`,
        caption: "true",
        label: `${row.hours} ч ${row.minutes} мин`,
        cells: [`${row.hours}ч`, `${row.minutes}м`],
      })));
      assert.equal(await page.evaluate(() => document.querySelector("#profile-playtime").parentElement.hidden), false);
      assert.equal(await textOf(page, "profile-registered"), "Регистрация: 05.03.2024");
      assert.equal(await isHidden(page, "profile-registered"), false);
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  for (const registeredAt of [null, 0, -5, 1.5]) {
    it(`registeredAt ${registeredAt} and no play time: both hidden`, async () => {
      const { page, close } = await onProfile({ profile: { ...PROFILE, registeredAt, playtime: [] } });
      try {
        assert.equal(await isHidden(page, "profile-registered"), true);
        assert.equal(await page.evaluate(() => document.querySelector("#profile-playtime").parentElement.hidden), true);
        assert.equal(await page.evaluate(() => document.getElementById("profile-playtime").children.length), 0);
      } finally {
        await close();
      }
    });
  }

  it("polls every 15 s while in view; the same numbers leave the cards untouched", async () => {
    const first = { ...PROFILE, playtime: [{ serverId: "a", serverName: "Quorvale", milliseconds: 600000 }] };
    const { page, close } = await onProfile({ clock: true, profile: first });
    try {
      assert.equal(await profileCalls(page), 1);
      await page.evaluate(() => { document.querySelector(".playtime-card").dataset.mark = "kept"; });
      await page.clock.runFor(14900);
      assert.equal(await profileCalls(page), 1);
      await page.clock.runFor(100);
      await settle(page);
      assert.equal(await profileCalls(page), 2);
      assert.equal(await page.evaluate(() => document.querySelector(".playtime-card").dataset.mark), "kept");
      // Only the statistics are taken from a poll.
      await page.evaluate((p) => window.__mock.setReply("qv_profile", { value: p }), {
        ...first, nickname: "Other_Name", playtime: [{ serverId: "a", serverName: "Quorvale", milliseconds: 4200000 }],
      });
      await page.clock.runFor(15000);
      await settle(page);
      assert.equal(await profileCalls(page), 3);
      assert.equal(await page.evaluate(() => document.querySelector(".playtime-card").dataset.mark), undefined);
      assert.equal(await page.evaluate(() => document.querySelector(".playtime-values").getAttribute("aria-label")), "1 ч 10 мин");
      assert.equal(await textOf(page, "profile-name"), "Ember_Fox");
      // An outage keeps the numbers; the poll goes on.
      await page.evaluate(() => window.__mock.setReply("qv_profile", { error: "Сервис Quorvale недоступен. Проверьте подключение и повторите." }));
      await page.clock.runFor(15000);
      await settle(page);
      assert.equal(await profileCalls(page), 4);
      assert.equal(await page.evaluate(() => document.querySelector(".playtime-values").getAttribute("aria-label")), "1 ч 10 мин");
      await page.clock.runFor(15000);
      await settle(page);
      assert.equal(await profileCalls(page), 5);
    } finally {
      await close();
    }
  });

  it("pauses while the window or the document is hidden and refreshes at once on return", async () => {
    const { page, close } = await onProfile({ clock: true });
    try {
      await page.evaluate(() => window.__mock.emit("qv-window-visibility", false));
      await page.clock.runFor(60000);
      await settle(page);
      assert.equal(await profileCalls(page), 1, "no request while minimised");
      await page.evaluate(() => window.__mock.emit("qv-window-visibility", true));
      await settle(page);
      assert.equal(await profileCalls(page), 2, "one request as soon as the window is back");

      await page.evaluate(() => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await page.clock.runFor(60000);
      await settle(page);
      assert.equal(await profileCalls(page), 2, "no request while the document is hidden");
      await page.evaluate(() => {
        delete document.hidden;
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await settle(page);
      assert.equal(await profileCalls(page), 3);
      await page.clock.runFor(15000);
      await settle(page);
      assert.equal(await profileCalls(page), 4, "and every 15 s after it");
    } finally {
      await close();
    }
  });

  it("a refresh wanted while one is in flight runs right after it, never two at once", async () => {
    const { page, close } = await onProfile({ clock: true });
    try {
      await page.evaluate(() => window.__mock.setReply("qv_profile", { defer: true }));
      await page.clock.runFor(15000);
      await settle(page);
      assert.equal(await profileCalls(page), 2);
      await page.evaluate(() => {
        window.__mock.emit("qv-window-visibility", false);
        window.__mock.emit("qv-window-visibility", true);
      });
      await settle(page);
      assert.equal(await profileCalls(page), 2, "still one in flight");
      await page.evaluate((p) => { window.__mock.setReply("qv_profile", { value: p }); window.__mock.resolve("qv_profile", p); }, PROFILE);
      await settle(page, 6);
      assert.equal(await profileCalls(page), 3);
    } finally {
      await close();
    }
  });
});

describe("cooldowns", () => {
  it("show the next allowed moment, disable the buttons, and follow the clock", async () => {
    const nicknameAt = START + 3 * 60 * 1000;
    const passwordAt = START + 90 * 1000;
    const { page, close } = await onProfile({
      clock: true,
      profile: { ...PROFILE, nicknameChangeAvailableAt: nicknameAt, passwordChangeAvailableAt: passwordAt },
    });
    try {
      const moment = (at) => `Следующая смена: ${new Date(at).toLocaleString("ru-RU")}.`;
      assert.match(moment(nicknameAt), /^Следующая смена: \d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d\.$/);
      const lines = () => page.evaluate(() => ({
        nickname: document.getElementById("nickname-cooldown").textContent,
        password: document.getElementById("password-cooldown").textContent,
        pencil: document.getElementById("nickname-dialog-open").disabled,
        change: document.getElementById("password-dialog-open").disabled,
      }));
      assert.deepEqual(await lines(), { nickname: moment(nicknameAt), password: moment(passwordAt), pencil: true, change: true });
      await press(page, "nickname-dialog-open");
      assert.equal(await isHidden(page, "nickname-inline"), true, "the pencil does nothing during its cooldown");
      await page.clock.runFor(90 * 1000);
      assert.deepEqual(await lines(), {
        nickname: moment(nicknameAt), password: "Смена пароля завершит сессию · раз в 30 минут", pencil: true, change: false,
      });
      await page.clock.runFor(90 * 1000);
      assert.deepEqual(await lines(), {
        nickname: "", password: "Смена пароля завершит сессию · раз в 30 минут", pencil: false, change: false,
      });
      await press(page, "nickname-dialog-open");
      assert.equal(await textOf(page, "nickname-cooldown"), "После смены следующая будет доступна через 72 часа.");
      await press(page, "nickname-inline-cancel");
      assert.equal(await textOf(page, "nickname-cooldown"), "");
    } finally {
      await close();
    }
  });
});

describe("nickname editor", () => {
  it("saves only a valid nickname that differs in more than letter case", async () => {
    const { page, close } = await onProfile({
      replies: {
        qv_nickname: [
          { error: "Ник уже занят." },
          { value: { ...PROFILE, nickname: "New_Fox", nicknameChangeAvailableAt: Date.now() + 72 * 3600 * 1000 } },
        ],
      },
    });
    try {
      await press(page, "nickname-dialog-open");
      const state = () => page.evaluate(() => ({
        name: document.getElementById("profile-name").hidden,
        field: document.getElementById("nickname-inline").value,
        focused: document.activeElement?.id,
        save: document.getElementById("nickname-inline-save").disabled,
      }));
      assert.deepEqual(await state(), { name: true, field: "Ember_Fox", focused: "nickname-inline", save: true });
      for (const [value, disabled] of [["ember_fox", true], ["EMBER_FOX", true], ["ab", true], ["Ember Fox", true],
        ["abc-def", true], ["Новый_ник", true], [" New_Fox", true], ["New_Fox", false], ["abc", false], ["a".repeat(16), false]]) {
        await page.fill("#nickname-inline", value);
        assert.equal(await page.evaluate(() => document.getElementById("nickname-inline-save").disabled), disabled, value);
      }
      await page.fill("#nickname-inline", "New_Fox");
      await page.press("#nickname-inline", "Enter");
      await until(page, () => document.getElementById("profile-notice").textContent === "Ник уже занят.");
      assert.equal(await textOf(page, "toast"), "Ник уже занят.");
      assert.deepEqual(await state(), { name: true, field: "New_Fox", focused: "nickname-inline", save: false });
      await press(page, "nickname-inline-save");
      await until(page, () => document.getElementById("profile-notice").textContent.startsWith("Ник изменён"));
      assert.deepEqual((await calls(page, "qv_nickname")).map((c) => c.args), [{ nickname: "New_Fox" }, { nickname: "New_Fox" }]);
      assert.equal(await textOf(page, "profile-notice"), "Ник изменён. Следующая смена доступна через 72 часа.");
      assert.equal(await textOf(page, "profile-name"), "New_Fox");
      assert.equal(await isHidden(page, "nickname-inline"), true);
      assert.equal(await page.evaluate(() => document.getElementById("nickname-dialog-open").disabled), true);
    } finally {
      await close();
    }
  });
});

describe("password change", () => {
  it("is sent only when ready, shows a refusal in the dialog and ends on the sign-in screen", async () => {
    const { page, close } = await onProfile({
      replies: { qv_password: [{ error: "Неверный текущий пароль." }, { value: null }] },
    });
    try {
      await press(page, "password-dialog-open");
      assert.equal(await page.evaluate(() => document.getElementById("password-dialog").open), true);
      const fill = async (current, next, repeat) => {
        await page.fill("#current-password", current);
        await page.fill("#new-password", next);
        await page.fill("#new-password-confirm", repeat);
        return page.evaluate(() => document.getElementById("password-save").disabled);
      };
      for (const [current, next, repeat, disabled] of [
        ["", "secret1", "secret1", true],
        ["old-one", "12345", "12345", true],
        ["old-one", "secret1", "secret2", true],
        ["same-pw", "same-pw", "same-pw", true],
        ["old-one", "secret1", "secret1", false],
      ]) {
        assert.equal(await fill(current, next, repeat), disabled, `${current}/${next}/${repeat}`);
      }
      await page.press("#new-password-confirm", "Enter");
      await until(page, () => document.getElementById("password-error").textContent !== "");
      assert.equal(await textOf(page, "password-error"), "Неверный текущий пароль.");
      assert.equal(await page.evaluate(() => document.getElementById("password-dialog").open), true);
      assert.equal(await page.inputValue("#new-password"), "secret1");
      assert.equal(await page.evaluate(() => document.getElementById("password-save").disabled), false);

      await press(page, "password-save");
      await until(page, () => document.body.dataset.screen === "auth");
      assert.deepEqual((await calls(page, "qv_password")).map((c) => c.args),
        [{ currentPassword: "old-one", newPassword: "secret1" }, { currentPassword: "old-one", newPassword: "secret1" }]);
      assert.equal(await page.evaluate(() => document.getElementById("password-dialog").open), false);
      assert.equal(await textOf(page, "toast"), "Пароль изменён. Войдите снова.");
      await until(page, () => document.getElementById("current-password").value === "");
    } finally {
      await close();
    }
  });

  it("closing the dialog in any way clears it", async () => {
    const { page, close } = await onProfile();
    try {
      for (const how of ["cancel", "escape"]) {
        await press(page, "password-dialog-open");
        await page.fill("#current-password", "typed");
        if (how === "cancel") await press(page, "password-cancel");
        else await page.keyboard.press("Escape");
        await until(page, () => !document.getElementById("password-dialog").open);
        // The dialog's close event clears it, a task after the dialog shut.
        await until(page, () => document.getElementById("current-password").value === "");
      }
    } finally {
      await close();
    }
  });
});

describe("textures", () => {
  const file = (size) => ({ name: "skin.png", mimeType: "image/png", buffer: Buffer.alloc(size, 7) });

  it("a file of 131072 bytes is sent as Base64; one byte more is refused before any request", async () => {
    const { page, close } = await onProfile({
      profile: WITH_SKIN,
      replies: { qv_texture: { value: WITH_SKIN }, qv_appearance: { value: OWN_LOOK } },
    });
    try {
      await page.setInputFiles("#skin-file", file(131072));
      await until(page, () => document.getElementById("profile-notice").textContent === "Новый скин применён.");
      const [sent] = await calls(page, "qv_texture");
      assert.deepEqual({ ...sent.args, data: sent.args.data.length },
        { kind: "skin", data: 174764, model: "classic", reset: false });
      assert.equal(sent.args.data, Buffer.alloc(131072, 7).toString("base64"));
      assert.equal(await page.inputValue("#skin-file"), "", "the input is emptied for the next choice");

      await page.setInputFiles("#cape-file", { ...file(131073), name: "cape.png" });
      await until(page, () => document.getElementById("profile-notice").textContent === "PNG должен быть не больше 128 КБ.");
      assert.equal(await textOf(page, "toast"), "PNG должен быть не больше 128 КБ.");
      assert.equal((await calls(page, "qv_texture")).length, 1);
      assert.equal(await page.evaluate(() => document.getElementById("cape-upload").disabled), false);
    } finally {
      await close();
    }
  });

  it("resets send no data and the notice names what was reset; the buttons follow the profile", async () => {
    const bare = { ...PROFILE, skinUrl: null, capeUrl: null };
    const { page, close } = await onProfile({
      profile: { ...WITH_SKIN, capeUrl: "https://textures.quorvale.test/cape.png" },
      replies: { qv_texture: { value: bare }, qv_appearance: [{ value: OWN_LOOK }, { value: OWN_LOOK }, { value: { model: "slim", defaultSkin: "alex" } }] },
    });
    try {
      await until(page, () => document.getElementById("skin-size").textContent === "Свой скин · PNG");
      assert.equal(await page.evaluate(() => document.getElementById("cape-texture").hidden), false);
      await press(page, "cape-reset");
      await until(page, () => document.getElementById("profile-notice").textContent === "Плащ сброшен.");
      assert.deepEqual((await calls(page, "qv_texture"))[0].args, { kind: "cape", data: null, model: "classic", reset: true });
      const view = await page.evaluate(() => ({
        size: document.getElementById("skin-size").textContent,
        skin: document.getElementById("skin-texture").getAttribute("src"),
        cape: document.getElementById("cape-texture").hasAttribute("src"),
        capeHidden: document.getElementById("cape-texture").hidden,
        empty: document.getElementById("cape-empty").hidden,
        model: document.getElementById("skin-model").value,
        modelText: document.querySelector("#skin-model span").textContent,
        disabled: ["skin-upload", "skin-reset", "cape-upload", "cape-reset", "skin-model", "password-dialog-open"]
          .filter((id) => document.getElementById(id).disabled),
      }));
      assert.deepEqual(view, {
        size: "Стандартный скин · Алекс", skin: "assets/brand/default-skin.png", cape: false, capeHidden: true,
        empty: false, model: "slim", modelText: "Тонкая", disabled: ["skin-reset", "cape-reset", "skin-model"],
      });
    } finally {
      await close();
    }
  });

  it("one change at a time; sign-out waits for it; a playing game refuses it", async () => {
    const { page, close } = await onProfile({
      profile: WITH_SKIN,
      replies: { qv_texture: { defer: true }, qv_appearance: { value: OWN_LOOK } },
    });
    try {
      await page.setInputFiles("#skin-file", file(64));
      await until(page, () => window.__mock.held().includes("qv_texture"));
      const disabled = await page.evaluate(() => ["skin-upload", "skin-reset", "cape-upload", "cape-reset", "skin-model", "password-dialog-open"]
        .map((id) => document.getElementById(id).disabled));
      assert.deepEqual(disabled, [true, true, true, true, true, true]);
      await page.evaluate(() => document.getElementById("cape-reset").dispatchEvent(new MouseEvent("click")));
      await page.evaluate(() => document.querySelector("#profile [data-home]").click());
      await until(page, () => document.body.dataset.screen === "home");
      await press(page, "logout");
      assert.equal(await textOf(page, "toast"), "Дождитесь сохранения внешности.");
      assert.equal((await calls(page, "qv_logout")).length, 0);
      assert.equal((await calls(page, "qv_texture")).length, 1);
      await page.evaluate((p) => window.__mock.resolve("qv_texture", p), WITH_SKIN);
      await until(page, () => document.getElementById("profile-notice").textContent === "Новый скин применён.");
      await press(page, "logout");
      await until(page, () => document.body.dataset.screen === "auth");
      assert.equal(await textOf(page, "skin-size"), "Не загружен");
    } finally {
      await close();
    }
  });

  it("a profile reply that arrives after sign-out changes nothing", async () => {
    const opened = await open({
      replies: { qv_boot: { value: { ...CONFIG, profile: PROFILE } }, qv_profile: { defer: true } },
    });
    const { page, close } = opened;
    try {
      await until(page, () => window.__mock.calls("qv_pack_status").length > 0);
      await press(page, "profile-open");
      await until(page, () => window.__mock.held().includes("qv_profile"));
      await press(page, "logout");
      await until(page, () => document.body.dataset.screen === "auth");
      await page.evaluate((p) => window.__mock.resolve("qv_profile", p), PROFILE);
      await settle(page, 6);
      assert.equal(await screenOf(page), "auth");
      assert.equal(await textOf(page, "profile-name"), "");
      assert.equal((await calls(page, "qv_appearance")).length, 1, "only the start-up's");
    } finally {
      await close();
    }
  });
});

describe("skin model", () => {
  it("sends a changed model only, and returns to the profile's model on refusal", async () => {
    const slim = { ...WITH_SKIN, model: "slim" };
    const { page, close } = await onProfile({
      profile: WITH_SKIN,
      replies: {
        qv_model: [{ value: slim }, { error: "Завершите игру перед изменением внешности." }],
        qv_appearance: [{ value: OWN_LOOK }, { value: OWN_LOOK }, { value: { ...OWN_LOOK, model: "slim" } }],
      },
    });
    const choose = async (model) => {
      await press(page, "skin-model");
      assert.equal(await isHidden(page, "model-menu"), false);
      await page.click(`#model-menu [data-model="${model}"]`);
    };
    const shown = () => page.evaluate(() => ({
      value: document.getElementById("skin-model").value,
      text: document.querySelector("#skin-model span").textContent,
      selected: [...document.querySelectorAll("#model-menu [role=option]")].filter((o) => o.getAttribute("aria-selected") === "true").map((o) => o.dataset.model),
      open: !document.getElementById("model-menu").hidden,
    }));
    try {
      await until(page, () => document.getElementById("skin-size").textContent === "Свой скин · PNG");
      await choose("classic");
      await settle(page);
      assert.equal((await calls(page, "qv_model")).length, 0, "the model already shown is not sent");
      await choose("slim");
      await until(page, () => document.getElementById("profile-notice").textContent === "Модель скина изменена.");
      assert.deepEqual((await calls(page, "qv_model")).map((c) => c.args), [{ model: "slim" }]);
      assert.deepEqual(await shown(), { value: "slim", text: "Тонкая", selected: ["slim"], open: false });
      await choose("classic");
      await until(page, () => document.getElementById("toast").textContent === "Завершите игру перед изменением внешности.");
      assert.deepEqual(await shown(), { value: "slim", text: "Тонкая", selected: ["slim"], open: false });
      assert.equal(await textOf(page, "profile-notice"), "Модель скина изменена.", "a refusal leaves the notice");
    } finally {
      await close();
    }
  });
});

describe("appearance loads", () => {
  for (const order of ["newer first", "older first"]) {
    it(`answered out of order (${order}): only the newest commits`, async () => {
      const older = { model: "slim", skinData: dataUrl(testSkin([200, 40, 40])), defaultSkin: null };
      const newer = { model: "classic", defaultSkin: "alex" };
      const opened = await open({
        replies: { qv_boot: { value: { ...CONFIG, profile: PROFILE } }, qv_appearance: { defer: true } },
      });
      const { page, close } = opened;
      try {
        await until(page, () => window.__mock.held().includes("qv_appearance"));
        await press(page, "profile-open");
        await until(page, () => window.__mock.held().filter((n) => n === "qv_appearance").length === 2);
        const answers = order === "newer first" ? [["last", newer], [0, older]] : [[0, older], ["last", newer]];
        for (const [which, look] of answers) {
          await page.evaluate(([w, l]) => window.__mock.resolve("qv_appearance", l, w), [which, look]);
          await settle(page, 6);
        }
        await until(page, () => document.getElementById("skin-size").textContent !== "Не загружен");
        await settle(page, 6);
        assert.equal(await textOf(page, "skin-size"), "Стандартный скин · Алекс");
        assert.equal(await page.evaluate(() => document.getElementById("skin-texture").getAttribute("src")), "assets/brand/default-skin.png");
        assert.equal(await page.evaluate(() => document.getElementById("skin-model").value), "classic");
      } finally {
        await close();
      }
    });
  }
});
