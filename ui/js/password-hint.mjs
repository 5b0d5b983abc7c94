// A hint that appears only after the user has paused on a password that is
// not yet acceptable, so it does not nag while they type.
export function createPasswordHint(needed, render, options = {}) {
  const schedule = options.schedule ?? ((fn, ms) => setTimeout(fn, ms));
  const cancel = options.cancel ?? ((id) => clearTimeout(id));
  const delay = options.delay ?? 12000;
  let timer = null;

  function clear() {
    if (timer !== null) cancel(timer);
    timer = null;
    render(false);
  }

  function update() {
    clear();
    if (!needed()) return;
    timer = schedule(() => {
      timer = null;
      render(needed());
    }, delay);
  }

  return { update, clear };
}
