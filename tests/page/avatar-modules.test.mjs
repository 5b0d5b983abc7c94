// The avatar's pose, head and transition code and the texture seam seal, run
// in Node on the 3-D library and the kit's player model from the bundle's
// build folder (npm ci in ui-build/avatar).
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { describe, it } from "node:test";
import { pathToFileURL } from "node:url";
import { approachHead, BODY_YAW, kitModel, pointerLook, restoreAvatarPose } from "../../ui/js/avatar-pose.mjs";
import {
  applyPose, capturePose, createPoseTransition, interpolatePose, smoothstep,
} from "../../ui/js/avatar-transition.mjs";
import { sealSkinUvSeams } from "../../ui/js/avatar-uv.mjs";
import { IDLE_FPS, MOTION_FPS, SWAY_STEP, createFrameLoop, createSwayGate } from "../../ui/js/avatar-frames.mjs";

// Resolved from the build folder, so the tests run on the pinned versions.
const buildFolder = new URL("../../ui-build/avatar/", import.meta.url);
const require = createRequire(new URL("package.json", buildFolder));
const load = async (name) => import(pathToFileURL(require.resolve(name)).href);
const THREE = await load("three");
const { PlayerObject } = await import(new URL("node_modules/skinview3d/libs/model.js", buildFolder).href);

const close = (actual, expected, what, eps = 1e-9) =>
  assert.ok(Math.abs(actual - expected) <= eps, `${what}: ${actual} is not ${expected}`);

// The parts of the kit's viewer that the pose code touches, with the kit's
// own camera distance rule.
function fakeViewer() {
  const playerObject = new PlayerObject();
  const playerWrapper = new THREE.Group();
  playerWrapper.add(playerObject);
  const camera = new THREE.PerspectiveCamera(35);
  const controls = { target: new THREE.Vector3(3, 2, 1), enabled: false, enableRotate: true, autoRotate: true };
  let zoom = 1;
  const adjust = () => {
    const distance = Math.min(256, Math.max(10, 4.5 + 16.5 / Math.tan((camera.fov / 360) * Math.PI) / zoom));
    camera.position.multiplyScalar(distance / camera.position.length());
  };
  return {
    playerObject, playerWrapper, camera, controls, autoRotate: true,
    get zoom() { return zoom; },
    set zoom(value) { zoom = value; adjust(); },
    resetCameraPose() { camera.position.set(0, 0, 1); camera.rotation.set(0, 0, 0); adjust(); },
  };
}

describe("head following the pointer", () => {
  const canvas = { left: 100, top: 50, width: 400, height: 500 };
  const rows = [
    { what: "centre line at the head's height", x: 300, y: 50 + 0.414 * 500, look: { x: 0, y: -BODY_YAW } },
    { what: "left edge, mid-height", x: 100, y: 300, look: { x: 0.26 * Math.tanh(0.086 / 0.8), y: 0.42 * Math.tanh(-0.5 / 1.4) - 0.3 } },
    { what: "right edge, top", x: 500, y: 50, look: { x: 0.26 * Math.tanh(-0.414 / 0.8), y: 0.42 * Math.tanh(0.5 / 1.4) - 0.3 } },
    { what: "far outside below", x: 5000, y: 5000, look: { x: 0.26 * Math.tanh(9.486 / 0.8), y: 0.42 * Math.tanh(11.75 / 1.4) - 0.3 } },
    { what: "a canvas under 2 px wide", x: 300, y: 300, rect: { ...canvas, width: 1 }, look: { x: 0, y: -0.3 } },
    { what: "a canvas under 2 px high", x: 300, y: 300, rect: { ...canvas, height: 1.5 }, look: { x: 0, y: -0.3 } },
  ];
  for (const row of rows) {
    it(row.what, () => {
      const look = pointerLook(row.x, row.y, row.rect ?? canvas);
      close(look.x, row.look.x, "pitch");
      close(look.y, row.look.y, "yaw");
    });
  }

  it("eases by 1 - e^(-5 step), with the step held to 0..0.1 s", () => {
    const rows = [
      { step: 0.016, weight: 1 - Math.exp(-0.08) },
      { step: 0.1, weight: 1 - Math.exp(-0.5) },
      { step: 2, weight: 1 - Math.exp(-0.5) },
      { step: -1, weight: 0 },
      { step: Number.NaN, weight: 0 },
    ];
    for (const { step, weight } of rows) {
      const head = { x: 0, y: 0 };
      assert.equal(approachHead(head, { x: 0.2, y: -0.4 }, step), true, `step ${step}`);
      close(head.x, 0.2 * weight, `pitch after ${step}`);
      close(head.y, -0.4 * weight, `yaw after ${step}`);
    }
  });

  it("snaps onto the target once the distance left is under 0.0005 and reports settled", () => {
    const head = { x: 0.1, y: 0.1 };
    const target = { x: 0.1002, y: 0.1002 };
    assert.equal(approachHead(head, target, 0.01), false);
    assert.deepEqual(head, target);
    let steps = 0;
    const far = { x: 0, y: 0 };
    while (approachHead(far, { x: 0.26, y: -0.72 }, 1 / 60)) steps += 1;
    assert.deepEqual(far, { x: 0.26, y: -0.72 });
    assert.ok(steps > 30 && steps < 200, `settled after ${steps} frames`);
  });
});

