// The settings screen returns to the screen it was opened from.

const RETURNABLE = ["auth", "home", "setup", "profile"];

export function createSettingsNavigation(currentScreen, show) {
  let origin = "auth";
  return {
    open() {
      const screen = currentScreen();
      if (screen !== "settings") origin = screen;
      show("settings");
    },
    back() {
      show(RETURNABLE.includes(origin) ? origin : "auth");
    },
  };
}
