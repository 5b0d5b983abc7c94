// The avatar's render loop, paced. Software rendering pays for every frame in
// full, so the loop draws only as often as the motion needs: each frame's
// callback returns the frame rate it wants next (0 stops the loop). The wait
// between frames is a timer; the frame itself still runs on an animation
// frame, so nothing is drawn while the page is not being rendered.

const requestFrame = (callback) => globalThis.requestAnimationFrame(callback);
const cancelRequestedFrame = (id) => globalThis.cancelAnimationFrame(id);
const setTimer = (callback, ms) => globalThis.setTimeout(callback, ms);
const clearTimer = (id) => globalThis.clearTimeout(id);
const clockNow = () => globalThis.performance.now();

// The idle sway moves a fingertip by at most two pixels of the backdrop's
// half-resolution picture between frames at this rate, so a faster one would
// show little more; a turning head, a walk or a spin needs the faster one.
export const IDLE_FPS = 6;
export const MOTION_FPS = 30;

export function createFrameLoop(render, { frame = requestFrame, cancelFrame = cancelRequestedFrame, timer = setTimer,
  clear = clearTimer, now = clockNow } = {}) {
  let pendingTimer = null;
  let pendingFrame = null;
  let due = Infinity;
  let last = null;

  function run(time) {
    pendingFrame = null;
    const at = Number.isFinite(time) ? time : now();
    const step = last === null ? 0 : Math.max(0, at - last) / 1000;
    last = at;
    const fps = render(step);
    if (fps > 0) plan(fps);
    else last = null;
  }

  // The next frame one interval after the last one; an earlier wish replaces
  // a later pending one, a later wish leaves it.
  function plan(fps) {
    if (pendingFrame !== null) return;
    const at = (last ?? now()) + 1000 / fps;
    if (pendingTimer !== null) {
      if (at >= due) return;
      clear(pendingTimer);
    }
    due = at;
    pendingTimer = timer(() => {
      pendingTimer = null;
      due = Infinity;
      pendingFrame = frame(run);
    }, Math.max(0, at - now()));
  }

  function stop() {
    if (pendingTimer !== null) clear(pendingTimer);
    if (pendingFrame !== null) cancelFrame(pendingFrame);
    pendingTimer = null;
    pendingFrame = null;
    due = Infinity;
    last = null;
  }

  return {
    // Asks for frames at this rate from now on, unless one is already due
    // sooner; the first frame after a stop advances time by zero.
    wake(fps) {
      if (fps > 0) plan(fps);
    },
    stop,
    get running() { return pendingTimer !== null || pendingFrame !== null; },
  };
}

// The idle sway turns the arms by a few hundredths of a radian, slowly near
// the ends of each swing: a frame there would repeat the last one to within a
// pixel or so. A sway frame is drawn only once some tracked angle has moved
// this far since the picture on the screen was drawn: a little less than the
// mid-swing's step at the idle rate (0.01 rad, two pixels at a fingertip), so
// the picture never lags more than it did between frames, and mid-swing still
// gets every frame.
export const SWAY_STEP = 0.008;

export function createSwayGate(step = SWAY_STEP) {
  let shown = null;
  return {
    // The angles the picture on the screen was drawn with.
    drawn(angles) { shown = [...angles]; },
    // Whether the angles now differ enough from the drawn ones to be seen.
    worthDrawing(angles) {
      return shown === null || angles.length !== shown.length ||
        angles.some((angle, i) => Math.abs(angle - shown[i]) >= step);
    },
  };
}
