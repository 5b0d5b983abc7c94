// The avatar viewer: the player's figure beside the screens, built on the
// skin viewer kit. The page loads the bundle made from this file
// (vendor/avatar.js) and uses its four exports.
import { IdleAnimation, SkinViewer, WalkingAnimation } from "skinview3d";
import { LinearSRGBColorSpace } from "three";
import { IDLE_FPS, MOTION_FPS, createFrameLoop, createSwayGate } from "./avatar-frames.mjs";
import { approachHead, kitModel, pointerLook, restoreAvatarPose } from "./avatar-pose.mjs";
import { applyPose, capturePose, createPoseTransition } from "./avatar-transition.mjs";
import { sealSkinUvSeams } from "./avatar-uv.mjs";

const DEFAULT_SKIN = "assets/brand/default-skin.png";
const UNAVAILABLE = "Предпросмотр скина недоступен";
const PROFILE_ZOOM = 0.84;
const SCENE_ZOOM = 1.85;
const SCENE_DROP = -7.5;
// Beside the sign-in, nickname and home screens the figure is a faint
// backdrop, drawn at this share of the display's resolution and without the
// kit's full-canvas anti-aliasing pass: under software rendering those two
// cost far more than the figure itself. The profile figure, which the player
// looks at and turns, keeps the full path.
const BACKDROP_SCALE = 0.5;
// The context the kit's renderer takes over: a transparent canvas, no
// stencil buffer (nothing draws with one) and no copy of the picture kept
// between frames.
const CONTEXT = {
  alpha: true, depth: true, stencil: false, antialias: false, premultipliedAlpha: true,
  preserveDrawingBuffer: false, powerPreference: "low-power",
};

let viewer = null;
let currentScreen = "updater";
let paused = false;
let loadQueue = Promise.resolve();
let appearanceEpoch = 0;
let loadedAppearance = null;
let walkEnabled = false;
let spinEnabled = false;
let look = { x: 0, y: 0 };
let poseTransition = null;
let frames = null;
const sway = createSwayGate();
let contextLost = false;
const reduced = globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;

const idle = new IdleAnimation();
const walking = new WalkingAnimation();
walking.speed = 0.55;
walking.headBobbing = false;

const $ = (id) => document.getElementById(id);
const stage = () => $("avatar-stage");
const stageShown = () => !stage().hidden;
const onSettings = () => document.body.dataset.screen === "settings";
const transitionRunning = () => poseTransition !== null && poseTransition.active;

// Probing on a spare canvas keeps the 3-D library from reporting a failed
// context as an error when the machine has no WebGL at all.
function webglAvailable() {
  try {
    const probe = document.createElement("canvas");
    const context = probe.getContext("webgl2") || probe.getContext("webgl");
    if (!context) return false;
    context.getExtension("WEBGL_lose_context")?.loseContext();
    return true;
  } catch {
    return false;
  }
}

const backdrop = () => currentScreen !== "profile";

const swayAngles = (player) => [player.skin.leftArm.rotation.z, player.skin.rightArm.rotation.z,
  player.cape.rotation.x];

function paint() {
  if (backdrop()) viewer.renderer.render(viewer.scene, viewer.camera);
  else viewer.render();
  sway.drawn(swayAngles(viewer.playerObject));
}

function applyResolution() {
  const ratio = (globalThis.devicePixelRatio || 1) * (backdrop() ? BACKDROP_SCALE : 1);
  if (viewer.renderer.getPixelRatio() === ratio) return;
  viewer.renderer.setPixelRatio(ratio);
  viewer.updateComposerSize();
}

function drawFrame() {
  if (!viewer || document.hidden || !stageShown() || contextLost) return;
  paint();
}

// The loop animates the figure only while something on it moves: the idle
// sway beside the sign-in, nickname and home screens (not while the game
// runs), and walking or spinning on the profile. A profile figure at rest
// waits for the player's drag.
function loopRuns() {
  if (document.hidden || onSettings() || !stageShown() || currentScreen === "updater" || reduced) return false;
  if (currentScreen === "profile") return walkEnabled || spinEnabled;
  return !paused;
}

