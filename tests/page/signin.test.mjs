// The sign-in form against the mock bridge: the delayed login check and its
// races, sign-in under the service's spelling of the login, registration with
// a character code, the field limits, failures, and the nickname screen.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { CONFIG, PROFILE, calls, screenOf, sharedBrowser, textOf, until } from "./harness/browser.mjs";

const open = sharedBrowser();
const CODE = `quor_${"A1b2_-".repeat(7)}x`;

async function started(options = {}) {
  const opened = await open({ clock: true, ...options });
  await until(opened.page, () => document.body.dataset.screen !== "updater"
    && window.__mock.calls("qv_pack_status").length > 0);
  return opened;
}

// What the form shows, in one read.
const form = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    passwords: !$("password-fields").hidden,
    confirmation: !$("confirmation-field").hidden,
    restore: !$("restore-choice").hidden,
    toggle: !$("restore-toggle").hidden,
    code: !$("restore-fields").hidden,
    submit: $("auth-submit").textContent,
    enabled: !$("auth-submit").disabled,
    busy: $("auth-form").getAttribute("aria-busy"),
    error: $("auth-error").textContent,
    title: $("auth-title").textContent,
  };
});

const lookups = async (page) => (await calls(page, "qv_lookup")).map((c) => c.args.login);

describe("login check", () => {
  it("waits 400 ms after the last keystroke, and only for a valid login", async () => {
    const { page, close } = await started({ replies: { qv_lookup: { value: { exists: false } } } });
    try {
      await page.click("#login");
      await page.keyboard.type("ab");
      await page.clock.runFor(1000);
      assert.deepEqual(await lookups(page), [], "two letters are no login");
      await page.keyboard.type("c");
      await page.clock.runFor(300);
      await page.keyboard.type("d");
      await page.clock.runFor(399);
      assert.deepEqual(await lookups(page), []);
      await page.clock.runFor(1);
      assert.deepEqual(await lookups(page), ["abcd"]);

      await page.fill("#login", "ab cd");
      await page.clock.runFor(1000);
      await page.fill("#login", "  spaced_out ");
      await page.clock.runFor(400);
      assert.deepEqual(await lookups(page), ["abcd", "spaced_out"], "a space inside never checks; around, it is cut");
    } finally {
      await close();
    }
  });

  it("shows only the latest login's result when replies come out of order, and signs in under the canonical login", async () => {
    const { page, close } = await started({
      replies: { qv_lookup: { defer: true }, qv_public_appearance: { value: { model: "slim" } }, qv_auth: { value: PROFILE } },
    });
    try {
      await page.fill("#login", "first_login");
      await page.clock.runFor(400);
      assert.deepEqual(await form(page), {
        passwords: false, confirmation: false, restore: false, toggle: true, code: false,
        submit: "Проверяем логин…", enabled: false, busy: "true", error: "", title: "Вход в Quorvale",
      });
      await page.fill("#login", " ember_fox ");
      assert.equal((await form(page)).submit, "Продолжить", "a keystroke returns the form to its first step");
      await page.clock.runFor(400);
      // The newer lookup answers first, the older one last.
      await page.evaluate(() => window.__mock.resolve("qv_lookup", { exists: true, canonicalLogin: "Ember_Fox" }, "last"));
      await until(page, () => document.getElementById("auth-submit").textContent === "Войти");
      await page.evaluate(() => window.__mock.resolve("qv_lookup", { exists: false }, 0));
      await page.clock.runFor(10);
      assert.deepEqual(await form(page), {
        passwords: true, confirmation: false, restore: false, toggle: true, code: false,
        submit: "Войти", enabled: false, busy: "false", error: "", title: "Вход в Quorvale",
      });
      assert.deepEqual((await calls(page, "qv_public_appearance")).map((c) => c.args), [{ login: "Ember_Fox" }]);

      await page.fill("#password", "secret");
      assert.equal((await form(page)).enabled, true);
      await page.press("#password", "Enter");
      await until(page, () => document.body.dataset.screen === "home");
      assert.deepEqual((await calls(page, "qv_auth")).map((c) => c.args),
        [{ login: "Ember_Fox", password: "secret", register: false }]);
      assert.equal(await page.inputValue("#password"), "", "the password leaves the form");
      assert.equal(await textOf(page, "account-name"), PROFILE.login);
    } finally {
      await close();
    }
  });

  it("a refused lookup offers a retry; a wrong password rechecks the login and keeps the password", async () => {
    const { page, close } = await started({
      replies: {
        qv_lookup: [{ error: "Сервис Quorvale недоступен." }, { value: { exists: true, canonicalLogin: "ember" } }],
        qv_public_appearance: { error: "нет" },
        qv_auth: { error: "Неверный логин или пароль <b>!</b>" },
      },
    });
    try {
      await page.fill("#login", "ember");
      await page.clock.runFor(400);
      await until(page, () => document.getElementById("auth-error").textContent !== "");
      assert.deepEqual(await form(page), {
        passwords: false, confirmation: false, restore: false, toggle: true, code: false,
        submit: "Повторить проверку", enabled: true, busy: "false", error: "Не удалось проверить логин.", title: "Вход в Quorvale",
      });
      await page.click("#auth-submit");
      await until(page, () => document.getElementById("auth-submit").textContent === "Войти");
      await page.fill("#password", "wrong-one");
      await page.click("#auth-submit");
      await until(page, () => document.getElementById("auth-error").textContent !== "");
      const seen = await form(page);
      assert.equal(seen.error, "Неверный логин или пароль <b>!</b>", "the service's text stays text");
      assert.equal(await page.evaluate(() => document.getElementById("auth-error").children.length), 0);
      assert.equal(seen.submit, "Войти");
      assert.equal(seen.enabled, true);
      assert.deepEqual(await lookups(page), ["ember", "ember", "ember"], "checked again after the refusal");
      assert.equal(await page.inputValue("#password"), "wrong-one");
      assert.equal(await screenOf(page), "auth");
    } finally {
      await close();
    }
  });

  it("disables every field while the sign-in request runs", async () => {
    const { page, close } = await started({
      replies: { qv_lookup: { value: { exists: false } }, qv_auth: { defer: true } },
    });
    try {
      await page.fill("#login", "newcomer");
      await page.clock.runFor(400);
      await until(page, () => !document.getElementById("password-fields").hidden);
      await page.fill("#password", "secret1");
      await page.fill("#confirmation", "secret1");
      await page.click("#auth-submit");
      const busy = await page.evaluate(() => ["login", "password", "confirmation", "invitation-code", "restore-toggle", "auth-submit"]
        .map((id) => document.getElementById(id).disabled));
      assert.deepEqual(busy, [true, true, true, true, true, true]);
      assert.equal((await form(page)).submit, "Создаём аккаунт…");
      assert.equal((await form(page)).busy, "true");
      await page.evaluate(() => document.getElementById("auth-form").requestSubmit());
      assert.equal((await calls(page, "qv_auth")).length, 1, "a second submit is refused");
      await page.evaluate(() => window.__mock.reject("qv_auth", "Логин занят"));
      await until(page, () => document.getElementById("auth-error").textContent === "Логин занят");
      const after = await page.evaluate(() => ["login", "password", "confirmation", "invitation-code", "restore-toggle"]
        .map((id) => document.getElementById(id).disabled));
      assert.deepEqual(after, [false, false, false, false, false]);
      assert.equal((await form(page)).busy, "false");
    } finally {
      await close();
    }
  });
});

