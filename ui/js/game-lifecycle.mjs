// One generation per launch and per exit: a launch reply that arrives after
// the game has already exited carries a stale ticket.
export function createLaunchLifecycle() {
  let generation = 0;
  return {
    begin: () => ++generation,
    exited: () => ++generation,
    isCurrent: (ticket) => ticket === generation,
  };
}
