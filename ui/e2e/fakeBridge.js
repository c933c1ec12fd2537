// The native side of the bridge, for the page check in Chromium: installed by an init script before
// the page's own scripts run. `config.label` is the window's label, `config.answers` the answer of each
// application command (a { "__error": "text" } answer fails the call; a { "__hold": true } answer keeps it
// waiting until window.__fakeRelease(cmd, answer) answers every held call). Window plugin calls succeed.
// The check reads window.__fakeCalls, delivers back-end events with window.__fakeEmit(event, payload) and
// changes a command's answer from then on with window.__fakeAnswer(cmd, answer).
//
// With `config.settings`, the settings commands keep a record as the back end would (load_config,
// save_config, save_session, the start-up preferences, get_hotkey and set_hotkey), kept in the tab's
// session storage so it outlives a reload: a page reloaded after signing in restores from the tokens
// that save_session was given.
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
  if (config.settings) {
    const KEY = "zdv-fake-settings";
    const read = () => JSON.parse(sessionStorage.getItem(KEY) ?? "null") ?? structuredClone(config.settings);
    const write = (record) => sessionStorage.setItem(KEY, JSON.stringify(record));
    const change = (edit) => {
      const record = read();
      edit(record);
      write(record);
      return null;
    };
    handlers.load_config = () => read();
    // the store writes the whole record but keeps the tokens it holds (they change through save_session)
    handlers.save_config = (a) => {
      const r = read();
      write({ ...a.config, saved_access_token: r.saved_access_token, saved_refresh_token: r.saved_refresh_token });
      return null;
    };
    handlers.save_session = (a) =>
      change((r) => {
        r.saved_access_token = a.accessToken;
        r.saved_refresh_token = a.refreshToken;
        if (a.email) r.last_email = a.email;
      });
    handlers.load_startup_preferences = () => {
      const r = read();
      const keys = ["onboarding_complete", "onboarding_skipped", "translate_to_en", "processing_enabled",
        "custom_vocabulary", "voice_commands_enabled", "keep_audio"];
      return Object.fromEntries(keys.filter((k) => k in r).map((k) => [k, r[k]]));
    };
    // the registered shortcut is the back end's state, not a settings key
    handlers.get_hotkey = () => sessionStorage.getItem("zdv-fake-hotkey") ?? read().hotkey;
    handlers.set_hotkey = (a) => {
      sessionStorage.setItem("zdv-fake-hotkey", a.key);
      return null;
    };
  }
  const held = [];
  window.__fakeRelease = (cmd, answer) => {
    for (const h of held.splice(0)) {
      if (h.cmd !== cmd) held.push(h);
      else if (answer && typeof answer === "object" && "__error" in answer) h.fail(new Error(answer.__error));
      else h.done(answer);
    }
  };
  window.__fakeCalls = calls;
  window.__fakeEmit = deliver;
  window.__fakeAnswer = (cmd, answer) => {
    config.answers[cmd] = answer;
  };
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
            if (answer && typeof answer === "object" && answer.__hold === true) {
              return new Promise((done, fail) => held.push({ cmd, done, fail }));
            }
            return answer;
          }
          if (cmd.startsWith("plugin:window|")) return null;
          throw new Error(`fake bridge: no handler for "${cmd}"`);
        },
      },
    },
  };
}
