// How a chosen game nickname reads before it is sent: the text the player
// will see and whether the service would take it.
import { NICKNAME_PATTERN } from "./auth-flow.mjs";

export function nicknamePreview(value) {
  const nickname = typeof value === "string" ? value : "";
  return { nickname, valid: NICKNAME_PATTERN.test(nickname) };
}
