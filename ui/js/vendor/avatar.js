// Stand-in for the avatar viewer bundle: the same four exports, no 3-D figure.
// The page works the same with it; the stage simply stays empty.

export function initAvatar() {}

export function setAppearance() {
  return Promise.resolve();
}

export function avatarScreen() {}

export function setAvatarPaused() {}
