// The DOM-free modules of the sign-in form and the home screen: the requests
// they build, their refusals, and which replies a newer run makes stale.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { authorize, resolveLogin } from "../../ui/js/auth-flow.mjs";
import { authReady } from "../../ui/js/auth-readiness.mjs";
import { createLoginCheck } from "../../ui/js/auto-auth.mjs";
import { createInvitationCheck, validInvitationCode } from "../../ui/js/invitation-check.mjs";
import { createPasswordHint } from "../../ui/js/password-hint.mjs";
import { passwordChangeReady } from "../../ui/js/password-readiness.mjs";
import { nicknamePreview } from "../../ui/js/nickname-preview.mjs";
import { packControls } from "../../ui/js/pack-controls.mjs";
import { createLaunchLifecycle } from "../../ui/js/game-lifecycle.mjs";

const CODE = `quor_${"A1b2_-".repeat(7)}x`;

// An invoke whose replies the test hands out one by one, in any order.
function heldInvoke() {
  const calls = [];
  const invoke = (name, args) => new Promise((resolve, reject) => calls.push({ name, args, resolve, reject }));
  return { calls, invoke };
}
const flush = () => new Promise((r) => setImmediate(r));

describe("authorize", () => {
  const base = { step: "register", login: "Ember", password: "secret1", confirmation: "secret1" };
  const refusals = [
    ["no checked login", { ...base, step: "identify" }, "Сначала проверьте логин."],
    ["short registration password", { ...base, password: "12345", confirmation: "x" }, "Пароль должен содержать минимум 6 символов."],
    ["confirmation differs", { ...base, confirmation: "secret2" }, "Пароли не совпадают."],
    ["empty sign-in password", { ...base, step: "login", password: "" }, "Введите пароль."],
    ["code at sign-in", { ...base, step: "login", invitationCode: CODE }, "Проверьте код персонажа."],
    ["code one short", { ...base, invitationCode: CODE.slice(0, -1) }, "Проверьте код персонажа."],
    ["code not a text", { ...base, invitationCode: 7 }, "Проверьте код персонажа."],
  ];
  for (const [what, request, text] of refusals) {
    it(`refuses: ${what}`, async () => {
      let sent = false;
      await assert.rejects(authorize(request, async () => { sent = true; }), { message: text });
      assert.equal(sent, false);
    });
  }

  it("sends the register flag, and the code trimmed only when one is given", async () => {
    const sent = [];
    const invoke = async (name, args) => { sent.push([name, args]); return { login: args.login }; };
    await authorize({ ...base, step: "login", confirmation: "other" }, invoke);
    await authorize({ ...base, invitationCode: `  ${CODE}\n` }, invoke);
    await authorize({ ...base, invitationCode: null }, invoke);
    assert.deepEqual(sent, [
      ["qv_auth", { login: "Ember", password: "secret1", register: false }],
      ["qv_auth", { login: "Ember", password: "secret1", register: true, invitationCode: CODE }],
      ["qv_auth", { login: "Ember", password: "secret1", register: true }],
    ]);
  });
});

describe("resolveLogin", () => {
  const rows = [
    [{ exists: true, canonicalLogin: "Ember_Fox" }, { step: "login", login: "Ember_Fox" }],
    [{ exists: false }, { step: "register", login: "ember_fox" }],
    [{ exists: true }, "Сервис вернул некорректный ответ."],
    [{ exists: "false" }, "Сервис вернул некорректный ответ."],
    [null, "Сервис вернул некорректный ответ."],
  ];
  for (const [reply, expected] of rows) {
    it(`${JSON.stringify(reply)}`, async () => {
      const sent = [];
      const outcome = resolveLogin("  ember_fox ", async (name, args) => { sent.push([name, args]); return reply; });
      if (typeof expected === "string") await assert.rejects(outcome, { message: expected });
      else assert.deepEqual(await outcome, expected);
      assert.deepEqual(sent, [["qv_lookup", { login: "ember_fox" }]]);
    });
  }

  it("refuses a malformed login without asking", async () => {
    for (const value of ["ab", "em ber", "логин", "a".repeat(33)]) {
      await assert.rejects(resolveLogin(value, () => assert.fail("asked")),
        { message: "Логин: 3–32 латинские буквы, цифры или подчёркивания." });
    }
  });
});

describe("authReady: length in UTF-16 units, size in UTF-8 bytes", () => {
  const rows = [
    ["login", "", "", false],
    ["login", "x", "", true],
    ["identify", "secret1", "secret1", false],
    ["register", "12345", "12345", false],
    ["register", "пароль", "пароль", true], // 6 letters, 12 bytes
    ["register", "😀😀😀", "😀😀😀", true], // 6 units, 12 bytes
    ["register", "ж".repeat(128), "ж".repeat(128), true], // 256 bytes
    ["register", "ж".repeat(129), "ж".repeat(129), false], // 258 bytes
    ["register", "a".repeat(256), "a".repeat(256), true],
    ["register", "secret1", "secret2", false],
    ["register", "secret1", undefined, false],
  ];
  for (const [step, password, confirmation, ready] of rows) {
    it(`${step} ${password.length} units: ${ready}`, () => assert.equal(authReady(step, password, confirmation), ready));
  }
});

