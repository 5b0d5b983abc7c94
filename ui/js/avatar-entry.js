// The avatar viewer: the player's figure beside the screens, built on the
// skin viewer kit. The page loads the bundle made from this file
// (vendor/avatar.js) and uses its four exports.
import { FunctionAnimation, IdleAnimation, SkinViewer, WalkingAnimation } from "skinview3d";
import { approachHead, kitModel, pointerLook, restoreAvatarPose } from "./avatar-pose.mjs";
import { applyPose, capturePose, createPoseTransition } from "./avatar-transition.mjs";
import { sealSkinUvSeams } from "./avatar-uv.mjs";

const DEFAULT_SKIN = "assets/brand/default-skin.png";
const UNAVAILABLE = "Предпросмотр скина недоступен";
const PROFILE_ZOOM = 0.84;
const SCENE_ZOOM = 1.85;
const SCENE_DROP = -7.5;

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
let headFrame = 0;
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

function drawFrame() {
  if (!viewer || !viewer.renderPaused) return;
  if (document.hidden || !stageShown() || contextLost) return;
  viewer.render();
}

function shouldPause() {
  const profileMotion = currentScreen === "profile" && (walkEnabled || spinEnabled);
  return (paused && !profileMotion) || document.hidden || onSettings() || !stageShown() ||
    currentScreen === "updater";
}

function headMayEase() {
  return viewer.renderPaused && !document.hidden && !transitionRunning() && currentScreen !== "profile" &&
    !onSettings() && stageShown();
}

// While the loop is paused the head still turns, on one chain of frames that
// draws only while the head moves.
function easeHeadWhilePaused() {
  if (!viewer || headFrame !== 0 || reduced || !headMayEase()) return;
  let last = globalThis.performance.now();
  const step = (time) => {
    headFrame = 0;
    if (!headMayEase()) return;
    const moving = approachHead(viewer.playerObject.skin.head.rotation, look, (time - last) / 1000);
    last = time;
    drawFrame();
    if (moving) headFrame = globalThis.requestAnimationFrame(step);
  };
  headFrame = globalThis.requestAnimationFrame(step);
}

function syncPause() {
  if (!viewer) return;
  viewer.renderPaused = shouldPause();
  easeHeadWhilePaused();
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

function animate(player, progress, delta) {
  if (!stageShown()) {
    // The kit asks for its next frame after this call returns; pausing once
    // the frame is over cancels that request, so the loop really stops.
    queueMicrotask(() => {
      if (!stageShown()) viewer.renderPaused = true;
    });
    return;
  }
  if (transitionRunning() || reduced) return;
  if (currentScreen === "profile") {
    if (walkEnabled) walking.update(player, delta);
    return;
  }
  idle.update(player, delta);
  approachHead(player.skin.head.rotation, look, delta);
}

function pointerMoved(event) {
  if (!viewer || onSettings() || reduced || transitionRunning()) return;
  if (currentScreen !== "auth" && currentScreen !== "home") return;
  if (!stageShown() || !stage().classList.contains("avatar-visible")) return;
  look = pointerLook(event.clientX, event.clientY, $("skin-canvas").getBoundingClientRect());
  easeHeadWhilePaused();
}

function pointerGone() {
  if (!viewer) return;
  look = { x: 0, y: 0 };
  easeHeadWhilePaused();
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
    viewer = new SkinViewer({
      canvas,
      width: host.clientWidth || 540,
      height: host.clientHeight || 600,
    });
  } catch {
    viewer = null;
    note.textContent = UNAVAILABLE;
    return;
  }
  // A missing default skin shows up on the first appearance load instead.
  viewer.loadSkin(DEFAULT_SKIN, { model: "default" })?.catch(() => {});
  viewer.background = null;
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
  });
  viewer.animation = new FunctionAnimation(animate);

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
  canvas.addEventListener("webglcontextlost", () => { contextLost = true; });
  canvas.addEventListener("webglcontextrestored", () => { contextLost = false; drawFrame(); });
  new ResizeObserver(() => {
    const host = stage();
    if (host.clientWidth > 0 && host.clientHeight > 0) {
      viewer.setSize(host.clientWidth, host.clientHeight);
      layout();
      drawFrame();
    }
  }).observe(stage());
  document.addEventListener("visibilitychange", () => {
    syncPause();
    drawFrame();
  });

  restoreAvatarPose(viewer, false);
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