describe("rest poses", () => {
  const rows = [
    { profile: true, yaw: 0, rotate: true, distance: 4.5 + 16.5 / Math.tan((35 / 360) * Math.PI) / 0.84, zoom: 0.84 },
    { profile: false, yaw: 0.3, rotate: false, distance: 4.5 + 16.5 / Math.tan((35 / 360) * Math.PI) / 1.85, zoom: 1.85 },
  ];
  for (const row of rows) {
    it(row.profile ? "profile: facing the camera, turnable" : "other screens: turned 0.3 rad, fixed", () => {
      const viewer = fakeViewer();
      viewer.zoom = row.zoom;
      viewer.playerWrapper.rotation.set(0, 2, 0);
      viewer.playerObject.skin.head.rotation.set(0.4, 0.5, 0);
      viewer.playerObject.skin.leftLeg.rotation.set(0.5, 0, 0);
      viewer.camera.position.set(40, 10, -5);
      restoreAvatarPose(viewer, row.profile);
      assert.equal(viewer.autoRotate, false);
      assert.equal(viewer.controls.autoRotate, false);
      assert.equal(viewer.controls.enabled, true);
      assert.equal(viewer.controls.enableRotate, row.rotate);
      assert.deepEqual(viewer.controls.target.toArray(), [0, 0, 0]);
      assert.deepEqual(viewer.playerWrapper.rotation.toArray().slice(0, 3), [0, 0, 0]);
      assert.deepEqual(viewer.playerObject.rotation.toArray().slice(0, 3), [0, row.yaw, 0]);
      assert.deepEqual(viewer.playerObject.skin.head.rotation.toArray().slice(0, 3), [0, 0, 0]);
      assert.deepEqual(viewer.playerObject.skin.leftLeg.rotation.toArray().slice(0, 3), [0, 0, 0]);
      assert.deepEqual(viewer.playerObject.cape.rotation.toArray(), [0.06 * Math.PI, Math.PI, 0, "XZY"]);
      close(viewer.camera.position.x, 0, "camera x");
      close(viewer.camera.position.y, 0, "camera y");
      close(viewer.camera.position.z, row.distance, "camera distance", 1e-6);
    });
  }

  it("the two framings stand about 66.8 and 32.8 units from the model", () => {
    close(rows[0].distance, 66.8, "profile", 0.05);
    close(rows[1].distance, 32.8, "home", 0.05);
  });

  it("maps the service's model names onto the kit's", () => {
    const rows = [["slim", "slim"], ["classic", "default"], [undefined, "default"], ["Slim", "default"], ["default", "default"]];
    for (const [service, kit] of rows) assert.equal(kitModel(service), kit, String(service));
  });
});

