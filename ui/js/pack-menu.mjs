// A button with a list box of options: opens by click or arrow keys, moves
// through the options by keyboard, closes on Escape, a choice or any press
// or focus outside.
export function createPackMenu(button, list) {
  const options = () => Array.from(list.querySelectorAll("[role='option']"));
  const isOpen = () => !list.hidden;

  // Focus moved by keys is drawn even when the list was opened with the
  // pointer, which the browser's own focus-visible rule would not show.
  const byKeyboard = (on) => {
    if (on) list.dataset.keyboard = "true";
    else delete list.dataset.keyboard;
  };

  function open(keyboard = false) {
    if (button.disabled) return;
    byKeyboard(keyboard);
    list.hidden = false;
    button.setAttribute("aria-expanded", "true");
    const all = options();
    const target = all.find((option) => option.getAttribute("aria-selected") === "true") ?? all[0];
    target?.focus();
  }

  function close(focus = false) {
    list.hidden = true;
    button.setAttribute("aria-expanded", "false");
    if (focus) button.focus();
  }

  button.addEventListener("click", () => (isOpen() ? close() : open()));
  button.addEventListener("keydown", (event) => {
    if (!["ArrowUp", "ArrowDown", "Home", "End"].includes(event.key)) return;
    event.preventDefault();
    open(true);
  });

  list.addEventListener("keydown", (event) => {
    const all = options();
    const index = all.indexOf(document.activeElement);
    let next = null;
    if (event.key === "Escape") {
      event.preventDefault();
      close(true);
      return;
    }
    if (event.key === "ArrowDown") next = all[(index + 1) % all.length];
    else if (event.key === "ArrowUp") next = all[(index - 1 + all.length) % all.length];
    else if (event.key === "Home") next = all[0];
    else if (event.key === "End") next = all[all.length - 1];
    else return;
    event.preventDefault();
    byKeyboard(true);
    next?.focus();
  });

  list.addEventListener("pointermove", () => byKeyboard(false));
  list.addEventListener("click", (event) => {
    if (event.target instanceof Element && event.target.closest("[role='option']")) close(true);
  });

  const outside = (event) => {
    if (!isOpen()) return;
    const target = event.target;
    if (target instanceof Node && (button.contains(target) || list.contains(target))) return;
    close();
  };
  document.addEventListener("pointerdown", outside, true);
  document.addEventListener("focusin", outside, true);

  return { close };
}
