// Shared by the page's layout tests in Chromium and in the real window: what
// is drawn over an element at its centre or near its corners, or null. Only
// the part inside `view` counts (the rest of a scrolling box is reached by
// scrolling); an element that ignores the pointer is tested as if it did not;
// `passes(hit)` names what may lie over it.
function lyingOver(el, view, passes = () => false) {
  const r = el.getBoundingClientRect();
  const inset = Math.min(3, r.width / 4, r.height / 4);
  const points = [[r.left + r.width / 2, r.top + r.height / 2], [r.left + inset, r.top + inset], [r.right - inset, r.top + inset],
    [r.left + inset, r.bottom - inset], [r.right - inset, r.bottom - inset]]
    .filter(([x, y]) => x >= view.left && x <= view.right && y >= view.top && y <= view.bottom);
  const ignores = getComputedStyle(el).pointerEvents === "none";
  if (ignores) el.style.pointerEvents = "auto";
  let over = null;
  for (const [x, y] of points) {
    const hit = document.elementFromPoint(x, y);
    if (hit && hit !== el && !el.contains(hit) && !hit.contains(el) && !passes(hit)) {
      over = hit;
      break;
    }
  }
  if (ignores) el.style.pointerEvents = "";
  return over;
}