describe("pose transition", () => {
  it("eases with smoothstep", () => {
    const rows = [[0, 0], [0.25, 0.15625], [0.5, 0.5], [0.75, 0.84375], [1, 1]];
    for (const [t, eased] of rows) close(smoothstep(t), eased, `t=${t}`);
  });

  // Frames are queued and run with the time a test gives them.
  function frames() {
    const queue = new Map();
    let id = 0;
    return {
      frame: (fn) => { queue.set(++id, fn); return id; },
      cancel: (handle) => queue.delete(handle),
      run(time) { const due = [...queue.values()]; queue.clear(); due.forEach((fn) => fn(time)); },
      get size() { return queue.size; },
    };
  }

  const poseAt = (zoom) => ({
    zoom,
    cameraPosition: new THREE.Vector3(0, 0, zoom * 10),
    cameraQuaternion: new THREE.Quaternion(),
    target: new THREE.Vector3(),
    playerPosition: new THREE.Vector3(0, zoom, 0),
    playerQuaternion: new THREE.Quaternion(),
    wrapperQuaternion: new THREE.Quaternion(),
    capeQuaternion: new THREE.Quaternion(),
    joints: Object.fromEntries(["head", "body", "leftArm", "rightArm", "leftLeg", "rightLeg"]
      .map((name) => [name, new THREE.Quaternion()])),
  });

  it("runs 500 ms on its own frames, applies the eased blend and settles once", () => {
    const clock = frames();
    const applied = [];
    let settled = 0;
    const run = createPoseTransition((pose) => applied.push(pose.zoom), () => { settled += 1; },
      clock.frame, clock.cancel, () => 1000);
    run.start(poseAt(0), poseAt(1));
    assert.equal(run.active, true);
    for (const time of [1000, 1125, 1250, 1375, 1600]) clock.run(time);
    assert.deepEqual(applied.map((z) => Math.round(z * 1e6) / 1e6), [0, 0.15625, 0.5, 0.84375, 1]);
    assert.equal(run.active, false);
    assert.equal(settled, 1);
    assert.equal(clock.size, 0);
  });

  it("a cancelled or restarted transition drops its pending frame", () => {
    const clock = frames();
    const applied = [];
    let settled = 0;
    const run = createPoseTransition((pose) => applied.push(pose.zoom), () => { settled += 1; },
      clock.frame, clock.cancel, () => 0);
    run.start(poseAt(0), poseAt(1));
    clock.run(250);
    run.cancel();
    assert.equal(run.active, false);
    clock.run(600);
    assert.deepEqual(applied, [0.5]);
    run.start(poseAt(1), poseAt(0));
    run.start(poseAt(2), poseAt(0));
    clock.run(500);
    assert.deepEqual(applied, [0.5, 0]);
    assert.equal(settled, 1);
  });

  it("blends positions linearly and rotations spherically, copying every value", () => {
    const from = poseAt(0);
    const to = poseAt(2);
    to.playerQuaternion.setFromAxisAngle(new THREE.Vector3(0, 1, 0), Math.PI / 2);
    const half = interpolatePose(from, to, 0.5);
    assert.deepEqual(half.cameraPosition.toArray(), [0, 0, 10]);
    close(new THREE.Euler().setFromQuaternion(half.playerQuaternion).y, Math.PI / 4, "yaw halfway");
    assert.notEqual(half.playerQuaternion, from.playerQuaternion);
    assert.deepEqual(from.playerQuaternion.toArray(), [0, 0, 0, 1]);
  });

  it("home to profile and back keeps the cape hanging: its yaw stays a yaw", () => {
    const viewer = fakeViewer();
    restoreAvatarPose(viewer, false);
    viewer.zoom = 1.85;
    const home = capturePose(viewer);
    restoreAvatarPose(viewer, true);
    viewer.zoom = 0.84;
    const profile = capturePose(viewer);
    for (const t of [0.3, 1, 0.6, 0]) {
      applyPose(viewer, interpolatePose(profile, home, t));
    }
    const cape = viewer.playerObject.cape.rotation;
    assert.equal(cape.order, "XZY");
    close(cape.x, 0.06 * Math.PI, "cape pitch", 1e-6);
    close(Math.abs(cape.y), Math.PI, "cape yaw", 1e-6);
    close(cape.z, 0, "cape roll", 1e-6);
    // The idle sway writes the pitch; the cape must still point down, not up.
    cape.x = 0.06 * Math.PI + 0.01;
    viewer.playerObject.updateMatrixWorld(true);
    const down = new THREE.Vector3(0, -1, 0).applyQuaternion(viewer.playerObject.cape.quaternion);
    assert.ok(down.y < -0.9, `cape points ${down.toArray()}`);
  });

  it("captured poses do not follow the model, and applying one restores it", () => {
    const viewer = fakeViewer();
    restoreAvatarPose(viewer, false);
    const pose = capturePose(viewer);
    viewer.playerObject.position.set(0, -7.5, 0);
    viewer.playerObject.skin.head.rotation.set(0.2, -0.3, 0);
    viewer.zoom = 0.84;
    assert.deepEqual(pose.playerPosition.toArray(), [0, 0, 0]);
    applyPose(viewer, pose);
    assert.deepEqual(viewer.playerObject.position.toArray(), [0, 0, 0]);
    close(viewer.playerObject.skin.head.quaternion.angleTo(new THREE.Quaternion()), 0, "head at rest");
    assert.equal(viewer.zoom, pose.zoom);
    assert.deepEqual(viewer.camera.position.toArray(), pose.cameraPosition.toArray());
  });
});

