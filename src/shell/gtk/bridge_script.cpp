/*
 * Holds the JavaScript that gives a page its bridge to the launcher: commands go out as JSON text
 * and return promises, while events come in through `__deliver` to the handlers registered by
 * name.
 */
#include "shell/gtk/bridge_script.hpp"

namespace qv::shell {

// Does nothing without the `qv` message handler or when the bridge already exists. A reply must be
// JSON text with `ok` and then `value` or `error`; `error` rejects the promise unchanged. Delivery
// walks a copy of the handlers, so one may unlisten meanwhile, and rethrows a handler's exception
// from a timer so the others still run.
const std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  if (!channel || Object.prototype.hasOwnProperty.call(window, "__quorvale")) return;
  const post = channel.postMessage.bind(channel);
  const handlers = new Map();
  let nextId = 1;

  const asText = (e) => (typeof e === "string" ? e : String((e && e.message) || e));

  const invoke = (name, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return post(message).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }, (e) => { throw asText(e); });
  };

  const listen = (name, handler) => {
    if (typeof handler !== "function") return Promise.reject("handler is not a function");
    const id = nextId++;
    let set = handlers.get(name);
    if (!set) handlers.set(name, (set = new Map()));
    set.set(id, handler);
    const unlisten = () => { const s = handlers.get(name); if (s) s.delete(id); };
    return Promise.resolve(unlisten);
  };

  const deliver = (name, payload) => {
    const set = handlers.get(name);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try { handler(payload); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };

  Object.defineProperty(window, "__quorvale", {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)JS";

}  // namespace qv::shell
