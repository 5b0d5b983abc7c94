// Rest poses of the avatar and the head that follows the pointer. Works on the
// viewer's own objects, so it needs no import of the 3-D library.

// Outside the profile the figure stands turned a little towards the page.
export const BODY_YAW = 0.3;
const CAPE_PITCH = 0.06 * Math.PI;

// The service names the arm models "classic" and "slim"; the kit calls the
// wide one "default". Anything unknown wears the wide arms.
export function kitModel(model) {
  return model === "slim" ? "slim" : "default";
}

export function restoreAvatarPose(viewer, profilePose) {
  viewer.autoRotate = false;
  viewer.controls.autoRotate = false;
  viewer.controls.enabled = true;
  viewer.playerWrapper.rotation.set(0, 0, 0);
  viewer.playerObject.rotation.set(0, profilePose ? 0 : BODY_YAW, 0);
  viewer.playerObject.skin.resetJoints();
  // XZY keeps the cape's half turn a yaw through quaternion round trips; in
  // XYZ it comes back as a roll and the idle sway then flips the cape up.
  viewer.playerObject.cape.rotation.set(CAPE_PITCH, Math.PI, 0, "XZY");
  viewer.controls.target.set(0, 0, 0);
  viewer.resetCameraPose();
  viewer.camera.lookAt(0, 0, 0);
  viewer.controls.enableRotate = profilePose === true;
}

// The head's target (pitch x, yaw y) relative to the torso for a pointer at
// (x, y) over the canvas rectangle. On the centre line the yaw cancels the
// body's turn, so the face looks at the camera.
export function pointerLook(x, y, rect) {
  if (!(rect.width >= 2) || !(rect.height >= 2)) return { x: 0, y: -BODY_YAW };
  const h = (x - rect.left) / rect.width - 0.5;
  const v = (y - rect.top) / rect.height - 0.414;
  return { x: 0.26 * Math.tanh(v / 0.8), y: 0.42 * Math.tanh(h / 1.4) - BODY_YAW };
}

// Eases the head towards the target by an exponential step; returns whether
// it is still moving (false once it has snapped onto the target).
export function approachHead(rotation, target, step) {
  const dt = Number.isFinite(step) ? Math.min(0.1, Math.max(0, step)) : 0;
  const weight = 1 - Math.exp(-5 * dt);
  rotation.x += weight * (target.x - rotation.x);
  rotation.y += weight * (target.y - rotation.y);
  if (Math.abs(target.x - rotation.x) + Math.abs(target.y - rotation.y) < 0.0005) {
    rotation.x = target.x;
    rotation.y = target.y;
    return false;
  }
  return true;
}