describe("texture seam seal", () => {
  const inset = 0.001 / 64;
  const uvsOf = (skin) => skin.getBodyParts().flatMap((part) => [part.innerLayer, part.outerLayer])
    .map((mesh) => mesh.geometry.attributes.uv);

  it("moves every face's coordinates inwards by a thousandth of a texel, once per buffer version", () => {
    const skin = new PlayerObject().skin;
    const before = uvsOf(skin).map((uv) => Array.from(uv.array));
    const versions = uvsOf(skin).map((uv) => uv.version);
    sealSkinUvSeams(skin);
    uvsOf(skin).forEach((uv, b) => {
      assert.equal(uv.version, versions[b] + 1);
      for (let face = 0; face < uv.count; face += 4) {
        const us = [0, 1, 2, 3].map((k) => before[b][(face + k) * 2]);
        const vs = [0, 1, 2, 3].map((k) => before[b][(face + k) * 2 + 1]);
        for (let k = 0; k < 4; k++) {
          const i = face + k;
          const u = before[b][i * 2];
          const v = before[b][i * 2 + 1];
          const du = u === Math.min(...us) ? inset : -inset;
          const dv = v === Math.min(...vs) ? inset : -inset;
          close(uv.getX(i), u + du, `buffer ${b} vertex ${i} u`, 1e-7);
          close(uv.getY(i), v + dv, `buffer ${b} vertex ${i} v`, 1e-7);
        }
      }
    });
    const sealed = uvsOf(skin).map((uv) => Array.from(uv.array));
    sealSkinUvSeams(skin);
    assert.deepEqual(uvsOf(skin).map((uv) => Array.from(uv.array)), sealed, "sealed twice");
  });

  it("seals the arms again after the model changes their coordinates", () => {
    const skin = new PlayerObject().skin;
    sealSkinUvSeams(skin);
    skin.modelType = "slim";
    const arm = skin.leftArm.innerLayer.geometry.attributes.uv;
    const raw = Array.from(arm.array);
    sealSkinUvSeams(skin);
    assert.notDeepEqual(Array.from(arm.array), raw);
    close(arm.getX(0), raw[0] + (raw[0] === Math.min(raw[0], raw[2], raw[4], raw[6]) ? inset : -inset), "slim arm u", 1e-7);
  });
});