// With the loop stopped the head still turns to the pointer, on frames that
// run only while it moves.
function headMayEase() {
  return !reduced && !document.hidden && !transitionRunning() && currentScreen !== "profile" && !onSettings() &&
    stageShown();
}

// The frame rate wanted now; 0 when nothing needs a frame. A transition
// draws on frames of its own and resumes the loop when it settles.
function wantedRate() {
  if (!viewer || contextLost || transitionRunning()) return 0;
  if (loopRuns()) return currentScreen === "profile" ? MOTION_FPS : IDLE_FPS;
  return headMayEase() ? MOTION_FPS : 0;
}

function frame(step) {
  const rate = wantedRate();
  if (rate === 0) return 0;
  const player = viewer.playerObject;
  let moving;
  if (currentScreen === "profile") {
    if (walkEnabled) walking.update(player, step);
    if (spinEnabled && !(viewer.controls.enableRotate && viewer.isUserRotating)) {
      viewer.playerWrapper.rotation.y += step * viewer.autoRotateSpeed;
    }
    moving = true;
  } else {
    if (loopRuns()) idle.update(player, step);
    moving = approachHead(player.skin.head.rotation, look, step);
  }
  viewer.controls.update();
  if (currentScreen === "profile" || moving || sway.worthDrawing(swayAngles(player))) paint();
  if (moving) return MOTION_FPS;
  return loopRuns() ? rate : 0;
}

function syncPause() {
  const rate = wantedRate();
  if (rate === 0) frames?.stop();
  else frames.wake(rate);
}

function refreshButtons() {
  const buttons = [[$("avatar-animation"), walkEnabled, "ходьбу"], [$("avatar-spin"), spinEnabled, "автоповорот"]];
  for (const [button, on, what] of buttons) {
    const label = `${on ? "Выключить" : "Включить"} ${what}`;
    button.setAttribute("aria-pressed", String(on));
    button.setAttribute("aria-label", label);
    button.title = label;
    button.disabled = reduced || transitionRunning();
  }
}

function layout() {
  const profile = currentScreen === "profile";
  if (!transitionRunning()) {
    viewer.zoom = profile ? PROFILE_ZOOM : SCENE_ZOOM;
    viewer.playerObject.position.set(0, profile ? 0 : SCENE_DROP, 0);
  }
  viewer.controls.enableRotate = profile && !transitionRunning();
}

function pointerMoved(event) {
  if (!viewer || onSettings() || reduced || transitionRunning()) return;
  if (currentScreen !== "auth" && currentScreen !== "home") return;
  if (!stageShown() || !stage().classList.contains("avatar-visible")) return;
  look = pointerLook(event.clientX, event.clientY, $("skin-canvas").getBoundingClientRect());
  if (headMayEase()) frames.wake(MOTION_FPS);
}

function pointerGone() {
  if (!viewer) return;
  look = { x: 0, y: 0 };
  if (headMayEase()) frames.wake(MOTION_FPS);
}

function toggleAllowed() {
  return viewer !== null && currentScreen === "profile" && !reduced && !transitionRunning();
}

