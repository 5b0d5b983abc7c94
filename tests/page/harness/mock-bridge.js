// Runs in the page before any of its scripts (an init script): a stand-in for
// the launcher's bridge with a reply table, a call log, replies held back and
// released in any order, and events sent on demand. `window.__mock` is the
// tests' handle; the page sees only the frozen `window.__quorvale`.
(setup) => {
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const replies = new Map(Object.entries(setup.replies || {}));
  const listenSetup = setup.listen || {};
  const log = [];
  const held = [];
  const handlers = new Map();
  let seq = 0;

  const settle = (entry, resolve, reject) => {
    if (entry && Object.prototype.hasOwnProperty.call(entry, "error")) reject(clone(entry.error));
    else resolve(clone(entry ? entry.value : null));
  };

  const nextEntry = (name) => {
    if (!replies.has(name)) return { error: `Команда ${name} не найдена` };
    const entry = replies.get(name);
    if (!Array.isArray(entry)) return entry;
    // A list answers call by call and then keeps its last entry.
    return entry.length > 1 ? entry.shift() : entry[0];
  };

  const invoke = (name, args) => {
    const call = { kind: "invoke", name: String(name), args: clone(args === undefined ? {} : args), seq: ++seq };
    log.push(call);
    const entry = nextEntry(call.name);
    return new Promise((resolve, reject) => {
      if (entry && entry.defer) held.push({ name: call.name, seq: call.seq, resolve, reject });
      else Promise.resolve().then(() => settle(entry, resolve, reject));
    });
  };

  const listen = (name, handler) => {
    const request = { kind: "listen", name: String(name), seq: ++seq };
    log.push(request);
    if (typeof handler !== "function") return Promise.reject("handler is not a function");
    const plan = listenSetup[name] || {};
    const register = () => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      return () => handlers.get(name).delete(handler);
    };
    return new Promise((resolve, reject) => {
      const finish = () => (plan.error !== undefined ? reject(plan.error) : resolve(register()));
      if (plan.defer) held.push({ name: `listen:${name}`, seq: request.seq, resolve: finish, reject });
      else Promise.resolve().then(finish);
    });
  };

  const take = (name, which) => {
    const matching = held.filter((h) => h.name === name);
    const pick = which === "last" ? matching[matching.length - 1] : matching[which || 0];
    if (!pick) throw new Error(`no held reply for ${name}`);
    held.splice(held.indexOf(pick), 1);
    return pick;
  };

  Object.defineProperty(window, "__mock", {
    value: {
      calls: (name) => log.filter((c) => c.kind === "invoke" && (name === undefined || c.name === name)),
      log: () => log.slice(),
      held: () => held.map((h) => h.name),
      setReply: (name, entry) => { replies.set(name, entry); },
      resolve: (name, value, which) => take(name, which).resolve(clone(value)),
      reject: (name, error, which) => take(name, which).reject(clone(error)),
      release: (name) => take(`listen:${name}`).resolve(),
      emit: (name, payload) => {
        for (const handler of Array.from(handlers.get(name) || [])) handler(clone(payload));
      },
      listeners: (name) => (handlers.get(name) || new Set()).size,
    },
  });

  if (setup.bridge !== false) {
    Object.defineProperty(window, "__quorvale", {
      value: Object.freeze({ invoke, listen }),
      writable: false, enumerable: false, configurable: false,
    });
  }
  if (setup.storage === "unreadable") {
    Object.defineProperty(Storage.prototype, "getItem", {
      value() { throw new DOMException("The storage is not available.", "SecurityError"); },
    });
  } else if (setup.storage !== undefined) {
    try {
      if (setup.storage === null) localStorage.removeItem("qv.settings");
      else localStorage.setItem("qv.settings", setup.storage);
    } catch {
      // the test page's origin has no storage yet: nothing to seed
    }
  }
}
