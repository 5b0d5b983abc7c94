// The style's layout rules at each window size the launcher uses: nothing
// leaves the window or the box that clips it, the title bar stays a drag
// area, dialogs and menus fit, and long service messages wrap.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { CONFIG, PROFILE, calls, screenOf, sharedBrowser, until } from "./harness/browser.mjs";

const open = sharedBrowser();
const HIT_TEST = readFileSync(new URL("./hit-test.js", import.meta.url), "utf8");

const SIZES = [
  { width: 850, height: 590 },
  { width: 1000, height: 700 },
  { width: 1248, height: 752 },
];

const SIGNED_IN = { qv_boot: { value: { ...CONFIG, profile: PROFILE } } };

// The longest texts the core and the page show, and a path that has no
// place to break but anywhere.
const LONG_MESSAGES = [
  "Новая версия не запустилась. Предыдущий EXE восстановлен. Закройте лаунчер и проверьте update-result.log.",
  "Сервер готовится к подключению Quorvale. Запуск будет доступен после переноса авторизации.",
  "Не удалось перенести посторонний файл: /home/player/.local/share/.quorvale/client-embercrest/instance/mods/"
    + "very-long-foreign-mod-file-name-without-any-spaces-0123456789abcdef.jar. Закройте программы, которые его используют.",
];

async function screen(size, name) {
  const replies = name === "auth" ? {} : SIGNED_IN;
  const opened = await open({ viewport: size, reducedMotion: true, replies });
  const { page } = opened;
  await until(page, () => window.__mock.calls("qv_pack_status").length > 0);
  if (name === "profile") {
    await page.evaluate(() => document.getElementById("account").click());
    await until(page, () => document.body.dataset.screen === "profile");
  } else if (name === "settings") {
    await page.evaluate(() => document.getElementById("settings-open").click());
    await until(page, () => document.body.dataset.screen === "settings");
  }
  assert.equal(await screenOf(page), name);
  return opened;
}

// Every shown element must lie inside the window and inside the nearest
// ancestor that clips it; a scrolling box only has to hold it across. The
// avatar stands partly beyond the left edge by design.
const escapes = (page, scope = "body") => page.evaluate((scopeSelector) => {
  const vw = innerWidth;
  const vh = innerHeight;
  const found = [];
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const scrolls = (el) => /auto|scroll/.test(getComputedStyle(el).overflowY);
  for (const el of document.querySelector(scopeSelector).querySelectorAll("*")) {
    if (!shown(el) || el.closest(".avatar-stage, .symbols, .sr-only, script, dialog:not([open])")) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    let scrolled = false;
    for (let box = el.parentElement; box && box !== document.body; box = box.parentElement) {
      if (scrolls(box)) scrolled = true;
    }
    for (let box = el.parentElement; box && box !== document.body; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const c = box.getBoundingClientRect();
      const outside = r.left < c.left - 0.5 || r.right > c.right + 0.5
        || (!scrolls(box) && (r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5));
      if (outside) found.push(`${name(el)} is cut off by ${name(box)}`);
      break;
    }
    if (!scrolled && (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5)) {
      found.push(`${name(el)} leaves the window: ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.right)},${Math.round(r.bottom)}`);
    }
  }
  for (const el of document.querySelectorAll("*")) {
    const style = getComputedStyle(el);
    if (/auto|scroll/.test(style.overflowX) && el.scrollWidth > el.clientWidth + 1) found.push(`${name(el)} scrolls sideways`);
  }
  const root = document.scrollingElement;
  if (root.scrollWidth > vw || root.scrollHeight > vh) found.push("the document scrolls");
  return found;
}, scope);

