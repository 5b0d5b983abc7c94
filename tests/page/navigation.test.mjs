// Screens and their transitions, the window buttons, and the rules that keep
// the web view from behaving like a browser.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { CONFIG, PROFILE, calls, callNames, screenOf, sharedBrowser, until } from "./harness/browser.mjs";

const open = sharedBrowser();

const SIGNED_IN = { qv_boot: { value: { ...CONFIG, profile: PROFILE } } };

async function started(options = {}) {
  const opened = await open({ ...options, replies: { ...SIGNED_IN, ...options.replies } });
  await until(opened.page, () => window.__mock.calls("qv_pack_status").length > 0);
  return opened;
}

const scene = (page) => page.evaluate(() => {
  const panel = (id) => {
    const el = document.getElementById(id);
    return `${el.hidden ? "hidden" : "shown"} ${el.inert ? "inert" : "live"} ${el.dataset.motion}`;
  };
  return {
    screen: document.body.dataset.screen,
    settling: document.body.dataset.sceneSettling,
    landing: panel("landing"),
    profile: panel("profile"),
    settings: panel("settings"),
    utility: (() => {
      const style = getComputedStyle(document.querySelector(".utility"));
      return style.display === "none" ? "gone" : style.visibility;
    })(),
  };
});

// The scenes once every change has finished.
const HOME_AT_REST = {
  screen: "home", settling: "false", landing: "shown live active",
  profile: "hidden inert leaving", settings: "hidden inert leaving", utility: "visible",
};
const PROFILE_AT_REST = {
  screen: "profile", settling: "false", landing: "hidden inert leaving",
  profile: "shown live active", settings: "hidden inert leaving", utility: "gone",
};

// Clicks through script: a panel in motion ignores the pointer by design.
const press = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);

describe("screen changes", () => {
  it("start-up lands on the landing panel with nothing moving", async () => {
    const { page, close } = await started();
    try {
      assert.deepEqual(await scene(page), HOME_AT_REST);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#landing, #profile, #settings")]
        .map((p) => `${p.id}:${p.getAttribute("aria-hidden")}:${p.dataset.route}`)),
      ["landing:false:profile", "profile:true:profile", "settings:true:profile"]);
      assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById("profile-open")).display), "none",
        "the profile button shows on the home screen although it carries hidden");
    } finally {
      await close();
    }
  });

  it("profile back to home: the landing slides in, the profile stays inert until 520 ms", async () => {
    const { page, close } = await started({ clock: true });
    try {
      await press(page, "#account");
      await until(page, () => document.body.dataset.screen === "profile");
      assert.deepEqual(await scene(page), {
        screen: "profile", settling: "false", landing: "shown inert leaving",
        profile: "shown live entering", settings: "hidden inert leaving", utility: "gone",
      });
      await page.clock.runFor(600);
      assert.deepEqual(await scene(page), PROFILE_AT_REST);

      await press(page, "#profile [data-home]");
      assert.deepEqual(await scene(page), {
        screen: "home", settling: "true", landing: "shown live entering",
        profile: "shown inert leaving", settings: "hidden inert leaving", utility: "hidden",
      });
      await page.clock.runFor(100);
      assert.equal((await scene(page)).landing, "shown live active", "active after two frames");
      await page.clock.runFor(419);
      assert.equal((await scene(page)).profile, "shown inert leaving");
      await page.clock.runFor(1);
      assert.deepEqual(await scene(page), HOME_AT_REST);
    } finally {
      await close();
    }
  });

  it("home to profile and back within 520 ms: only the second change finishes", async () => {
    const { page, close } = await started({ clock: true });
    try {
      await press(page, "#account");
      await until(page, () => document.body.dataset.screen === "profile");
      await page.clock.runFor(200);
      await press(page, "#profile [data-home]");
      await page.clock.runFor(320);
      const midway = await scene(page);
      assert.equal(midway.landing, "shown live active", "the first change's timer must not hide the landing");
      assert.equal(midway.profile, "shown inert leaving");
      assert.equal(midway.settling, "true");
      await page.clock.runFor(200);
      assert.deepEqual(await scene(page), HOME_AT_REST);
    } finally {
      await close();
    }
  });

  it("with reduced motion every change is immediate and nothing settles", async () => {
    const { page, close } = await started({ reducedMotion: true });
    try {
      await page.click("#account");
      await until(page, () => document.body.dataset.screen === "profile");
      assert.deepEqual(await scene(page), PROFILE_AT_REST);
      await page.click("#profile [data-home]");
      assert.deepEqual(await scene(page), HOME_AT_REST);
      await page.click("#settings-open");
      assert.equal((await scene(page)).settings, "shown live active");
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("update-bar")).animationName), "none");
    } finally {
      await close();
    }
  });

  it("settings keep the avatar of the screen they were opened from and return there", async () => {
    const stage = (page) => page.evaluate(() => {
      const el = document.getElementById("avatar-stage");
      return el.hidden ? "hidden" : el.classList.contains("avatar-visible") ? "visible" : "entering";
    });
    const signedIn = await started({ reducedMotion: true });
    try {
      const { page } = signedIn;
      await until(page, () => document.getElementById("avatar-stage").classList.contains("avatar-visible"));
      await page.click("#settings-open");
      assert.equal(await screenOf(page), "settings");
      assert.equal(await stage(page), "visible");
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("avatar-stage")).filter), "blur(10px)");
      await page.click("#settings [data-home]");
      assert.equal(await screenOf(page), "home");
      assert.equal(await stage(page), "visible");
    } finally {
      await signedIn.close();
    }
    const signedOut = await started({ reducedMotion: true, replies: { qv_boot: { value: CONFIG } } });
    try {
      const { page } = signedOut;
      assert.equal(await stage(page), "hidden");
      await page.click("#settings-open");
      assert.equal(await stage(page), "hidden", "no public preview is known");
      await page.click("#save-settings");
      assert.equal(await screenOf(page), "auth");
    } finally {
      await signedOut.close();
    }
  });

  it("the profile request's failure stays on the home screen with a notice", async () => {
    const { page, close } = await started({ replies: { qv_profile: { error: "Войдите в Quorvale" } } });
    try {
      await page.click("#account");
      await until(page, () => !document.getElementById("toast").hidden);
      assert.equal(await page.textContent("#toast"), "Войдите в Quorvale");
      assert.equal(await screenOf(page), "home");
    } finally {
      await close();
    }
  });
});