describe("paced render loop", () => {
  // A virtual clock: timers fire in order, and an animation frame asked for
  // runs at the same instant.
  function virtualClock() {
    let now = 0;
    let id = 0;
    const timers = new Map();
    const frames = new Map();
    return {
      now: () => now,
      timer: (fn, ms) => { timers.set(++id, { at: now + ms, fn }); return id; },
      clear: (handle) => timers.delete(handle),
      frame: (fn) => { frames.set(++id, fn); return id; },
      cancelFrame: (handle) => frames.delete(handle),
      advance(to) {
        for (;;) {
          const next = [...timers.entries()].sort((a, b) => a[1].at - b[1].at)[0];
          if (!next || next[1].at > to) break;
          timers.delete(next[0]);
          now = next[1].at;
          next[1].fn();
          const due = [...frames.values()];
          frames.clear();
          due.forEach((fn) => fn(now));
        }
        now = to;
      },
      get pending() { return timers.size + frames.size; },
    };
  }

  // Runs a loop whose frames want the given rates in turn (0 once they run out).
  function paced(rates) {
    const clock = virtualClock();
    const drawn = [];
    const loop = createFrameLoop((step) => {
      drawn.push({ at: clock.now(), step });
      return rates.shift() ?? 0;
    }, clock);
    return { clock, drawn, loop };
  }

  it("draws at the rate each frame asks for and stops when a frame asks for none", () => {
    const { clock, drawn, loop } = paced([IDLE_FPS, IDLE_FPS, MOTION_FPS, 0]);
    loop.wake(IDLE_FPS);
    clock.advance(5000);
    const idle = 1000 / IDLE_FPS;
    const motion = 1000 / MOTION_FPS;
    const times = [idle, 2 * idle, 3 * idle, 3 * idle + motion];
    assert.deepEqual(drawn.map((d) => Math.round(d.at)), times.map(Math.round));
    // The first frame after a start advances the animation by nothing.
    assert.deepEqual(drawn.map((d) => Math.round(d.step * 1000)), [0, idle, idle, motion].map(Math.round));
    assert.equal(loop.running, false);
    assert.equal(clock.pending, 0, "nothing left scheduled");
  });

  it("a faster wish brings the next frame forward; a slower one leaves it", () => {
    const { clock, drawn, loop } = paced([IDLE_FPS, 0]);
    loop.wake(MOTION_FPS);
    loop.wake(IDLE_FPS);
    clock.advance(40);
    assert.equal(drawn.length, 1, "drawn at the faster rate");
    loop.wake(MOTION_FPS);
    clock.advance(40 + 1000 / MOTION_FPS);
    assert.equal(drawn.length, 2, "the pending slow frame was brought forward");
    assert.equal(loop.running, false);
  });

  it("stop drops the pending frame, and a wake for no rate starts nothing", () => {
    const { clock, drawn, loop } = paced([IDLE_FPS, IDLE_FPS, IDLE_FPS]);
    const idle = 1000 / IDLE_FPS;
    loop.wake(0);
    assert.equal(loop.running, false);
    loop.wake(IDLE_FPS);
    clock.advance(idle + 10);
    loop.stop();
    assert.equal(clock.pending, 0);
    clock.advance(1000);
    assert.equal(drawn.length, 1);
    loop.wake(IDLE_FPS);
    clock.advance(1000 + idle + 10);
    assert.equal(drawn[1].step, 0, "time paused while stopped");
  });

  it("the idle sway skips only frames that would repeat the last picture", () => {
    // The kit's idle sway: both arms at ±0.03 rad around their rest, the cape
    // at ±0.01, over 2 × progress.
    const angles = (seconds) => {
      const t = seconds * 2;
      return [Math.cos(t) * 0.03 + 0.0628, Math.cos(t + Math.PI) * 0.03 - 0.0628, Math.sin(t) * 0.01 + 0.188];
    };
    const gate = createSwayGate();
    assert.equal(gate.worthDrawing(angles(0)), true, "nothing drawn yet");
    let draws = 0;
    let shown = null;
    const ticks = 10 * IDLE_FPS;
    for (let i = 0; i < ticks; i++) {
      const now = angles(i / IDLE_FPS);
      if (gate.worthDrawing(now)) {
        gate.drawn(now);
        shown = now;
        draws += 1;
      }
      // What the screen shows never lags the pose by a step or more.
      assert.ok(now.every((angle, k) => Math.abs(angle - shown[k]) < SWAY_STEP), `tick ${i}`);
      // Mid-swing, where the arms move fastest, every tick draws.
      if (Math.abs(Math.sin(2 * i / IDLE_FPS)) > 0.9) assert.equal(shown, now, `mid-swing tick ${i}`);
    }
    assert.ok(draws < ticks * 0.85 && draws > ticks * 0.4, `${draws} of ${ticks} frames drawn`);
    // A picture drawn by anything else counts as the one on the screen.
    gate.drawn(angles(0));
    assert.equal(gate.worthDrawing(angles(0.01)), false);
  });
});
