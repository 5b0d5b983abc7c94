// Which footer and Play controls a pack status allows. Busy means a job runs
// or a start request is still in flight.
export function packControls(status, options = {}) {
  const { authenticated = false, playing = false, request = false, gameEnabled = true } = options;
  const pack = status !== null && typeof status === "object" ? status : {};
  const active = pack.active === true;
  const ready = pack.ready === true;
  const error = typeof pack.error === "string" && pack.error !== "";
  const busy = active || request;
  let playLabel;
  if (active) playLabel = pack.repair === true || pack.downloading === true ? "Скачиваем…" : "Проверяем…";
  else if (ready) playLabel = gameEnabled ? "Играть" : "Сервер готовится";
  else playLabel = "Скачать сборку";
  return {
    selectionHidden: active,
    selectionDisabled: busy || playing,
    actionDisabled: playing || request || (!active && !ready && !error),
    playDisabled: !authenticated || playing || busy || (ready && !gameEnabled),
    playLabel,
  };
}