describe("login check", () => {
  it("reports only the latest of two overlapping runs, whatever order the replies take", async () => {
    const { calls, invoke } = heldInvoke();
    const reports = [];
    const check = createLoginCheck(invoke, (r) => reports.push(r));
    check.run("first_one");
    check.run(" second ");
    assert.deepEqual(reports.map((r) => [r.status, r.login]), [["checking", "first_one"], ["checking", "second"]]);
    calls[1].resolve({ exists: false });
    await flush();
    calls[0].resolve({ exists: true, canonicalLogin: "First_One" });
    await flush();
    assert.deepEqual(reports.slice(2), [{ status: "ready", step: "register", login: "second", appearance: null, error: "" }]);
    assert.equal(calls.length, 2, "the stale sign-in step fetches no public look");
  });

  it("adds the public look to the ready report unless a cancel came first", async () => {
    const { calls, invoke } = heldInvoke();
    const reports = [];
    const check = createLoginCheck(invoke, (r) => reports.push(r));
    check.run("ember");
    calls[0].resolve({ exists: true, canonicalLogin: "Ember" });
    await flush();
    assert.deepEqual(calls[1].name, "qv_public_appearance");
    assert.deepEqual(calls[1].args, { login: "Ember" });
    calls[1].resolve({ model: "slim" });
    await flush();
    assert.deepEqual(reports.at(-1), { status: "ready", step: "login", login: "Ember", appearance: { model: "slim" }, error: "" });

    check.run("other");
    calls[2].resolve({ exists: true, canonicalLogin: "Other" });
    await flush();
    check.cancel(false);
    calls[3].resolve({ model: "classic" });
    await flush();
    assert.equal(reports.at(-1).appearance, null, "a look after a silent cancel is dropped");
  });

  it("shows a core refusal as the fixed text and a page failure as its own", async () => {
    const rows = [
      [(invoke) => invoke.reject("Сервис Quorvale недоступен."), "Не удалось проверить логин."],
      [(invoke) => invoke.reject(new Error("Запустите приложение Quorvale.")), "Запустите приложение Quorvale."],
      [(invoke) => invoke.resolve({ exists: 1 }), "Сервис вернул некорректный ответ."],
    ];
    for (const [answer, error] of rows) {
      const { calls, invoke } = heldInvoke();
      const reports = [];
      createLoginCheck(invoke, (r) => reports.push(r)).run("ember");
      answer(calls[0]);
      await flush();
      assert.deepEqual(reports.at(-1), { status: "error", step: "identify", login: "ember", appearance: null, error });
    }
  });

  it("a failed public look leaves the check ready", async () => {
    const { calls, invoke } = heldInvoke();
    const reports = [];
    createLoginCheck(invoke, (r) => reports.push(r)).run("ember");
    calls[0].resolve({ exists: true, canonicalLogin: "ember" });
    await flush();
    calls[1].reject("нет");
    await flush();
    assert.deepEqual(reports.map((r) => r.status), ["checking", "ready"]);
  });

  it("an invalid login reports the empty report and asks nothing", async () => {
    const { calls, invoke } = heldInvoke();
    const reports = [];
    createLoginCheck(invoke, (r) => reports.push(r)).run("a b");
    assert.deepEqual(reports, [{ status: "idle", step: "identify", login: "", appearance: null, error: "" }]);
    assert.equal(calls.length, 0);
  });
});

describe("character-code check", () => {
  it("checks the code trimmed and names the character", async () => {
    const { calls, invoke } = heldInvoke();
    const reports = [];
    createInvitationCheck(invoke, (r) => reports.push(r)).run(`  ${CODE} `);
    assert.deepEqual(calls[0].args, { code: CODE });
    calls[0].resolve({ nickname: "Old_Hero" });
    await flush();
    assert.deepEqual(reports, [
      { status: "checking", nickname: "", code: CODE, error: "" },
      { status: "ready", nickname: "Old_Hero", code: CODE, error: "" },
    ]);
  });

  const failures = [
    ["incomplete code", null, "Вставьте полный код персонажа."],
    ["core refusal shows as is", (c) => c.reject("Код уже использован"), "Код уже использован"],
    ["nickname breaks the rule", (c) => c.resolve({ nickname: "old-hero" }), "Не удалось проверить персонажа. Повторите проверку."],
    ["failure without a message", (c) => c.reject({}), "Не удалось проверить код. Повторите ввод."],
  ];
  for (const [what, answer, error] of failures) {
    it(what, async () => {
      const { calls, invoke } = heldInvoke();
      const reports = [];
      createInvitationCheck(invoke, (r) => reports.push(r)).run(answer ? CODE : CODE.slice(0, -1));
      if (answer) answer(calls[0]);
      else assert.equal(calls.length, 0);
      await flush();
      assert.equal(reports.at(-1).status, "error");
      assert.equal(reports.at(-1).error, error);
    });
  }

  it("drops the reply of a code edited meanwhile", async () => {
    const { calls, invoke } = heldInvoke();
    const reports = [];
    const check = createInvitationCheck(invoke, (r) => reports.push(r));
    check.run(CODE);
    check.cancel();
    calls[0].resolve({ nickname: "Old_Hero" });
    await flush();
    assert.deepEqual(reports.map((r) => r.status), ["checking", "idle"]);
  });

  it("validInvitationCode", () => {
    assert.equal(validInvitationCode(` ${CODE}\t`), true);
    assert.equal(validInvitationCode(CODE.slice(0, -1)), false);
    assert.equal(validInvitationCode(`${CODE}x`), false);
    assert.equal(validInvitationCode(CODE.replace("quor_", "QUOR_")), false);
    assert.equal(validInvitationCode(null), false);
  });
});

