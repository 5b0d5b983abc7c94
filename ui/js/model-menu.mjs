// The skin model list of the profile: the pack list's behaviour with a choice.
import { createPackMenu } from "./pack-menu.mjs";

export function createModelMenu(button, list, change) {
  const menu = createPackMenu(button, list);
  const options = () => [...list.querySelectorAll("[role='option']")];

  function set(value) {
    button.value = value;
    const label = button.querySelector("span");
    if (label) label.textContent = value === "slim" ? "Тонкая" : "Стандартная";
    for (const option of options()) {
      option.setAttribute("aria-selected", String(option.dataset.model === value));
    }
  }

  list.addEventListener("click", (event) => {
    const option = event.target instanceof Element ? event.target.closest("[role='option']") : null;
    if (!option || !list.contains(option)) return;
    if (button.disabled) {
      menu.close();
      return;
    }
    menu.close(true);
    const model = option.dataset.model;
    if (model !== button.value) {
      set(model);
      change(model);
    }
  });

  return { close: menu.close, set };
}
