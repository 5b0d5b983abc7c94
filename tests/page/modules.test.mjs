// The page's DOM-free modules, run directly in Node.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { createScreenTransition, shouldHoldLandingControls } from "../../ui/js/screen-transition.mjs";
import { isBlockedKey } from "../../ui/js/browser-controls.mjs";
import { createSettingsNavigation } from "../../ui/js/settings-navigation.mjs";
import { createAvatarVisibility } from "../../ui/js/avatar-visibility.mjs";

function fakePanel() {
  const attributes = new Map();
  const classes = new Set();
  return {
    hidden: false,
    inert: false,
    dataset: {},
    setAttribute: (name, value) => attributes.set(name, value),
    getAttribute: (name) => attributes.get(name),
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c), contains: (c) => classes.has(c) },
  };
}

// Frames and the 520 ms delay are queued and run on command.
function scheduler() {
  const frames = [];
  const delays = [];
  return {
    frame: (fn) => frames.push(fn),
    delay: (fn) => delays.push(fn),
    runFrames() { const due = frames.splice(0); due.forEach((fn) => fn()); },
    runDelays() { const due = delays.splice(0); due.forEach((fn) => fn()); },
  };
}

const view = (panels) => Object.fromEntries(Object.entries(panels).map(([name, p]) => [
  name, { hidden: p.hidden, inert: p.inert, ariaHidden: p.getAttribute("aria-hidden"), motion: p.dataset.motion, route: p.dataset.route },
]));

function setup() {
  const panels = { landing: fakePanel(), profile: fakePanel(), settings: fakePanel() };
  const clock = scheduler();
  const transition = createScreenTransition(panels, clock.frame, clock.delay);
  return { panels, clock, transition };
}

describe("screen transition", () => {
  it("shows the first panel at once and hides the others", () => {
    const { panels, transition } = setup();
    let settled = 0;
    transition("landing", true, () => settled++);
    assert.equal(settled, 1);
    assert.deepEqual(view(panels), {
      landing: { hidden: false, inert: false, ariaHidden: "false", motion: "active", route: "profile" },
      profile: { hidden: true, inert: true, ariaHidden: "true", motion: "leaving", route: "profile" },
      settings: { hidden: true, inert: true, ariaHidden: "true", motion: "leaving", route: "profile" },
    });
  });

  it("keeps the leaving panel shown and inert until the slide ends", () => {
    const { panels, clock, transition } = setup();
    transition("landing", false);
    let settled = 0;
    transition("profile", true, () => settled++);
    assert.equal(panels.landing.hidden, false, "the leaving panel stays displayed");
    assert.equal(panels.landing.inert, true);
    assert.equal(panels.landing.dataset.motion, "leaving");
    assert.equal(panels.profile.dataset.motion, "entering");
    clock.runFrames();
    assert.equal(panels.profile.dataset.motion, "entering", "one frame is not enough");
    clock.runFrames();
    assert.equal(panels.profile.dataset.motion, "active");
    assert.equal(settled, 0);
    clock.runDelays();
    assert.equal(panels.landing.hidden, true);
    assert.equal(settled, 1);
  });

  it("puts the panel in place when the slide ends even if no frame came", () => {
    const { panels, clock, transition } = setup();
    transition("landing", false);
    transition("profile", true);
    clock.runDelays();
    assert.equal(panels.profile.dataset.motion, "active");
    assert.equal(panels.landing.hidden, true);
  });

  it("lets only the latest of two quick changes finish", () => {
    const { panels, clock, transition } = setup();
    transition("landing", false);
    const settled = [];
    transition("profile", true, () => settled.push("profile"));
    transition("landing", true, () => settled.push("landing"));
    clock.runFrames();
    clock.runFrames();
    clock.runDelays();
    assert.deepEqual(settled, ["landing"]);
    assert.equal(panels.landing.dataset.motion, "active");
    assert.equal(panels.landing.hidden, false);
    assert.equal(panels.profile.hidden, true);
    assert.equal(panels.profile.dataset.motion, "leaving");
  });

  it("marks the route by the settings panel on both sides of the change", () => {
    const { panels, transition } = setup();
    transition("landing", false);
    transition("settings", false);
    assert.equal(panels.landing.dataset.route, "settings");
    transition("landing", false);
    assert.equal(panels.landing.dataset.route, "settings");
    transition("profile", false);
    assert.equal(panels.profile.dataset.route, "profile");
  });

  it("runs the settled step at once for the current panel or without motion", () => {
    const { panels, clock, transition } = setup();
    transition("landing", false);
    let settled = 0;
    transition("landing", true, () => settled++);
    transition("settings", false, () => settled++);
    assert.equal(settled, 2);
    assert.equal(panels.landing.hidden, true, "without motion the old panel goes at once");
    clock.runDelays();
    assert.equal(settled, 2);
  });
});

