// Loads the signed-in account's look: fetch, put it on the avatar, commit.
// Only the latest run commits, and only for the account it started with.
export function createAppearanceLoader(identity, fetch, load, commit) {
  let counter = 0;

  async function run() {
    const account = identity();
    const ticket = ++counter;
    const current = () => Boolean(account) && ticket === counter && identity() === account;
    if (!current()) return false;
    const look = await fetch();
    if (!current()) return false;
    await load(look);
    if (!current()) return false;
    commit(look);
    return true;
  }

  return {
    run,
    invalidate() { counter += 1; },
  };
}
