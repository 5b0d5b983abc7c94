// Keeps the web view from acting like a browser: no reload, print, find,
// zoom, history or developer keys, no context menu, no Ctrl+wheel zoom.

const FUNCTION_KEYS = new Set(["f5", "f7", "f11", "f12"]);
const HISTORY_KEYS = new Set(["arrowleft", "arrowright", "home"]);
const COMMAND_KEYS = new Set([..."rpsufglontwdhjkbe", "+", "-", "=", "0"]);
const COMMAND_SHIFT_KEYS = new Set(["i", "c"]);

// The character each physical key gives on a Latin layout. A layout that
// gives no Latin character there (Russian: Ctrl+К on the R key) must still
// be caught, as the browser itself maps its shortcuts that way.
const PHYSICAL = new Map([
  ...[..."abcdefghijklmnopqrstuvwxyz"].map((c) => [`Key${c.toUpperCase()}`, c]),
  ["Digit0", "0"], ["Numpad0", "0"], ["Minus", "-"], ["NumpadSubtract", "-"],
  ["Equal", "="], ["NumpadAdd", "+"],
]);

function keyOf(event) {
  const key = typeof event.key === "string" ? event.key.toLowerCase() : "";
  // A printable ASCII character is the layout's own answer; keep it, so a
  // Latin layout that moves letters around is judged by its letters.
  if (key.length === 1 && key.charCodeAt(0) < 0x80) return key;
  if (key.length > 1 && key !== "unidentified" && key !== "process" && key !== "dead") return key;
  return PHYSICAL.get(event.code) ?? key;
}

export function isBlockedKey(event) {
  const key = keyOf(event);
  const command = event.ctrlKey || event.metaKey;
  if (FUNCTION_KEYS.has(key)) return true;
  if (event.altKey && !command && HISTORY_KEYS.has(key)) return true;
  if (command && !event.altKey && COMMAND_KEYS.has(key)) return true;
  if (command && event.shiftKey && !event.altKey && COMMAND_SHIFT_KEYS.has(key)) return true;
  return false;
}

export function installBrowserControls(document) {
  document.addEventListener("contextmenu", (event) => event.preventDefault());
  document.addEventListener("keydown", (event) => {
    if (!isBlockedKey(event)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, { capture: true });
  document.addEventListener("wheel", (event) => {
    if (event.ctrlKey || event.metaKey) event.preventDefault();
  }, { passive: false });
}
