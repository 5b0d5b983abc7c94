// Fades the avatar stage in and out. The class that fades it in is added two
// frames after the stage is displayed, so the fade actually runs; a stale
// fade-in or hide is dropped by its ticket.

const nextFrame = (callback) => globalThis.requestAnimationFrame(callback);

export function createAvatarVisibility(stage, frame = nextFrame, hideDelay = 440) {
  let phase = "hidden";
  let ticket = 0;
  stage.hidden = true;
  stage.classList.remove("avatar-visible");

  return function setVisible(visible) {
    if (visible) {
      if (phase === "entering" || phase === "visible") return;
      const mine = ++ticket;
      phase = "entering";
      stage.hidden = false;
      frame(() => frame(() => {
        if (mine !== ticket || phase !== "entering") return;
        phase = "visible";
        stage.classList.add("avatar-visible");
      }));
      return;
    }
    if (phase === "visible") {
      const mine = ++ticket;
      stage.classList.remove("avatar-visible");
      phase = "leaving";
      globalThis.setTimeout(() => {
        if (mine !== ticket || phase !== "leaving") return;
        stage.hidden = true;
        phase = "hidden";
      }, hideDelay);
    } else if (phase === "entering") {
      ticket += 1;
      stage.classList.remove("avatar-visible");
      stage.hidden = true;
      phase = "hidden";
    }
  };
}