describe("password hint", () => {
  function fakeTimers() {
    const timers = new Map();
    let id = 0;
    return {
      timers,
      schedule: (fn, ms) => { timers.set(++id, { fn, ms }); return id; },
      cancel: (key) => timers.delete(key),
      fire: () => { const all = [...timers.values()]; timers.clear(); all.forEach((t) => t.fn()); },
    };
  }

  it("shows after the delay only if still needed, and one timer at a time", () => {
    const clock = fakeTimers();
    let needed = true;
    const shown = [];
    const hint = createPasswordHint(() => needed, (v) => shown.push(v), clock);
    hint.update();
    hint.update();
    assert.equal(clock.timers.size, 1);
    assert.equal([...clock.timers.values()][0].ms, 12000);
    clock.fire();
    assert.deepEqual(shown, [false, false, true]);
    needed = false;
    hint.update();
    assert.equal(clock.timers.size, 0, "nothing is scheduled when the password is fine");
    needed = true;
    hint.update();
    needed = false;
    clock.fire();
    assert.equal(shown.at(-1), false);
    hint.update();
    hint.clear();
    assert.equal(clock.timers.size, 0);
  });
});

describe("small rules", () => {
  it("password change readiness", () => {
    assert.equal(passwordChangeReady("old", "secret1", "secret1"), true);
    assert.equal(passwordChangeReady("", "secret1", "secret1"), false);
    assert.equal(passwordChangeReady("old", "short", "short"), false);
    assert.equal(passwordChangeReady("old", "secret1", "secret2"), false);
    assert.equal(passwordChangeReady("secret1", "secret1", "secret1"), false);
  });

  it("nickname preview", () => {
    assert.deepEqual(nicknamePreview("Old_Hero"), { nickname: "Old_Hero", valid: true });
    for (const value of ["ab", "old-hero", " Old_Hero", "a".repeat(17), undefined]) {
      assert.equal(nicknamePreview(value).valid, false, String(value));
    }
  });

  it("launch lifecycle: an exit makes the launch ticket stale", () => {
    const life = createLaunchLifecycle();
    const ticket = life.begin();
    assert.equal(life.isCurrent(ticket), true);
    life.exited();
    assert.equal(life.isCurrent(ticket), false);
  });
});

describe("pack controls", () => {
  const idle = { active: false, ready: false, missing: 0, cancelled: false };
  const signed = { authenticated: true };
  const rows = [
    ["initial", idle, signed, [false, false, true, false, "Скачать сборку"]],
    ["checking", { ...idle, active: true }, signed, [true, true, false, true, "Проверяем…"]],
    ["repairing", { ...idle, active: true, repair: true }, signed, [true, true, false, true, "Скачиваем…"]],
    ["downloading", { ...idle, active: true, downloading: true }, signed, [true, true, false, true, "Скачиваем…"]],
    ["ready", { ...idle, ready: true }, signed, [false, false, false, false, "Играть"]],
    ["ready, game off", { ...idle, ready: true }, { ...signed, gameEnabled: false }, [false, false, false, true, "Сервер готовится"]],
    ["ready, signed out", { ...idle, ready: true }, {}, [false, false, false, true, "Играть"]],
    ["error", { ...idle, error: "Сбой" }, signed, [false, false, false, false, "Скачать сборку"]],
    ["start in flight", { ...idle, ready: true }, { ...signed, request: true }, [false, true, true, true, "Играть"]],
    ["playing", { ...idle, ready: true }, { ...signed, playing: true }, [false, true, true, true, "Играть"]],
  ];
  for (const [what, status, options, expected] of rows) {
    it(what, () => {
      const c = packControls(status, options);
      assert.deepEqual([c.selectionHidden, c.selectionDisabled, c.actionDisabled, c.playDisabled, c.playLabel], expected);
    });
  }
});