describe("window buttons", () => {
  it("maximize follows its own reply; a failure leaves the label and shows the text", async () => {
    const { page, close } = await started({
      replies: { toggle_maximize_window: [{ value: true }, { value: false }, { error: "Окно недоступно" }] },
    });
    try {
      const button = () => page.evaluate(() => {
        const b = document.getElementById("maximize");
        return [b.getAttribute("aria-pressed"), b.getAttribute("aria-label"), b.title];
      });
      await page.click("#maximize");
      await until(page, () => document.getElementById("maximize").getAttribute("aria-pressed") === "true");
      assert.deepEqual(await button(), ["true", "Восстановить размер", "Восстановить размер"]);
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".window-restore-icon")).display), "block");
      await page.click("#maximize");
      await until(page, () => document.getElementById("maximize").getAttribute("aria-pressed") === "false");
      assert.deepEqual(await button(), ["false", "Развернуть", "Развернуть"]);
      await page.click("#maximize");
      await until(page, () => !document.getElementById("toast").hidden);
      assert.equal(await page.textContent("#toast"), "Окно недоступно");
      assert.deepEqual(await button(), ["false", "Развернуть", "Развернуть"]);
    } finally {
      await close();
    }
  });

  it("minimize and close call the core; the title bar drags with the primary button outside buttons", async () => {
    const { page, close } = await started();
    try {
      await page.click("#minimize");
      await page.click("#close");
      await page.mouse.move(300, 20);
      await page.mouse.down();
      await page.mouse.up();
      await page.mouse.down({ button: "right" });
      await page.mouse.up({ button: "right" });
      await until(page, () => window.__mock.calls("start_drag").length > 0);
      const names = (await callNames(page)).filter((n) => ["minimize_window", "close_window", "start_drag"].includes(n));
      assert.deepEqual(names, ["minimize_window", "close_window", "start_drag"]);
    } finally {
      await close();
    }
  });

  it("the updater's header drags, its close button closes", async () => {
    const opened = await open({ replies: { qv_boot: { defer: true } } });
    const { page } = opened;
    try {
      await until(page, () => window.__mock.held().includes("qv_boot"));
      await page.click(".updater-title h1");
      await page.click("#update-close");
      await until(page, () => window.__mock.calls("close_window").length > 0);
      assert.deepEqual(await callNames(page), ["qv_boot", "start_drag", "close_window"]);
    } finally {
      await opened.close();
    }
  });
});

