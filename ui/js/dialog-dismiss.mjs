// Closes a modal dialog on a primary click whose press and release both land
// on its backdrop, so selecting text from inside outwards does not close it.

function outside(dialog, event) {
  if (event.target !== dialog) return false;
  const box = dialog.getBoundingClientRect();
  return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
}

export function bindDialogDismiss(dialog) {
  let pressedOutside = false;
  const clear = () => { pressedOutside = false; };

  dialog.addEventListener("pointerdown", (event) => {
    pressedOutside = event.button === 0 && outside(dialog, event);
  });
  dialog.addEventListener("pointercancel", clear);
  dialog.addEventListener("close", clear);
  dialog.addEventListener("click", (event) => {
    const close = pressedOutside && event.button === 0 && outside(dialog, event) && dialog.open;
    clear();
    if (close) dialog.close();
  });
}