describe("window sizes", () => {
  for (const size of SIZES) {
    for (const name of ["auth", "home", "profile", "settings"]) {
      it(`${name} at ${size.width}x${size.height}: everything inside the window, title bar drags`, async () => {
        const { page, close, errors } = await screen(size, name);
        try {
          if (name === "auth") {
            // The longest sign-in form: registration with the character code open.
            await page.evaluate(() => {
              for (const id of ["password-fields", "restore-choice", "restore-fields", "confirmation-field"]) {
                document.getElementById(id).hidden = false;
              }
              document.getElementById("auth-form").dataset.restore = "true";
            });
          }
          assert.deepEqual(await escapes(page), []);

          // A press on the empty part of the title bar moves the window; one
          // on its buttons does not.
          for (const x of [12, Math.round(size.width / 2)]) {
            const before = (await calls(page, "start_drag")).length;
            await page.mouse.move(x, 20);
            await page.mouse.down();
            await page.mouse.up();
            assert.equal((await calls(page, "start_drag")).length, before + 1, `drag from x=${x}`);
          }
          const close = await page.evaluate(() => {
            const r = document.getElementById("close").getBoundingClientRect();
            return { x: r.left + r.width / 2, y: r.top + r.height / 2, right: r.right };
          });
          assert.ok(Math.abs(close.right - (size.width - 1)) <= 1, "the close button sits at the right edge");
          const before = (await calls(page, "start_drag")).length;
          await page.mouse.click(close.x, close.y);
          assert.equal((await calls(page, "start_drag")).length, before);
          assert.deepEqual(errors, []);
        } finally {
          await close();
        }
      });
    }

    it(`dialogs and menus fit at ${size.width}x${size.height}`, async () => {
      const { page, close } = await screen(size, "profile");
      try {
        await page.evaluate(() => {
          document.getElementById("pack-menu").hidden = false;
          document.getElementById("model-menu").hidden = false;
        });
        assert.deepEqual(await escapes(page), []);
        for (const id of ["password-dialog", "support-dialog"]) {
          const fits = await page.evaluate((dialogId) => {
            const dialog = document.getElementById(dialogId);
            dialog.showModal();
            if (dialogId === "support-dialog") document.getElementById("support-contents").open = true;
            const r = dialog.getBoundingClientRect();
            const inside = r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
            return { inside, width: Math.round(r.width), height: Math.round(r.height) };
          }, id);
          assert.ok(fits.inside, `${id} ${JSON.stringify(fits)}`);
          assert.deepEqual(await escapes(page), [], id);
          await page.evaluate((dialogId) => document.getElementById(dialogId).close(), id);
        }
        // The report dialog keeps its full size whenever the window allows it.
        const report = await page.evaluate(() => {
          const dialog = document.getElementById("support-dialog");
          dialog.showModal();
          const r = dialog.getBoundingClientRect();
          return [Math.round(r.width), Math.round(r.height)];
        });
        assert.deepEqual(report, [Math.min(720, size.width - 32), Math.min(520, size.height - 52)]);
      } finally {
        await close();
      }
    });
  }

  it("the report dialog narrows to one column in a small window", async () => {
    const { page, close } = await open({ viewport: { width: 600, height: 560 }, reducedMotion: true });
    try {
      const layout = await page.evaluate(() => {
        document.getElementById("support-dialog").showModal();
        document.getElementById("support-contents").open = true;
        const labels = [...document.querySelectorAll(".support-options label")].map((l) => l.getBoundingClientRect().left);
        return { columns: new Set(labels.map(Math.round)).size };
      });
      assert.equal(layout.columns, 1);
      assert.deepEqual(await escapes(page, "#support-dialog"), []);
    } finally {
      await close();
    }
  });
});