describe("browser keys and gestures", () => {
  // Synthetic key presses, so both keyboard layouts can be given.
  const rows = [
    ["F5", { key: "F5", code: "F5" }, true],
    ["Ctrl+R", { key: "r", code: "KeyR", ctrlKey: true }, true],
    ["Ctrl+К (Russian layout, R key)", { key: "к", code: "KeyR", ctrlKey: true }, true],
    ["Ctrl+P", { key: "p", code: "KeyP", ctrlKey: true }, true],
    ["Ctrl+З (Russian layout, P key)", { key: "з", code: "KeyP", ctrlKey: true }, true],
    ["Ctrl+Shift+I", { key: "I", code: "KeyI", ctrlKey: true, shiftKey: true }, true],
    ["Ctrl+Shift+Ш (Russian layout, I key)", { key: "Ш", code: "KeyI", ctrlKey: true, shiftKey: true }, true],
    ["Alt+ArrowLeft", { key: "ArrowLeft", code: "ArrowLeft", altKey: true }, true],
    ["Ctrl+C", { key: "c", code: "KeyC", ctrlKey: true }, false],
    ["Ctrl+С (Russian layout, copy)", { key: "с", code: "KeyC", ctrlKey: true }, false],
    ["Ctrl+V", { key: "v", code: "KeyV", ctrlKey: true }, false],
    ["Ctrl+М (Russian layout, paste)", { key: "м", code: "KeyV", ctrlKey: true }, false],
  ];

  it("blocked keys are stopped before any handler of the page, others pass", async () => {
    const { page, close } = await started({ replies: { qv_boot: { value: CONFIG } } });
    try {
      const results = await page.evaluate((cases) => {
        const field = document.getElementById("login");
        let reached = false;
        field.addEventListener("keydown", () => { reached = true; });
        return cases.map(([what, init]) => {
          reached = false;
          const passed = field.dispatchEvent(new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true }));
          return [what, !passed, reached];
        });
      }, rows);
      assert.deepEqual(results, rows.map(([what, , blocked]) => [what, blocked, !blocked]));
    } finally {
      await close();
    }
  });

  it("copy and paste work in a text field; reload keys from the keyboard are refused", async () => {
    const { page, context, close } = await started({ replies: { qv_boot: { value: CONFIG } } });
    try {
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
      await page.evaluate(() => {
        window.__keys = [];
        addEventListener("keydown", (e) => window.__keys.push(e), true);
      });
      await page.click("#login");
      await page.keyboard.type("ember_fox");
      await page.keyboard.press("Control+a");
      await page.keyboard.press("Control+c");
      await page.keyboard.press("Backspace");
      assert.equal(await page.inputValue("#login"), "");
      await page.keyboard.press("Control+v");
      assert.equal(await page.inputValue("#login"), "ember_fox");
      await page.keyboard.press("Control+r");
      await page.keyboard.press("F5");
      await page.keyboard.press("Control+Shift+I");
      const prevented = await page.evaluate(() => window.__keys
        .filter((e) => e.ctrlKey || e.key === "F5").map((e) => `${e.key}:${e.defaultPrevented}`));
      assert.deepEqual(prevented.filter((p) => !p.startsWith("Control") && !p.startsWith("Shift")),
        ["a:false", "c:false", "v:false", "r:true", "F5:true", "I:true"]);
      assert.equal(await page.inputValue("#login"), "ember_fox", "the page was not reloaded");
    } finally {
      await close();
    }
  });

  it("no context menu, no Ctrl+wheel zoom, pictures do not drag", async () => {
    const { page, close } = await started();
    try {
      await page.evaluate(() => {
        window.__seen = [];
        for (const type of ["contextmenu", "wheel"]) addEventListener(type, (e) => window.__seen.push(e), true);
      });
      await page.click(".hero-brand h1", { button: "right" });
      await page.mouse.move(600, 300);
      await page.mouse.wheel(0, 120);
      await page.keyboard.down("Control");
      await page.mouse.wheel(0, 120);
      await page.keyboard.up("Control");
      await until(page, () => window.__seen.length >= 3);
      assert.deepEqual(await page.evaluate(() => window.__seen.map((e) => `${e.type}${e.ctrlKey ? "+ctrl" : ""}:${e.defaultPrevented}`)),
        ["contextmenu:true", "wheel:false", "wheel+ctrl:true"]);
      assert.deepEqual(await page.evaluate(() => {
        const drag = (el) => !el.dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true }));
        return {
          draggable: [...document.images].filter((img) => img.draggable).length,
          picture: drag(document.querySelector(".hero-brand img")),
          icon: drag(document.querySelector("#settings-open svg use")),
        };
      }), { draggable: 0, picture: true, icon: true });
    } finally {
      await close();
    }
  });
});

describe("dialog backdrop", () => {
  const rows = [
    // [what, press at, release at, button, closes]
    ["press and release on the backdrop", [20, 20], [20, 20], "left", true],
    ["press on the backdrop, release inside", [20, 20], [624, 376], "left", false],
    ["press inside, release on the backdrop", [624, 376], [20, 20], "left", false],
    ["secondary button on the backdrop", [20, 20], [20, 20], "right", false],
  ];
  for (const [what, down, up, button, closes] of rows) {
    it(`${what}: ${closes ? "closes" : "stays open"}`, async () => {
      const { page, close } = await started();
      try {
        await page.evaluate(() => document.getElementById("support-dialog").showModal());
        await page.mouse.move(...down);
        await page.mouse.down({ button });
        await page.mouse.move(...up);
        await page.mouse.up({ button });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
        assert.equal(await page.evaluate(() => document.getElementById("support-dialog").open), !closes);
      } finally {
        await close();
      }
    });
  }

  it("Escape closes the password dialog as the browser does", async () => {
    const { page, close } = await started();
    try {
      await page.evaluate(() => document.getElementById("password-dialog").showModal());
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => document.getElementById("password-dialog").open), false);
      assert.deepEqual((await calls(page, "close_window")), []);
    } finally {
      await close();
    }
  });
});