describe("keyboard only", () => {
  const focused = (page) => page.evaluate(() => document.activeElement.id);

  // The key after the login: at once (the check has not run yet) or after the
  // check has shown the password field.
  for (const [key, wait] of [["Enter", 0], ["Tab", 0], ["Enter", 400], ["Tab", 400]]) {
    it(`signs in with login, ${key}${wait ? " after the check" : ""}, password, Enter`, async () => {
      const { page, close } = await started({
        replies: { qv_lookup: { value: { exists: true, canonicalLogin: "Ember_Fox" } }, qv_auth: { value: PROFILE } },
      });
      try {
        assert.equal(await focused(page), "login");
        await page.keyboard.type("ember_fox");
        await page.clock.runFor(wait);
        await page.keyboard.press(key);
        await until(page, () => document.activeElement.id === "password");
        await page.keyboard.type("secret");
        await page.keyboard.press("Enter");
        await until(page, () => document.body.dataset.screen === "home");
        assert.deepEqual((await calls(page, "qv_auth")).map((c) => c.args),
          [{ login: "Ember_Fox", password: "secret", register: false }]);
        assert.deepEqual(await lookups(page), ["ember_fox"], "one check, not a second one for the key");
      } finally {
        await close();
      }
    });
  }

  it("registers with Enter moving through password and confirmation; an invalid login stays put", async () => {
    const { page, close } = await started({
      replies: { qv_lookup: { value: { exists: false } }, qv_auth: { value: { ...PROFILE, needsNickname: true } } },
    });
    try {
      await page.keyboard.type("ab");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Tab");
      await page.clock.runFor(10);
      assert.notEqual(await focused(page), "login", "Tab leaves an invalid login as the browser does");
      assert.deepEqual(await lookups(page), []);
      await page.focus("#login");
      await page.keyboard.type("c_newcomer");
      await page.keyboard.press("Enter");
      await until(page, () => document.activeElement.id === "password");
      await page.keyboard.type("secret1");
      await page.keyboard.press("Enter");
      assert.equal(await focused(page), "confirmation");
      assert.deepEqual(await calls(page, "qv_auth"), [], "nothing is sent before the confirmation");
      await page.keyboard.type("secret1");
      await page.keyboard.press("Enter");
      await until(page, () => document.body.dataset.screen === "setup");
      assert.deepEqual((await calls(page, "qv_auth")).map((c) => c.args),
        [{ login: "abc_newcomer", password: "secret1", register: true }]);
    } finally {
      await close();
    }
  });
});

