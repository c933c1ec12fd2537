// The native side of the bridge, for the page check in Chromium: installed by an init script before
// the page's own scripts run. `config.label` is the window's label, `config.answers` the answer of each
// application command (a { "__error": "text" } answer fails the call). Window plugin calls succeed.
// The check reads window.__fakeCalls and delivers back-end events with window.__fakeEmit(event, payload).
export function installFakeBridge(config) {
  const calls = [];
  const queue = [];
  let ready = false;
  const deliver = (event, payload) => {
    if (!ready) queue.push([event, payload]);
    else window.__zdv.dispatch(event, payload);
  };
  const handlers = {
    __zdv_ready: () => {
      ready = true;
      for (const [e, p] of queue.splice(0)) window.__zdv.dispatch(e, p);
      return null;
    },
    "plugin:event|listen": (a) => a.id,
    "plugin:event|unlisten": () => null,
    "plugin:event|emit": (a) => {
      queueMicrotask(() => deliver(a.event, a.payload));
      return null;
    },
    "plugin:event|emit_to": (a) => {
      if (a.target === config.label) queueMicrotask(() => deliver(a.event, a.payload));
      return null;
    },
  };
  window.__fakeCalls = calls;
  window.__fakeEmit = deliver;
  window.__zdv = { label: config.label };
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: async (message) => {
          calls.push(message);
          const { cmd, args } = message;
          if (handlers[cmd]) return handlers[cmd](args);
          if (Object.hasOwn(config.answers, cmd)) {
            const answer = config.answers[cmd];
            if (answer && typeof answer === "object" && "__error" in answer) throw new Error(answer.__error);
            return answer;
          }
          if (cmd.startsWith("plugin:window|")) return null;
          throw new Error(`fake bridge: no handler for "${cmd}"`);
        },
      },
    },
  };
}
