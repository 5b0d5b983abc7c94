// The report dialog's behaviour: reset on every opening and closing, the
// save request with its stale-answer guard, and the way back from success.

const LONG_UNC = "\\\\?\\UNC\\";
const LONG_PATH = "\\\\?\\";

// A resolved Windows path without its long-path prefix; other paths as they are.
export function displayPath(path) {
  const value = String(path);
  if (value.startsWith(LONG_UNC)) return `\\\\${value.slice(LONG_UNC.length)}`;
  if (value.startsWith(LONG_PATH)) return value.slice(LONG_PATH.length);
  return value;
}

export function createDiagnosticReport({ dialog, switches, comment, status, save, exportReport, formatError, onState }) {
  let generation = 0;

  function reset() {
    generation += 1;
    for (const input of switches) input.checked = true;
    comment.value = "";
    status.textContent = "";
    save.disabled = false;
    onState({ phase: "form" });
  }

  // However the dialog closes (buttons, Escape, the backdrop), it starts over.
  dialog.addEventListener("close", reset);

  function open() {
    if (dialog.open) return;
    reset();
    dialog.showModal();
  }

  function back() {
    if (!dialog.open || save.disabled) return;
    status.textContent = "";
    onState({ phase: "form" });
    comment.focus({ preventScroll: true });
  }

  async function exportArchive() {
    if (!dialog.open || save.disabled) return;
    const ticket = generation;
    const current = () => dialog.open && ticket === generation;
    save.disabled = true;
    status.textContent = "";
    const selection = Object.fromEntries(switches.map((input) => [input.dataset.diagnostic, input.checked === true]));
    const text = comment.value;
    const sections = switches.filter((input) => input.checked).length;
    const hasComment = text.trim() !== "";
    onState({ phase: "saving" });
    try {
      const path = await exportReport({ selection, comment: text });
      if (!current()) return;
      onState({ phase: "success", path: displayPath(path), sections, hasComment });
    } catch (error) {
      if (!current()) return;
      status.textContent = formatError(error);
      onState({ phase: "form" });
    } finally {
      if (current()) save.disabled = false;
    }
  }

  return { open, back, export: exportArchive };
}