describe("registration", () => {
  it("with codes required: the code field opens by itself and the button waits for a confirmed code", async () => {
    const { page, close } = await started({
      replies: {
        qv_boot: { value: { ...CONFIG, invitationRequired: true } },
        qv_configuration: { value: { gameEnabled: true, invitationRequired: true } },
        qv_lookup: { value: { exists: false } },
        qv_invitation_preview: [{ value: { nickname: "Old_Hero" } }, { value: { nickname: "Second" } }],
        qv_auth: { value: { ...PROFILE, needsNickname: false } },
      },
    });
    try {
      await page.fill("#login", "newcomer");
      await page.clock.runFor(400);
      await until(page, () => !document.getElementById("password-fields").hidden);
      assert.deepEqual(await form(page), {
        passwords: true, confirmation: true, restore: true, toggle: false, code: true,
        submit: "Создать аккаунт", enabled: false, busy: "false", error: "", title: "Регистрация",
      });
      assert.equal(await page.getAttribute("#auth-form", "data-restore"), "true");
      await page.fill("#password", "secret1");
      await page.fill("#confirmation", "secret1");
      assert.equal((await form(page)).enabled, false, "no confirmed code yet");

      await page.fill("#invitation-code", CODE.slice(0, -1));
      await page.clock.runFor(1000);
      assert.equal((await calls(page, "qv_invitation_preview")).length, 0, "an incomplete code is never sent");
      await page.focus("#password");
      assert.equal((await form(page)).error, "Вставьте полный код персонажа.");

      await page.fill("#invitation-code", `  ${CODE} `);
      assert.equal((await form(page)).error, "", "typing clears the error");
      await page.clock.runFor(350);
      await until(page, () => document.getElementById("invitation-status").dataset.ready === "true");
      assert.equal(await textOf(page, "invitation-status"), "Персонаж: Old_Hero");
      assert.equal((await form(page)).enabled, true);

      await page.fill("#invitation-code", `${CODE.slice(0, -1)}y`);
      assert.equal((await form(page)).enabled, false, "an edited code needs a new confirmation");
      assert.equal(await textOf(page, "invitation-status"), "");
      await page.clock.runFor(350);
      await until(page, () => document.getElementById("invitation-status").dataset.ready === "true");
      await page.click("#auth-submit");
      await until(page, () => document.body.dataset.screen === "home");
      assert.deepEqual((await calls(page, "qv_invitation_preview")).map((c) => c.args.code), [CODE, `${CODE.slice(0, -1)}y`]);
      assert.deepEqual((await calls(page, "qv_auth"))[0].args,
        { login: "newcomer", password: "secret1", register: true, invitationCode: `${CODE.slice(0, -1)}y` });
    } finally {
      await close();
    }
  });

  it("without codes required the code area is optional and follows a refresh that starts requiring it", async () => {
    const { page, close } = await started({
      replies: {
        qv_lookup: { value: { exists: false } },
        qv_configuration: [{ value: { gameEnabled: true, invitationRequired: false } }, { value: { gameEnabled: true, invitationRequired: true } }],
        qv_auth: { value: PROFILE },
      },
    });
    try {
      await page.fill("#login", "newcomer");
      await page.clock.runFor(400);
      await until(page, () => !document.getElementById("password-fields").hidden);
      assert.deepEqual(await form(page), {
        passwords: true, confirmation: true, restore: true, toggle: true, code: false,
        submit: "Создать аккаунт", enabled: false, busy: "false", error: "", title: "Регистрация",
      });
      await page.click("#restore-toggle");
      assert.equal(await page.evaluate(() => document.activeElement.id), "invitation-code");
      assert.equal(await page.getAttribute("#restore-toggle", "aria-expanded"), "true");
      assert.equal(await textOf(page, "restore-toggle"), "Отменить привязку");
      await page.click("#restore-toggle");
      assert.equal((await form(page)).code, false);

      await page.clock.runFor(15000);
      await until(page, () => document.getElementById("restore-toggle").hidden);
      assert.equal((await form(page)).code, true, "required codes open the field");
      await page.fill("#password", "secret1");
      await page.fill("#confirmation", "secret1");
      assert.equal((await form(page)).enabled, false);
    } finally {
      await close();
    }
  });

  it("password rules: bytes, length, confirmation, and the delayed hint", async () => {
    const { page, close } = await started({ replies: { qv_lookup: { value: { exists: false } } } });
    try {
      const limits = await page.evaluate(() => Object.fromEntries(["login", "invitation-code", "password", "confirmation", "initial-nickname"]
        .map((id) => [id, document.getElementById(id).maxLength])));
      assert.deepEqual(limits, { login: 32, "invitation-code": 64, password: 256, confirmation: 256, "initial-nickname": 16 });
      await page.fill("#login", "newcomer");
      await page.clock.runFor(400);
      await until(page, () => !document.getElementById("password-fields").hidden);
      const rows = [
        ["пароль", "пароль", true],
        ["ж".repeat(128), "ж".repeat(128), true],
        ["ж".repeat(129), "ж".repeat(129), false],
        ["secret1", "secret2", false],
        ["12345", "12345", false],
      ];
      for (const [password, confirmation, enabled] of rows) {
        await page.fill("#password", password);
        await page.fill("#confirmation", confirmation);
        assert.equal((await form(page)).enabled, enabled, `${password.length} characters`);
      }
      assert.equal(await page.evaluate(() => document.getElementById("auth-password-help").hidden), true);
      await page.clock.runFor(11999);
      assert.equal(await page.evaluate(() => document.getElementById("auth-password-help").hidden), true);
      await page.clock.runFor(1);
      assert.equal(await page.evaluate(() => document.getElementById("auth-password-help").hidden), false);
      await page.fill("#confirmation", "123456");
      await page.fill("#password", "123456");
      await page.clock.runFor(12000);
      assert.equal(await page.evaluate(() => document.getElementById("auth-password-help").hidden), true);
    } finally {
      await close();
    }
  });
});