export function initAvatar() {
  const canvas = $("skin-canvas");
  const note = $("skin-note");
  if (!webglAvailable()) {
    note.textContent = UNAVAILABLE;
    return;
  }
  try {
    const host = stage();
    if (!canvas.getContext("webgl2", CONTEXT)) canvas.getContext("webgl", CONTEXT);
    // The kit's own loop draws every display frame; the page paces its own.
    viewer = new SkinViewer({
      canvas,
      width: host.clientWidth || 540,
      height: host.clientHeight || 600,
      renderPaused: true,
      pixelRatio: globalThis.devicePixelRatio || 1,
    });
  } catch {
    viewer = null;
    note.textContent = UNAVAILABLE;
    return;
  }
  // A missing default skin shows up on the first appearance load instead.
  viewer.loadSkin(DEFAULT_SKIN, { model: "default" })?.catch(() => {});
  viewer.background = null;
  // The kit's anti-aliasing pass writes the scene's colours as they are; the
  // direct drawing of the backdrop must show the same colours.
  viewer.renderer.outputColorSpace = LinearSRGBColorSpace;
  viewer.fov = 35;
  viewer.controls.enableZoom = false;
  viewer.controls.enablePan = false;
  viewer.autoRotateSpeed = 0.6;

  poseTransition = createPoseTransition((pose) => {
    applyPose(viewer, pose);
    drawFrame();
  }, () => {
    viewer.controls.enabled = true;
    viewer.controls.enableRotate = currentScreen === "profile";
    refreshButtons();
    syncPause();
  });
  frames = createFrameLoop(frame);

  document.addEventListener("pointermove", pointerMoved);
  document.documentElement.addEventListener("pointerleave", pointerGone);
  globalThis.addEventListener("blur", pointerGone);

  $("avatar-animation").addEventListener("click", () => {
    if (!toggleAllowed()) return;
    walkEnabled = !walkEnabled;
    viewer.playerObject.resetJoints();
    refreshButtons();
    syncPause();
    drawFrame();
  });
  $("avatar-spin").addEventListener("click", () => {
    if (!toggleAllowed()) return;
    spinEnabled = !spinEnabled;
    viewer.autoRotate = spinEnabled;
    refreshButtons();
    syncPause();
  });

  viewer.controls.addEventListener("change", () => drawFrame());
  canvas.addEventListener("webglcontextlost", () => {
    contextLost = true;
    frames.stop();
  });
  canvas.addEventListener("webglcontextrestored", () => {
    contextLost = false;
    drawFrame();
    syncPause();
  });
  new ResizeObserver(() => {
    const host = stage();
    if (host.clientWidth > 0 && host.clientHeight > 0) {
      viewer.setSize(host.clientWidth, host.clientHeight);
      applyResolution();
      layout();
      drawFrame();
    }
  }).observe(stage());
  document.addEventListener("visibilitychange", () => {
    syncPause();
    drawFrame();
  });

  restoreAvatarPose(viewer, false);
  applyResolution();
  refreshButtons();
  layout();
  syncPause();
}

export function setAppearance({ skinData = null, capeData = null, model = "classic" } = {}) {
  if (!viewer) return Promise.resolve();
  const key = JSON.stringify([skinData, capeData, model]);
  if (key === loadedAppearance) {
    if (!stageShown() && currentScreen !== "profile") {
      look = { x: 0, y: 0 };
      restoreAvatarPose(viewer, false);
    }
    return Promise.resolve();
  }
  const ticket = ++appearanceEpoch;
  const load = async () => {
    if (ticket !== appearanceEpoch) return;
    await viewer.loadSkin(skinData ?? DEFAULT_SKIN, { model: kitModel(model) });
    if (ticket !== appearanceEpoch) return;
    sealSkinUvSeams(viewer.playerObject.skin);
    if (capeData) await viewer.loadCape(capeData);
    else viewer.resetCape();
    if (ticket !== appearanceEpoch) return;
    loadedAppearance = key;
    if (currentScreen !== "profile" && !transitionRunning()) {
      look = { x: 0, y: 0 };
      restoreAvatarPose(viewer, false);
      layout();
    }
    $("skin-note").textContent = "";
    drawFrame();
  };
  const queued = loadQueue.then(load, load);
  loadQueue = queued.catch(() => {});
  return queued;
}

export function avatarScreen(screen) {
  if (!viewer) {
    currentScreen = screen;
    return;
  }
  const changed = screen !== currentScreen;
  const framed = (name) => name === "home" || name === "profile";
  const start = changed && framed(currentScreen) && framed(screen) && !reduced && stageShown()
    ? capturePose(viewer) : null;
  if (changed) {
    currentScreen = screen;
    walkEnabled = false;
    spinEnabled = false;
    look = { x: 0, y: 0 };
    poseTransition.cancel();
    restoreAvatarPose(viewer, screen === "profile");
    applyResolution();
    refreshButtons();
  }
  layout();
  if (start) {
    const end = capturePose(viewer);
    applyPose(viewer, start);
    viewer.controls.enabled = false;
    poseTransition.start(start, end);
    refreshButtons();
  }
  syncPause();
  drawFrame();
}

export function setAvatarPaused(value) {
  paused = value === true;
  syncPause();
  drawFrame();
}
