// Moves the landing, profile and settings panels. Only the latest change may
// finish: an overtaken change neither activates its panel nor hides the others.

const PANELS = ["landing", "profile", "settings"];
const LANDING_SCREENS = ["home", "auth", "setup"];

export function shouldHoldLandingControls(previous, next, animate) {
  return animate === true && (previous === "profile" || previous === "settings") && LANDING_SCREENS.includes(next);
}

const nextFrame = (callback) => globalThis.requestAnimationFrame(callback);
const afterSlide = (callback) => globalThis.setTimeout(callback, 520);

export function createScreenTransition(panels, frame = nextFrame, delay = afterSlide) {
  let current = null;
  let generation = 0;

  return function transition(next, animate = true, settled = () => {}) {
    if (next === current) {
      settled();
      return;
    }
    const previous = current;
    const ticket = ++generation;
    current = next;
    const moving = animate && previous !== null;
    const route = next === "settings" || previous === "settings" ? "settings" : "profile";

    for (const name of PANELS) {
      const panel = panels[name];
      if (!panel) continue;
      const isNext = name === next;
      panel.inert = !isNext;
      panel.setAttribute("aria-hidden", isNext ? "false" : "true");
      panel.hidden = !isNext && !(moving && name === previous);
      panel.dataset.route = route;
      panel.dataset.motion = isNext ? (moving ? "entering" : "active") : "leaving";
    }

    if (!moving) {
      settled();
      return;
    }
    frame(() => frame(() => {
      if (ticket === generation && panels[next]) panels[next].dataset.motion = "active";
    }));
    delay(() => {
      if (ticket !== generation) return;
      // Animation frames may not come (a window the system does not draw):
      // the panel still ends in place, only without its slide.
      if (panels[next]) panels[next].dataset.motion = "active";
      for (const name of PANELS) {
        if (name !== next && panels[name]) panels[name].hidden = true;
      }
      settled();
    });
  };
}
