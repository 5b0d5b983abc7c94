// The half-second move between the home and profile framings: poses are
// captured from the viewer, blended and put back, on animation frames of
// their own so the move ends even while the kit's render loop is paused.

export const JOINTS = ["head", "body", "leftArm", "rightArm", "leftLeg", "rightLeg"];

export function capturePose(viewer) {
  const player = viewer.playerObject;
  const joints = {};
  for (const name of JOINTS) joints[name] = player.skin[name].quaternion.clone();
  return {
    zoom: viewer.zoom,
    cameraPosition: viewer.camera.position.clone(),
    cameraQuaternion: viewer.camera.quaternion.clone(),
    target: viewer.controls.target.clone(),
    playerPosition: player.position.clone(),
    playerQuaternion: player.quaternion.clone(),
    wrapperQuaternion: viewer.playerWrapper.quaternion.clone(),
    capeQuaternion: player.cape.quaternion.clone(),
    joints,
  };
}

export function interpolatePose(from, to, t) {
  const joints = {};
  for (const name of JOINTS) joints[name] = from.joints[name].clone().slerp(to.joints[name], t);
  return {
    zoom: from.zoom + (to.zoom - from.zoom) * t,
    cameraPosition: from.cameraPosition.clone().lerp(to.cameraPosition, t),
    cameraQuaternion: from.cameraQuaternion.clone().slerp(to.cameraQuaternion, t),
    target: from.target.clone().lerp(to.target, t),
    playerPosition: from.playerPosition.clone().lerp(to.playerPosition, t),
    playerQuaternion: from.playerQuaternion.clone().slerp(to.playerQuaternion, t),
    wrapperQuaternion: from.wrapperQuaternion.clone().slerp(to.wrapperQuaternion, t),
    capeQuaternion: from.capeQuaternion.clone().slerp(to.capeQuaternion, t),
    joints,
  };
}

// The zoom goes first: setting it moves the camera to the zoom's distance,
// which the captured camera position then overrides.
export function applyPose(viewer, pose) {
  const player = viewer.playerObject;
  viewer.zoom = pose.zoom;
  viewer.camera.position.copy(pose.cameraPosition);
  viewer.camera.quaternion.copy(pose.cameraQuaternion);
  viewer.controls.target.copy(pose.target);
  player.position.copy(pose.playerPosition);
  player.quaternion.copy(pose.playerQuaternion);
  viewer.playerWrapper.quaternion.copy(pose.wrapperQuaternion);
  player.cape.quaternion.copy(pose.capeQuaternion);
  for (const name of JOINTS) player.skin[name].quaternion.copy(pose.joints[name]);
}

export const smoothstep = (t) => t * t * (3 - 2 * t);

const requestFrame = (callback) => globalThis.requestAnimationFrame(callback);
const cancelRequestedFrame = (id) => globalThis.cancelAnimationFrame(id);
const clockNow = () => globalThis.performance.now();

export function createPoseTransition(apply, settled, frame = requestFrame, cancelFrame = cancelRequestedFrame,
  now = clockNow, duration = 500) {
  let active = false;
  let ticket = 0;
  let pending = null;

  function cancel() {
    ticket += 1;
    if (pending !== null) cancelFrame(pending);
    pending = null;
    active = false;
  }

  function start(from, to) {
    cancel();
    active = true;
    const mine = ticket;
    const began = now();
    const step = (time) => {
      if (mine !== ticket) return;
      pending = null;
      const at = Number.isFinite(time) ? time : now();
      const progress = Math.min(1, Math.max(0, (at - began) / duration));
      apply(interpolatePose(from, to, smoothstep(progress)));
      if (progress >= 1) {
        active = false;
        settled();
      } else {
        pending = frame(step);
      }
    };
    pending = frame(step);
  }

  return {
    start,
    cancel,
    get active() { return active; },
  };
}