// Texts, fields and buttons of the shell must not lie under the title bar,
// the footer or another control: the player would not see or reach them.
const covered = (page) => page.evaluate(`${HIT_TEST}\n(${() => {
  const found = [];
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`;
  // Under an open modal dialog only the dialog counts: the rest is inert.
  const modal = document.querySelector("dialog:modal");
  const scope = modal ? "dialog:modal" : "#shell";
  const leaves = [...document.querySelectorAll(["p", "h1", "h2", "label", "button", "input", "b"].map((t) => `${scope} ${t}`).join(","))];
  for (const el of leaves) {
    if (el.getClientRects().length === 0 || el.closest("[inert], .avatar-stage, .sr-only, .menu[hidden]")) continue;
    const style = getComputedStyle(el);
    if (style.visibility === "hidden" || Number(style.opacity) === 0) continue;
    if (el.matches("p, h1, h2, label, b") && el.textContent.trim() === "") continue;
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) continue;
    // Inside a scrolling box only the part in its view counts: the rest is
    // reached by scrolling.
    let view = { left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity };
    for (let box = el.parentElement; box; box = box.parentElement) {
      if (/auto|scroll/.test(getComputedStyle(box).overflowY)) {
        view = box.getBoundingClientRect();
        break;
      }
    }
    const over = lyingOver(el, view);
    if (over) found.push(`${name(el)} lies under ${name(over)}`);
  }
  return found;
}})()`);

const LONGEST_AUTH_ERROR = "Слишком много попыток входа. Подождите несколько минут и повторите попытку.";

// Each state as the page shows it, set up in the document directly.
const STATES = {
  auth: {
    "identify, check failed": () => {
      document.getElementById("auth-error").textContent = "Не удалось проверить логин.";
    },
    "sign-in, refused": () => {
      document.getElementById("password-fields").hidden = false;
      document.getElementById("auth-error").textContent = "Неверный логин или пароль.";
    },
    "registration with the code open, confirmed and an error": (error) => {
      for (const id of ["password-fields", "restore-choice", "restore-fields", "confirmation-field"]) {
        document.getElementById(id).hidden = false;
      }
      document.getElementById("auth-form").dataset.restore = "true";
      document.getElementById("invitation-status").textContent = "Персонаж: Abcdefghijklmnop";
      document.getElementById("auth-error").textContent = error;
    },
    "registration, password hint": () => {
      for (const id of ["password-fields", "restore-choice", "confirmation-field", "auth-password-help"]) {
        document.getElementById(id).hidden = false;
      }
    },
    "registration, the password hint shown before an error came": (error) => {
      for (const id of ["password-fields", "restore-choice", "restore-fields", "confirmation-field", "auth-password-help"]) {
        document.getElementById(id).hidden = false;
      }
      document.getElementById("auth-form").dataset.restore = "true";
      document.getElementById("auth-error").textContent = error;
    },
  },
  setup: {
    "nickname refused": () => {
      document.getElementById("setup-login").textContent = "abcdefghijklmnopqrstuvwxyz012345";
      document.getElementById("nickname-setup-error").textContent = "Этот ник уже занят. Выберите другой.";
    },
  },
  home: {
    "launch error, pack to repair": (error) => {
      document.getElementById("launch-error").textContent = error;
      document.getElementById("server-state").hidden = true;
      const detail = document.getElementById("pack-detail");
      detail.hidden = false;
      detail.textContent = "Сборка требует восстановления";
    },
    "pack job running": () => {
      document.querySelector(".pack-text").dataset.active = "true";
      document.getElementById("pack-label").hidden = true;
      document.getElementById("pack-select").hidden = true;
      document.getElementById("server-state").hidden = true;
      const name = document.getElementById("pack-name");
      name.hidden = false;
      name.textContent = "Скачивание сборки";
      document.getElementById("pack-transfer").hidden = false;
      document.getElementById("pack-count").textContent = "19 999 / 20 005 файлов";
      document.getElementById("pack-percent").textContent = "99%";
      document.getElementById("pack-progress").hidden = false;
    },
  },
  profile: {
    "notice, cooldowns and a 16-letter nickname": () => {
      document.getElementById("profile-name").textContent = "WWWWWWWWWWWWWWWW";
      document.getElementById("nickname-cooldown").textContent = "Следующая смена: 20.12.2026, 17:45:00.";
      document.getElementById("password-cooldown").textContent = "Следующая смена: 17.12.2026, 18:15:00.";
      document.getElementById("profile-notice").textContent = "Ник изменён. Следующая смена доступна через 72 часа.";
    },
    "nickname editor open": () => {
      document.getElementById("profile-name").hidden = true;
      document.getElementById("nickname-dialog-open").hidden = true;
      for (const id of ["nickname-inline", "nickname-inline-save", "nickname-inline-cancel"]) {
        document.getElementById(id).hidden = false;
      }
      document.getElementById("nickname-inline").value = "Abcdefghijklmnop";
      document.getElementById("nickname-cooldown").textContent = "После смены следующая будет доступна через 72 часа.";
    },
    "password dialog with its hint": () => {
      document.getElementById("password-dialog").showModal();
      document.getElementById("new-password-help").hidden = false;
    },
    "password dialog with its hint shown before an error came": () => {
      document.getElementById("password-dialog").showModal();
      document.getElementById("new-password-help").hidden = false;
      document.getElementById("password-error").textContent = "Текущий пароль указан неверно. Проверьте раскладку и повторите.";
    },
    "password dialog with an error": () => {
      document.getElementById("password-dialog").showModal();
      document.getElementById("password-error").textContent = "Текущий пароль указан неверно. Проверьте раскладку и повторите.";
    },
  },
  settings: {
    "from the home screen": () => {},
  },
};

// A maximised window on a common screen.
const SCREEN = { width: 1920, height: 1080 };

describe("every state at the smallest and the largest window", () => {
  // The sign-in form is the tallest: also the heights where its rules change.
  const heights = [620, 621, 660, 661, 680, 681, 700, 720, 740, 741].map((height) => ({ width: 850, height }));
  for (const size of [SIZES[0], SIZES[2], SCREEN, ...heights]) {
    for (const [screenName, states] of Object.entries(STATES)) {
      if (size.width === 850 && size.height !== 590 && screenName !== "auth") continue;
      it(`${screenName} at ${size.width}x${size.height}`, async () => {
        for (const [label, apply] of Object.entries(states)) {
          const opened = screenName === "setup"
            ? await open({ viewport: size, reducedMotion: true,
              replies: { qv_boot: { value: { ...CONFIG, profile: { ...PROFILE, needsNickname: true } } } } })
            : await screen(size, screenName);
          const { page, close } = opened;
          try {
            if (screenName === "setup") await until(page, () => document.body.dataset.screen === "setup");
            await page.evaluate(`(${apply})(${JSON.stringify(screenName === "home" ? LONG_MESSAGES[2] : LONGEST_AUTH_ERROR)})`);
            assert.deepEqual([...await escapes(page), ...await covered(page)], [], label);
            if (screenName === "profile") {
              const lines = await page.evaluate(() => {
                const name = document.getElementById("profile-name");
                return name.hidden ? 1 : Math.round(name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight));
              });
              assert.equal(lines, 1, `${label}: the nickname keeps to one line`);
            }
          } finally {
            await close();
          }
        }
      });
    }
  }
});

describe("the profile at the smallest window", () => {
  it("opens at its top with the name in sight, and a later notice is scrolled into sight", async () => {
    const long = { ...PROFILE, playtime: [{ serverId: "quorvale-embercrest", serverName: "Quorvale", milliseconds: 5400000 }] };
    const { page, close } = await open({ viewport: SIZES[0], reducedMotion: true,
      replies: { ...SIGNED_IN, qv_profile: { value: long } } });
    try {
      await until(page, () => window.__mock.calls("qv_pack_status").length > 0);
      await page.evaluate(() => document.getElementById("account").click());
      await until(page, () => document.body.dataset.screen === "profile"
        && document.getElementById("profile-notice").textContent !== "");
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const sight = (id) => page.evaluate((elementId) => {
        const el = document.getElementById(elementId);
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      }, id);
      const box = await page.evaluate(() => {
        const content = document.querySelector(".profile-content");
        return { top: content.scrollTop, overflows: content.scrollHeight > content.clientHeight };
      });
      assert.deepEqual(box, { top: 0, overflows: true }, "the content is taller than its box and starts at its top");
      assert.equal(await sight("profile-name"), true);
      await page.evaluate(() => { document.getElementById("profile-notice").textContent = "Модель скина изменена."; });
      await until(page, () => document.querySelector(".profile-content").scrollTop > 0);
      assert.equal(await sight("profile-notice"), true);
    } finally {
      await close();
    }
  });
});

describe("long messages wrap", () => {
  // Each line must grow downwards rather than run out of its box sideways.
  const wraps = (page, id, text) => page.evaluate(([elementId, value]) => {
    const el = document.getElementById(elementId);
    el.hidden = false;
    el.textContent = value;
    const style = getComputedStyle(el);
    const lines = Math.round(el.scrollHeight / parseFloat(style.lineHeight));
    return { clipped: el.scrollWidth > el.clientWidth + 1, lines };
  }, [id, text]);

  for (const size of [{ width: 520, height: 260 }, ...SIZES]) {
    it(`on the updater and the home screen at ${size.width}x${size.height}`, async () => {
      const updater = await open({ viewport: size, reducedMotion: true, replies: { qv_boot: { defer: true } } });
      try {
        for (const text of LONG_MESSAGES) {
          for (const id of ["update-detail", "update-error"]) {
            const result = await wraps(updater.page, id, text);
            assert.equal(result.clipped, false, `${id}: ${text}`);
            assert.ok(result.lines > 1, `${id} wraps: ${text}`);
          }
        }
      } finally {
        await updater.close();
      }
      if (size.width < 850) return;
      const { page, close } = await screen(size, "home");
      try {
        for (const text of LONG_MESSAGES) {
          for (const id of ["launch-error", "toast"]) {
            const result = await wraps(page, id, text);
            assert.equal(result.clipped, false, `${id}: ${text}`);
            assert.ok(result.lines > 1, `${id} wraps: ${text}`);
          }
          assert.deepEqual(await escapes(page), [], text);
        }
      } finally {
        await close();
      }
    });
  }
});

describe("updater", () => {
  it("fills the start window and becomes a centred panel once the window grows", async () => {
    // Reduced motion holds the sweeping bar inside its track.
    const { page, close } = await open({ viewport: { width: 520, height: 260 }, reducedMotion: true, replies: { qv_boot: { defer: true } } });
    try {
      const box = () => page.evaluate(() => {
        const el = document.getElementById("updater");
        const r = el.getBoundingClientRect();
        return { rect: [r.left, r.top, r.width, r.height].map(Math.round), border: getComputedStyle(el).borderTopWidth };
      });
      assert.deepEqual(await box(), { rect: [0, 0, 520, 260], border: "0px" });
      await page.setViewportSize({ width: 1000, height: 700 });
      assert.deepEqual(await box(), { rect: [240, 220, 520, 260], border: "1px" });
      assert.deepEqual(await escapes(page), []);
    } finally {
      await close();
    }
  });
});

describe("rules the look depends on", () => {
  it("at 660 tall or less the footer shrinks; at 1100 wide or less the version picture goes", async () => {
    const measure = async (size) => {
      const { page, close } = await screen(size, "home");
      try {
        return await page.evaluate(() => ({
          footer: Math.round(document.querySelector(".footer").getBoundingClientRect().height),
          picture: getComputedStyle(document.querySelector(".site-open img")).display,
        }));
      } finally {
        await close();
      }
    };
    assert.deepEqual(await measure({ width: 1248, height: 752 }), { footer: 81, picture: "block" });
    assert.deepEqual(await measure({ width: 1100, height: 660 }), { footer: 68, picture: "none" });
  });

  it("hidden stays hidden, except the profile button on the home screen", async () => {
    const { page, close } = await screen(SIZES[0], "home");
    try {
      const shown = (id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display !== "none", id);
      assert.equal(await shown("profile-open"), true);
      assert.equal(await shown("pack-detail"), false);
      await page.evaluate(() => document.getElementById("logout").click());
      await until(page, () => document.body.dataset.screen === "auth");
      assert.equal(await shown("profile-open"), false);
      await page.evaluate(() => { document.getElementById("profile-open").hidden = false; });
      assert.equal(await shown("profile-open"), false, "never on the sign-in screen");
    } finally {
      await close();
    }
  });

  it("settings blur the avatar and let clicks through; the profile screen lets it be dragged", async () => {
    const { page, close } = await screen(SIZES[1], "profile");
    try {
      const stage = () => page.evaluate(() => {
        const el = document.getElementById("avatar-stage");
        el.hidden = false;
        el.classList.add("avatar-visible");
        const style = getComputedStyle(el);
        return { filter: style.filter, pointer: style.pointerEvents, opacity: style.opacity,
          cursor: getComputedStyle(document.getElementById("skin-canvas")).cursor };
      });
      assert.deepEqual(await stage(), { filter: "none", pointer: "auto", opacity: "0.95", cursor: "grab" });
      await page.evaluate(() => document.getElementById("settings-open").click());
      await page.evaluate(() => { document.body.dataset.screen = "settings"; });
      assert.deepEqual(await stage(), { filter: "blur(10px)", pointer: "none", opacity: "0.35", cursor: "default" });
    } finally {
      await close();
    }
  });

  it("while a screen change settles the utility bar is invisible and cannot be clicked", async () => {
    const { page, close } = await screen(SIZES[1], "home");
    try {
      const hit = await page.evaluate(() => {
        document.body.dataset.sceneSettling = "true";
        const r = document.getElementById("settings-open").getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { visibility: getComputedStyle(document.querySelector(".utility")).visibility,
          hit: top.closest("#settings-open") !== null };
      });
      assert.deepEqual(hit, { visibility: "hidden", hit: false });
    } finally {
      await close();
    }
  });

  it("a disabled pack button keeps full opacity and shows no hover drawing", async () => {
    const { page, close } = await screen(SIZES[1], "home");
    try {
      const box = await page.evaluate(() => {
        const button = document.getElementById("pack-action");
        button.disabled = true;
        const r = button.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      });
      await page.mouse.move(box.x, box.y);
      const look = await page.evaluate(() => {
        const button = document.getElementById("pack-action");
        return { opacity: getComputedStyle(button).opacity,
          hover: getComputedStyle(button.querySelector(".pack-hover")).opacity,
          current: getComputedStyle(button.querySelector(".pack-current")).opacity };
      });
      assert.deepEqual(look, { opacity: "1", hover: "0", current: "1" });
    } finally {
      await close();
    }
  });

  it("with reduced motion nothing animates or transitions", async () => {
    const { page, close } = await screen(SIZES[1], "home");
    try {
      const moving = await page.evaluate(() => {
        document.getElementById("pack-action").dataset.active = "true";
        const found = [];
        for (const el of document.querySelectorAll("*")) {
          const style = getComputedStyle(el);
          const transition = style.transitionDuration.split(",").some((d) => parseFloat(d) > 0);
          if (style.animationName !== "none" || transition) found.push(el.id || el.className);
        }
        return found;
      });
      assert.deepEqual(moving, []);
    } finally {
      await close();
    }
  });

  it("texture thumbnails keep hard pixel edges on the checkerboard", async () => {
    const { page, close } = await screen(SIZES[1], "profile");
    try {
      const look = await page.evaluate(() => ({
        rendering: getComputedStyle(document.getElementById("skin-texture")).imageRendering,
        board: getComputedStyle(document.querySelector(".thumb")).backgroundImage.startsWith("repeating-conic-gradient"),
      }));
      assert.deepEqual(look, { rendering: "pixelated", board: true });
    } finally {
      await close();
    }
  });

  it("empty form errors take no room; an empty general error line keeps 8", async () => {
    const { page, close } = await screen(SIZES[1], "auth");
    try {
      const heights = await page.evaluate(() => {
        const general = document.createElement("p");
        general.className = "error";
        document.getElementById("auth").append(general);
        return [document.getElementById("auth-error"), general].map((el) => el.getBoundingClientRect().height);
      });
      assert.deepEqual(heights, [0, 8]);
    } finally {
      await close();
    }
  });
});