describe("shouldHoldLandingControls", () => {
  const cases = [
    ["profile", "home", true, true],
    ["settings", "auth", true, true],
    ["settings", "setup", true, true],
    ["profile", "home", false, false],
    ["home", "profile", true, false],
    ["auth", "home", true, false],
    ["profile", "settings", true, false],
    ["updater", "home", true, false],
  ];
  for (const [previous, next, animate, expected] of cases) {
    it(`${previous} → ${next}, animate ${animate}: ${expected}`, () => {
      assert.equal(shouldHoldLandingControls(previous, next, animate), expected);
    });
  }
});

describe("blocked browser keys", () => {
  const key = (k, code, mods = {}) => ({ key: k, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
  const cases = [
    // [what, event, blocked]
    ["F5", key("F5", "F5"), true],
    ["Shift+F12", key("F12", "F12", { shiftKey: true }), true],
    ["F7 with Ctrl", key("F7", "F7", { ctrlKey: true }), true],
    ["F11", key("F11", "F11"), true],
    ["Alt+ArrowLeft", key("ArrowLeft", "ArrowLeft", { altKey: true }), true],
    ["Alt+Home", key("Home", "Home", { altKey: true }), true],
    ["Ctrl+Alt+ArrowLeft", key("ArrowLeft", "ArrowLeft", { altKey: true, ctrlKey: true }), false],
    ["Ctrl+R", key("r", "KeyR", { ctrlKey: true }), true],
    ["Meta+P", key("p", "KeyP", { metaKey: true }), true],
    ["Ctrl+Shift+R", key("R", "KeyR", { ctrlKey: true, shiftKey: true }), true],
    ["Ctrl+=", key("=", "Equal", { ctrlKey: true }), true],
    ["Ctrl++", key("+", "Equal", { ctrlKey: true, shiftKey: true }), true],
    ["Ctrl+- (numpad)", key("-", "NumpadSubtract", { ctrlKey: true }), true],
    ["Ctrl+0", key("0", "Digit0", { ctrlKey: true }), true],
    ["Ctrl+Shift+I", key("I", "KeyI", { ctrlKey: true, shiftKey: true }), true],
    ["Ctrl+Shift+C", key("C", "KeyC", { ctrlKey: true, shiftKey: true }), true],
    ["Ctrl+Alt+R (AltGr)", key("r", "KeyR", { ctrlKey: true, altKey: true }), false],
    ["Ctrl+C", key("c", "KeyC", { ctrlKey: true }), false],
    ["Ctrl+V", key("v", "KeyV", { ctrlKey: true }), false],
    ["Ctrl+X", key("x", "KeyX", { ctrlKey: true }), false],
    ["Ctrl+A", key("a", "KeyA", { ctrlKey: true }), false],
    ["Ctrl+Z", key("z", "KeyZ", { ctrlKey: true }), false],
    ["Ctrl+I", key("i", "KeyI", { ctrlKey: true }), false],
    ["plain r", key("r", "KeyR"), false],
    ["Tab", key("Tab", "Tab"), false],
    ["Enter", key("Enter", "Enter"), false],
    ["Escape", key("Escape", "Escape"), false],
    ["ArrowLeft", key("ArrowLeft", "ArrowLeft"), false],
    // Russian layout: the same physical keys give Cyrillic letters.
    ["ru Ctrl+К (R key)", key("к", "KeyR", { ctrlKey: true }), true],
    ["ru Ctrl+З (P key)", key("з", "KeyP", { ctrlKey: true }), true],
    ["ru Ctrl+Ы (S key)", key("ы", "KeyS", { ctrlKey: true }), true],
    ["ru Ctrl+Е (T key)", key("е", "KeyT", { ctrlKey: true }), true],
    ["ru Ctrl+Shift+Ш (I key)", key("Ш", "KeyI", { ctrlKey: true, shiftKey: true }), true],
    ["ru Ctrl+Shift+С (C key)", key("С", "KeyC", { ctrlKey: true, shiftKey: true }), true],
    ["ru Ctrl+С (copy)", key("с", "KeyC", { ctrlKey: true }), false],
    ["ru Ctrl+М (paste)", key("м", "KeyV", { ctrlKey: true }), false],
    ["ru Ctrl+Ф (select all)", key("ф", "KeyA", { ctrlKey: true }), false],
    ["ru Ctrl+Я (undo)", key("я", "KeyZ", { ctrlKey: true }), false],
    ["ru Ctrl+Б (comma key)", key("б", "Comma", { ctrlKey: true }), false],
    // A Latin layout that moves letters is judged by its letters: Dvorak's
    // cut (x) sits on the B key, its k on the V key.
    ["Dvorak Ctrl+X on the B key", key("x", "KeyB", { ctrlKey: true }), false],
    ["Dvorak Ctrl+K on the V key", key("k", "KeyV", { ctrlKey: true }), true],
  ];
  for (const [what, event, blocked] of cases) {
    it(`${what}: ${blocked ? "blocked" : "passes"}`, () => assert.equal(isBlockedKey(event), blocked));
  }
});

describe("settings navigation", () => {
  const cases = [
    // [screen the settings were opened from, where back leads]
    ["auth", "auth"], ["home", "home"], ["setup", "setup"], ["profile", "profile"], ["updater", "auth"],
  ];
  for (const [from, to] of cases) {
    it(`opened from ${from}, back leads to ${to}`, () => {
      let screen = from;
      const shown = [];
      const nav = createSettingsNavigation(() => screen, (s) => { shown.push(s); screen = s; });
      nav.open();
      nav.open();
      nav.back();
      assert.deepEqual(shown, ["settings", "settings", to]);
    });
  }
  it("goes back to the sign-in screen before it was ever opened", () => {
    const shown = [];
    createSettingsNavigation(() => "home", (s) => shown.push(s)).back();
    assert.deepEqual(shown, ["auth"]);
  });
});

describe("avatar stage visibility", () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  function stageSetup() {
    const stage = fakePanel();
    const clock = scheduler();
    const setVisible = createAvatarVisibility(stage, clock.frame, 15);
    return { stage, clock, setVisible, faded: () => stage.classList.contains("avatar-visible") };
  }

  it("starts hidden and fades in two frames after it is shown", () => {
    const { stage, clock, setVisible, faded } = stageSetup();
    assert.equal(stage.hidden, true);
    setVisible(true);
    assert.equal(stage.hidden, false);
    clock.runFrames();
    assert.equal(faded(), false);
    clock.runFrames();
    assert.equal(faded(), true);
  });

  it("hides after the fade-out, unless shown again meanwhile", async () => {
    const { stage, clock, setVisible, faded } = stageSetup();
    setVisible(true);
    clock.runFrames(); clock.runFrames();
    setVisible(false);
    assert.equal(faded(), false);
    assert.equal(stage.hidden, false, "still fading out");
    setVisible(true);
    await sleep(40);
    assert.equal(stage.hidden, false, "the stale hide was dropped");
    clock.runFrames(); clock.runFrames();
    assert.equal(faded(), true);
    setVisible(false);
    await sleep(40);
    assert.equal(stage.hidden, true);
  });

  it("drops a pending fade-in when hidden while entering", () => {
    const { stage, clock, setVisible, faded } = stageSetup();
    setVisible(true);
    setVisible(false);
    assert.equal(stage.hidden, true);
    clock.runFrames(); clock.runFrames();
    assert.equal(faded(), false);
  });
});