describe("nickname screen", () => {
  it("accepts only a nickname of the rule, locks while sending, keeps the nickname on failure", async () => {
    const { page, close } = await started({
      replies: {
        qv_boot: { value: { ...CONFIG, profile: { ...PROFILE, needsNickname: true } } },
        qv_initial_nickname: { defer: true },
      },
    });
    try {
      assert.equal(await screenOf(page), "setup");
      assert.equal(await textOf(page, "setup-login"), PROFILE.login);
      for (const [value, enabled] of [["ab", false], ["old-hero", false], [" Old_Hero", false], ["Old_Hero", true]]) {
        await page.fill("#initial-nickname", value);
        assert.equal(await page.isEnabled("#nickname-setup-submit"), enabled, value);
      }
      await page.press("#initial-nickname", "Enter");
      const locked = await page.evaluate(() => ["initial-nickname", "nickname-setup-submit", "setup-logout"]
        .map((id) => document.getElementById(id).disabled));
      assert.deepEqual(locked, [true, true, true]);
      await page.evaluate(() => window.__mock.reject("qv_initial_nickname", "Ник занят"));
      await until(page, () => document.getElementById("nickname-setup-error").textContent !== "");
      assert.equal(await textOf(page, "nickname-setup-error"), "Ник занят");
      assert.equal(await page.inputValue("#initial-nickname"), "Old_Hero");
      assert.equal(await page.isEnabled("#nickname-setup-submit"), true);

      await page.click("#nickname-setup-submit");
      await page.evaluate((p) => window.__mock.resolve("qv_initial_nickname", p), { ...PROFILE, nickname: "Old_Hero" });
      await until(page, () => document.body.dataset.screen === "home");
      assert.deepEqual((await calls(page, "qv_initial_nickname")).map((c) => c.args), [{ nickname: "Old_Hero" }, { nickname: "Old_Hero" }]);
    } finally {
      await close();
    }
  });

  it("drops a nickname reply that arrives after sign-out", async () => {
    const { page, close } = await started({
      replies: {
        qv_boot: { value: { ...CONFIG, profile: { ...PROFILE, needsNickname: true } } },
        qv_initial_nickname: { defer: true },
      },
    });
    try {
      await page.fill("#initial-nickname", "Old_Hero");
      await page.click("#nickname-setup-submit");
      // The sign-out button is locked meanwhile; a reset from elsewhere (a password change) still can happen.
      await page.evaluate(() => document.getElementById("logout").click());
      await until(page, () => document.body.dataset.screen === "auth");
      await page.evaluate(() => window.__mock.reject("qv_initial_nickname", "Войдите в аккаунт"));
      await page.clock.runFor(10);
      assert.equal(await screenOf(page), "auth");
      assert.equal(await textOf(page, "nickname-setup-error"), "");
    } finally {
      await close();
    }
  });
});
