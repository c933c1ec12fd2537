import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createRef } from "react";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { fakeAuth, refusal, type FakeAuth } from "../test/fakeAuth";
import { playCatcher, type Catcher } from "../test/catcher";
import { ready } from "../lib/bridge";

const stand = vi.hoisted(() => ({ auth: null as FakeAuth | null }));
vi.mock("../lib/hostedClient", () => ({ hostedClient: async () => ({ auth: stand.auth!.auth }) }));

import Activation, { type ActivationHandle } from "./Activation";
import AccountView, { memberSince } from "./AccountView";
import { SignInFooter } from "./SignInFooter";

let bridge: FakeBridge;
let config: Record<string, unknown>;
let onAuthenticated: ReturnType<typeof vi.fn<(user: { email?: string | null }) => void>>;

const saves = () => bridge.calls.filter((c) => c.cmd === "save_config").map((c) => c.args.config);
const button = (name: string | RegExp) => screen.getByRole("button", { name });
const heading = (name: string) => screen.findByRole("heading", { name });
// the error's alert region is in every step, empty until there is something to say
const errorText = () => screen.getByRole("alert").textContent;
const saysError = (text?: string) =>
  waitFor(() => (text === undefined ? expect(errorText()).not.toBe("") : expect(errorText()).toBe(text)));

function mount(ref?: React.Ref<ActivationHandle>) {
  render(<Activation ref={ref} onAuthenticated={onAuthenticated} />);
}

async function toSignIn() {
  fireEvent.click(screen.getByRole("checkbox", { name: /I agree to the/ }));
  fireEvent.click(button("Continue with email"));
  await heading("Sign in with email");
}

function type(label: string, value: string) {
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
}

beforeEach(() => {
  stand.auth = fakeAuth();
  bridge = installFakeBridge();
  config = { hotkey: "F8", last_email: "", saved_access_token: "", saved_refresh_token: "" };
  bridge.handle("load_config", () => config);
  bridge.handle("save_config", () => null);
  bridge.handle("save_session", () => null);
  bridge.handle("plugin:opener|open_url", () => null);
  onAuthenticated = vi.fn();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe("welcome", () => {
  it("takes the focus to each new step's heading", async () => {
    mount();
    await toSignIn();
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Sign in with email" }));
    for (const [via, next] of [
      ["Create account", "Create your account"],
      ["Back", "Welcome to Zandorvine"],
    ] as const) {
      fireEvent.click(button(via));
      await heading(next);
      expect(document.activeElement, next).toBe(screen.getByRole("heading", { name: next }));
    }
  });

  it("keeps the way in closed until the terms are accepted; the links open outside without ticking the box", async () => {
    mount();
    await heading("Welcome to Zandorvine");
    expect(screen.getByText("Sign in to work alongside AI.")).toBeTruthy();
    const go = button("Continue with email");
    expect(go).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("link", { name: "Terms of Service" }));
    fireEvent.click(screen.getByRole("link", { name: "Privacy Policy" }));
    const box = screen.getByRole("checkbox", { name: /I agree to the/ }) as HTMLInputElement;
    expect(box.id).toBe("agree-terms");
    expect(box.checked).toBe(false);
    await waitFor(() =>
      expect(bridge.calls.filter((c) => c.cmd === "plugin:opener|open_url").map((c) => c.args.url)).toEqual([
        "https://zandorvine.com/terms",
        "https://zandorvine.com/privacy",
      ]),
    );
    fireEvent.click(box);
    expect(go).toHaveProperty("disabled", false);
    fireEvent.click(go);
    await heading("Sign in with email");
  });
});

describe("password sign-in", () => {
  it("signs in with the address and password as typed and stores the address to offer next time", async () => {
    mount();
    await toSignIn();
    type("Email", "Ada@Example.org");
    type("Password", " s3cret ");
    fireEvent.click(button("Sign in"));
    await waitFor(() => expect(onAuthenticated).toHaveBeenCalledTimes(1));
    expect(stand.auth!.calls).toContainEqual(["signInWithPassword", { email: "Ada@Example.org", password: " s3cret " }]);
    expect(onAuthenticated.mock.calls[0]![0].email).toBe("Ada@Example.org");
    expect(saves()).toEqual([{ ...config, last_email: "Ada@Example.org", remember_me: true }]);
  });

  it("stores an empty address when Remember me is off", async () => {
    mount();
    await toSignIn();
    const remember = screen.getByRole("checkbox", { name: "Remember me on this device" }) as HTMLInputElement;
    expect(remember.id).toBe("remember-me");
    expect(remember.checked).toBe(true);
    fireEvent.click(remember);
    type("Email", "ada@example.org");
    type("Password", "pw");
    fireEvent.submit(screen.getByLabelText("Password"));
    await waitFor(() => expect(onAuthenticated).toHaveBeenCalled());
    expect(saves()).toEqual([{ ...config, last_email: "", remember_me: false }]);
  });

  it("offers the stored address and the stored box state", async () => {
    config = { ...config, last_email: "grace@example.org", remember_me: false };
    mount();
    await toSignIn();
    await waitFor(() => expect(screen.getByLabelText("Email")).toHaveProperty("value", "grace@example.org"));
    expect(screen.getByRole("checkbox", { name: "Remember me on this device" })).toHaveProperty("checked", false);
  });

  it("still signs in when the settings cannot be read; the store then gets only the two keys", async () => {
    mount();
    await toSignIn();
    bridge.deny("load_config", "Saved credentials are unavailable.");
    bridge.deny("save_config", "missing field `hotkey`");
    type("Email", "ada@example.org");
    type("Password", "pw");
    fireEvent.click(button("Sign in"));
    await waitFor(() => expect(onAuthenticated).toHaveBeenCalled());
    expect(saves()).toEqual([{ last_email: "ada@example.org", remember_me: true }]);
    expect(console.error).toHaveBeenCalled();
  });

  it.each([
    ["a wrong password", () => ({ data: {}, error: refusal("Invalid login credentials") }), "Invalid login credentials", ["Email", "Password"]],
    ["an unconfirmed address", () => ({ data: {}, error: refusal("Email not confirmed") }), "Email not confirmed", ["Email"]],
    ["a service refusal", () => ({ data: {}, error: refusal("Request rate limit reached", 429) }), "Request rate limit reached", ["Email", "Password"]],
    [
      "a failure that is not an error object",
      () => {
        throw "socket closed";
      },
      "An error occurred",
      ["Email", "Password"],
    ],
  ])("shows the service's message for %s, marking the fields it is about", async (_what, answer, message, marked) => {
    stand.auth!.answer("signInWithPassword", answer);
    mount();
    await toSignIn();
    type("Email", "ada@example.org");
    type("Password", "nope");
    fireEvent.click(button("Sign in"));
    await saysError(message);
    expect(screen.getByRole("alert").id).toBe("activation-error");
    for (const label of ["Email", "Password"]) {
      const field = screen.getByLabelText(label);
      expect(field.getAttribute("aria-invalid")).toBe(marked.includes(label) ? "true" : null);
      expect(field.getAttribute("aria-describedby")).toBe(marked.includes(label) ? "activation-error" : null);
    }
    expect(onAuthenticated).not.toHaveBeenCalled();
    expect(saves()).toEqual([]);
    expect(button("Sign in")).toHaveProperty("disabled", false);
  });

  it("ignores Enter while a sign-in runs", async () => {
    let finish!: () => void;
    stand.auth!.answer(
      "signInWithPassword",
      () => new Promise((done) => (finish = () => done({ data: {}, error: refusal("Invalid login credentials") }))),
    );
    mount();
    await toSignIn();
    type("Email", "ada@example.org");
    type("Password", "pw");
    fireEvent.submit(screen.getByLabelText("Password"));
    await screen.findByRole("button", { name: "Loading…" });
    fireEvent.submit(screen.getByLabelText("Password"));
    fireEvent.submit(screen.getByLabelText("Email"));
    expect(stand.auth!.names().filter((n) => n === "signInWithPassword")).toHaveLength(1);
    await act(async () => finish());
    await saysError();
  });
});

describe("the two forms' fields", () => {
  it("keeps each form's values to itself: no password follows, sign-up starts empty, sign-in keeps its address", async () => {
    config = { ...config, last_email: "grace@example.org" };
    mount();
    await toSignIn();
    await waitFor(() => expect(screen.getByLabelText("Email")).toHaveProperty("value", "grace@example.org"));
    type("Password", "secret-one");
    fireEvent.click(button("Create account"));
    await heading("Create your account");
    expect(screen.getByLabelText("Email")).toHaveProperty("value", "");
    expect(screen.getByLabelText("Password")).toHaveProperty("value", "");
    type("Email", "new@example.org");
    type("Password", "secret-two");
    fireEvent.click(button("Sign in"));
    await heading("Sign in with email");
    expect(screen.getByLabelText("Email")).toHaveProperty("value", "grace@example.org");
    expect(screen.getByLabelText("Password")).toHaveProperty("value", "");
    // the reset step keeps the address typed for sign-in
    type("Email", "ada@example.org");
    fireEvent.click(button("Forgot password?"));
    await heading("Reset your password");
    expect(screen.getByLabelText("Email")).toHaveProperty("value", "ada@example.org");
  });

  it("shows no dots in an empty password field", async () => {
    mount();
    await toSignIn();
    expect(screen.getByLabelText("Password").getAttribute("placeholder")).toBeNull();
    fireEvent.click(button("Create account"));
    await heading("Create your account");
    expect(screen.getByLabelText("Password").getAttribute("placeholder")).toBeNull();
  });

  it.each([
    ["sign-in, no address", "Sign in", "", "pw", "Enter your email address.", "Email"],
    ["sign-in, no password", "Sign in", "ada@example.org", "", "Enter your password.", "Password"],
    ["sign-up, no address", "Create account", "", "long enough", "Enter your email address.", "Email"],
    ["sign-up, no password", "Create account", "new@example.org", "", "Enter your password.", "Password"],
  ])("%s: says so at once, sends nothing and marks only that field", async (_what, action, email, password, message, marked) => {
    mount();
    await toSignIn();
    if (action === "Create account") {
      fireEvent.click(button("Create account"));
      await heading("Create your account");
    }
    type("Email", email);
    type("Password", password);
    fireEvent.click(button(action));
    await saysError(message);
    expect(stand.auth!.names().filter((n) => n === "signInWithPassword" || n === "signUp")).toEqual([]);
    for (const label of ["Email", "Password"]) {
      expect(screen.getByLabelText(label).getAttribute("aria-invalid")).toBe(label === marked ? "true" : null);
    }
  });

  it("sends no reset link for an empty address", async () => {
    mount();
    await toSignIn();
    fireEvent.click(button("Forgot password?"));
    await heading("Reset your password");
    fireEvent.click(button("Send reset link"));
    await saysError("Enter your email address.");
    expect(stand.auth!.names()).not.toContain("resetPasswordForEmail");
  });
});

describe("creating an account, resetting, resending", () => {
  it("creates an account, waits for the confirmation and resends it; only a failed resend says anything", async () => {
    mount();
    await toSignIn();
    fireEvent.click(button("Create account"));
    await heading("Create your account");
    expect(screen.getByLabelText("Password").getAttribute("autocomplete")).toBe("new-password");
    expect(screen.queryByRole("checkbox", { name: "Remember me on this device" })).toBeNull();
    type("Email", "new@example.org");
    type("Password", "long enough");
    fireEvent.submit(screen.getByLabelText("Email"));
    await heading("Check your email");
    expect(stand.auth!.calls).toContainEqual(["signUp", { email: "new@example.org", password: "long enough" }]);
    expect(screen.getByText("new@example.org").tagName).toBe("STRONG");

    fireEvent.click(button("Resend"));
    await waitFor(() => expect(stand.auth!.calls).toContainEqual(["resend", { type: "signup", email: "new@example.org" }]));
    expect(errorText()).toBe("");
    stand.auth!.answer("resend", () => ({ data: {}, error: refusal("For security purposes, you can only request this after 60 seconds.", 429) }));
    // the button reads "…" until the first resend has settled
    fireEvent.click(await screen.findByRole("button", { name: "Resend" }));
    await saysError("For security purposes, you can only request this after 60 seconds.");
    // the way back from here keeps the message
    fireEvent.click(button("Back"));
    await heading("Welcome to Zandorvine");
    expect(screen.getByRole("alert").textContent).toMatch(/60 seconds/);
    // the new account is the one the sign-in form offers
    fireEvent.click(button("Continue with email"));
    await heading("Sign in with email");
    expect(screen.getByLabelText("Email")).toHaveProperty("value", "new@example.org");
  });

  // keys the page has applied to the fields but not yet rendered (a page lagging behind typing) still count
  it("sends what the fields hold at the submit, not what the last render saw", async () => {
    mount();
    await toSignIn();
    fireEvent.click(button("Create account"));
    await heading("Create your account");
    type("Email", "new@example.org");
    type("Password", "newcomer-pa");
    // the last keys reach the field, no input event has reached the page yet
    (screen.getByLabelText("Password") as HTMLInputElement).value = "newcomer-pass1";
    fireEvent.submit(screen.getByLabelText("Email"));
    await heading("Check your email");
    expect(stand.auth!.calls).toContainEqual(["signUp", { email: "new@example.org", password: "newcomer-pass1" }]);

    fireEvent.click(button("Back"));
    fireEvent.click(button("Continue with email"));
    await heading("Sign in with email");
    type("Password", "newcomer-pa");
    (screen.getByLabelText("Password") as HTMLInputElement).value = "newcomer-pass1";
    fireEvent.submit(screen.getByLabelText("Email"));
    await waitFor(() =>
      expect(stand.auth!.calls).toContainEqual([
        "signInWithPassword",
        { email: "new@example.org", password: "newcomer-pass1" },
      ]),
    );
  });

  it("shows a refused sign-up on the form", async () => {
    stand.auth!.answer("signUp", () => ({ data: {}, error: refusal("Password should be at least 6 characters.", 422) }));
    mount();
    await toSignIn();
    fireEvent.click(button("Create account"));
    await heading("Create your account");
    type("Email", "new@example.org");
    type("Password", "abc");
    fireEvent.click(button("Create account"));
    await saysError("Password should be at least 6 characters.");
    // the refusal is about the password: the valid address is not marked
    expect(screen.getByLabelText("Password").getAttribute("aria-invalid")).toBe("true");
    expect(screen.getByLabelText("Email").getAttribute("aria-invalid")).toBeNull();
    fireEvent.click(button("Sign in"));
    await heading("Sign in with email");
    expect(errorText()).toBe("");
  });

  it("sends a reset link and returns to the start", async () => {
    mount();
    await toSignIn();
    type("Email", "ada@example.org");
    fireEvent.click(button("Forgot password?"));
    await heading("Reset your password");
    expect(screen.queryByLabelText("Password")).toBeNull();
    fireEvent.submit(screen.getByLabelText("Email"));
    await heading("Reset link sent");
    expect(stand.auth!.calls).toContainEqual(["resetPasswordForEmail", "ada@example.org"]);
    expect(screen.getByText("ada@example.org").tagName).toBe("STRONG");
    fireEvent.click(button("Back to sign in"));
    await heading("Welcome to Zandorvine");
  });

  it("goes to the reset step on F3 and from the footer, clearing the error", async () => {
    stand.auth!.answer("signInWithPassword", () => ({ data: {}, error: refusal("Invalid login credentials") }));
    const ref = createRef<ActivationHandle>();
    mount(ref);
    await toSignIn();
    fireEvent.click(button("Sign in"));
    await saysError();
    fireEvent.keyDown(window, { key: "F3" });
    await heading("Reset your password");
    expect(errorText()).toBe("");
    fireEvent.click(button("Back"));
    await heading("Welcome to Zandorvine");
    act(() => ref.current!.setResetMode());
    await heading("Reset your password");
  });
});

describe("a form's button while its request runs", () => {
  it.each([
    ["Sign in", "signInWithPassword", "Loading…", null],
    ["Create account", "signUp", "Loading…", "Create your account"],
    ["Send reset link", "resetPasswordForEmail", "Sending…", "Reset your password"],
  ] as const)("%s keeps the focus, ignores presses, and its refusal is said by the alert already there", async (action, call, busyLabel, step) => {
    let finish!: () => void;
    stand.auth!.answer(call, () => new Promise((done) => (finish = () => done({ data: {}, error: refusal("Refused for now") }))));
    mount();
    await toSignIn();
    if (step) {
      fireEvent.click(button(action === "Create account" ? "Create account" : "Forgot password?"));
      await heading(step);
    }
    type("Email", "ada@example.org");
    if (action !== "Send reset link") type("Password", "pw-12345");
    const region = screen.getByRole("alert");
    expect(region.textContent).toBe("");
    const pressed = button(action) as HTMLButtonElement;
    pressed.focus();
    fireEvent.click(pressed);
    expect(await screen.findByRole("button", { name: busyLabel })).toBe(pressed);
    expect(pressed.disabled).toBe(false);
    expect([pressed.getAttribute("aria-disabled"), pressed.getAttribute("aria-busy")]).toEqual(["true", "true"]);
    expect(document.activeElement).toBe(pressed);
    fireEvent.click(pressed);
    fireEvent.submit(screen.getByLabelText("Email"));
    expect(stand.auth!.names().filter((n) => n === call)).toHaveLength(1);
    await act(async () => finish());
    await saysError("Refused for now");
    expect(screen.getByRole("alert")).toBe(region);
    expect(document.activeElement).toBe(button(action));
    expect(button(action).getAttribute("aria-disabled")).toBeNull();
  });
});

describe("Google sign-in", () => {
  let catcher: Catcher;
  const google = () => button("Continue with Google");
  const status = () => screen.getByRole("status").textContent;
  const alertText = errorText;

  beforeEach(async () => {
    catcher = playCatcher(bridge);
    await ready();
    vi.stubGlobal("fetch", vi.fn(async () => new Response(null, { status: 204 })));
  });
  afterEach(async () => {
    vi.unstubAllGlobals();
    // a case that failed half-way must not leave its sign-in running for the next one
    bridge.emit("oauth-timeout", null);
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

  /** A click as a pointer makes it: the control takes the focus first. */
  function press(control: HTMLElement) {
    control.focus();
    fireEvent.click(control);
  }

  /** Ticks the terms and starts a sign-in; answers when the browser's buttons are there. */
  async function start() {
    mount();
    await heading("Welcome to Zandorvine");
    expect(google()).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("checkbox", { name: /I agree to the/ }));
    press(google());
    await screen.findByRole("button", { name: "Open Google sign-in" });
  }

  it("says the wait through a status that is there, empty, before the sign-in starts", async () => {
    mount();
    await heading("Welcome to Zandorvine");
    const region = screen.getByRole("status");
    expect(region.textContent).toBe("");
    fireEvent.click(screen.getByRole("checkbox", { name: /I agree to the/ }));
    press(google());
    await waitFor(() => expect(region.textContent).toMatch(/^In your browser, choose your Google account/));
    expect(screen.getByRole("status")).toBe(region);
  });

  it("waits for the browser with the three buttons in place of the sign-in buttons, then signs in", async () => {
    await start();
    expect(screen.queryByRole("button", { name: "Continue with Google" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Continue with email" })).toBeNull();
    expect(screen.getByRole("checkbox", { name: /I agree to the/ })).toHaveProperty("disabled", true);
    expect(status()).toBe(
      "In your browser, choose your Google account and select Continue. This window will update when you finish.",
    );
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Open Google sign-in",
      "Copy sign-in link",
      "Cancel sign-in",
    ]);
    // the button that was clicked went away: the focus is on the one now in its place
    await waitFor(() => expect(document.activeElement).toBe(button("Open Google sign-in")));

    act(() => catcher.deliver("the-code"));
    await waitFor(() => expect(onAuthenticated).toHaveBeenCalledTimes(1));
    expect(onAuthenticated.mock.calls[0]![0]).toMatchObject({ email: "ada@example.org" });
    // the screen hands the new session over once more itself
    const session = stand.auth!.current!;
    expect(bridge.calls.filter((c) => c.cmd === "save_session").map((c) => c.args)).toContainEqual({
      accessToken: session.access_token,
      refreshToken: session.refresh_token,
      email: "ada@example.org",
    });
  });

  it("keeps the focus off the page while the sign-in starts: on the heading, then on the browser's first button", async () => {
    let opened: () => void = () => {};
    bridge.handle("open_oauth_authorize_url", () => new Promise((resolve) => (opened = () => resolve(null))));
    mount();
    await heading("Welcome to Zandorvine");
    fireEvent.click(screen.getByRole("checkbox", { name: /I agree to the/ }));
    press(google());
    await waitFor(() => expect(screen.queryByRole("button", { name: "Continue with Google" })).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Welcome to Zandorvine" })));
    await act(async () => opened());
    await waitFor(() => expect(document.activeElement).toBe(button("Open Google sign-in")));
  });

  it("says it is finishing while the code is exchanged", async () => {
    let exchanged: () => void = () => {};
    const fake = stand.auth!;
    fake.answer("exchangeCodeForSession", async () => {
      await new Promise<void>((resolve) => (exchanged = resolve));
      const session = { ...fake.newSession(), refresh_token: "" };
      fake.setCurrent(session);
      return { data: { session, user: session.user }, error: null };
    });
    await start();
    act(() => catcher.deliver("the-code"));
    await waitFor(() => expect(status()).toBe("Finishing sign-in…"));
    expect(screen.queryAllByRole("button")).toEqual([]);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Welcome to Zandorvine" })));
    await act(async () => exchanged());
    await waitFor(() => expect(onAuthenticated).toHaveBeenCalledTimes(1));
    // a session without a refresh token hands over an empty one
    expect(bridge.calls.filter((c) => c.cmd === "save_session").at(-1)!.args.refreshToken).toBe("");
  });

  it("still hands the user on when the back end refuses the tokens; the refusal only goes to the console", async () => {
    bridge.deny("save_session", "The secret store is locked.");
    await start();
    act(() => catcher.deliver("the-code"));
    await waitFor(() => expect(onAuthenticated).toHaveBeenCalledTimes(1));
    expect(console.error).toHaveBeenCalledWith("[auth] save_session after Google sign-in failed:", "The secret store is locked.");
  });

  it.each([
    ["Cancel sign-in", () => press(button("Cancel sign-in")), "Google sign-in cancelled. You can try again."],
    [
      "the catcher's time-out",
      () => bridge.emit("oauth-timeout", null),
      "Google sign-in timed out. Try again and finish signing in in your browser.",
    ],
    [
      "the browser's refusal",
      () => bridge.emit("oauth-error", { message: "Google sign-in was declined. You can try again." }),
      "Google sign-in failed: Google sign-in was declined. You can try again.",
    ],
  ])("ends on %s with its line, and offers the sign-in buttons again", async (_, end, line) => {
    await start();
    act(() => end());
    await waitFor(() => expect(alertText()).toBe(line));
    expect(status()).toBe("");
    await waitFor(() => expect(document.activeElement).toBe(google()));
    expect(google()).toHaveProperty("disabled", false);
    expect(catcher.running).toBe(false);
    expect(onAuthenticated).not.toHaveBeenCalled();
  });

  it("shows a back-end failure as it came", async () => {
    bridge.deny("start_oauth_loopback", "bind failed: Address already in use");
    mount();
    fireEvent.click(screen.getByRole("checkbox", { name: /I agree to the/ }));
    fireEvent.click(google());
    await waitFor(() => expect(alertText()).toBe("Google sign-in failed: bind failed: Address already in use"));
  });

  it("offers the link when the browser cannot open; open again, copy, and their failures", async () => {
    bridge.deny("open_oauth_authorize_url", "opener failed: no handler for https");
    await start();
    await waitFor(() =>
      expect(status()).toBe("Your browser could not open. Copy the sign-in link and paste it into your browser to continue."),
    );

    let reopened: () => void = () => {};
    bridge.handle("open_oauth_authorize_url", () => new Promise((resolve) => (reopened = () => resolve(null))));
    const opens = () => bridge.calls.filter((c) => c.cmd === "open_oauth_authorize_url").length;
    const before = opens();
    const open = button("Open Google sign-in");
    open.focus();
    fireEvent.click(open);
    const opening = button("Opening browser…");
    // it keeps the focus while the browser opens: said busy, presses ignored
    expect(opening).toBe(open);
    expect([opening.getAttribute("aria-disabled"), opening.getAttribute("aria-busy"), document.activeElement]).toEqual(["true", "true", opening]);
    expect(opening).toHaveProperty("disabled", false);
    fireEvent.click(opening);
    expect(opens()).toBe(before + 1);
    await act(async () => reopened());
    await screen.findByRole("button", { name: "Open Google sign-in" });
    bridge.deny("open_oauth_authorize_url", "opener failed: no handler for https");
    fireEvent.click(button("Open Google sign-in"));
    await waitFor(() => expect(alertText()).toBe("Your browser could not open. Copy the sign-in link and paste it into your browser."));

    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (t: string) => void written.push(t) },
    });
    fireEvent.click(button("Copy sign-in link"));
    await screen.findByRole("button", { name: "Link copied — paste it in your browser" });
    expect(written).toEqual([bridge.calls.find((c) => c.cmd === "open_oauth_authorize_url")!.args.url]);

    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async () => Promise.reject(new DOMException("denied", "NotAllowedError")) },
    });
    fireEvent.click(button("Link copied — paste it in your browser"));
    await waitFor(() =>
      expect(alertText()).toBe("The sign-in link could not be copied. Choose Open Google sign-in to try your browser again."),
    );

    // the code from the pasted link still signs in
    act(() => catcher.deliver("pasted"));
    await waitFor(() => expect(onAuthenticated).toHaveBeenCalledTimes(1));
    Reflect.deleteProperty(navigator, "clipboard");
  });

  it("says so when the cancel does not reach the back end, and keeps waiting", async () => {
    await start();
    bridge.deny("cancel_oauth_loopback", "poisoned lock: another task failed inside");
    fireEvent.click(button("Cancel sign-in"));
    await waitFor(() => expect(alertText()).toBe("Could not cancel sign-in. Please try again."));
    expect(button("Open Google sign-in")).toBeTruthy();
    bridge.handle("cancel_oauth_loopback", () => {
      catcher.cancel();
      return null;
    });
    fireEvent.click(button("Cancel sign-in"));
    await waitFor(() => expect(alertText()).toBe("Google sign-in cancelled. You can try again."));
  });

  it("starts one sign-in for a double click", async () => {
    mount();
    fireEvent.click(screen.getByRole("checkbox", { name: /I agree to the/ }));
    const go = google();
    fireEvent.click(go);
    fireEvent.click(go);
    await screen.findByRole("button", { name: "Open Google sign-in" });
    expect(bridge.calls.filter((c) => c.cmd === "start_oauth_loopback")).toHaveLength(1);
    fireEvent.click(button("Cancel sign-in"));
    await waitFor(() => expect(alertText()).toBe("Google sign-in cancelled. You can try again."));
  });
});

describe("sign-in footer", () => {
  it("offers the reset and shows the version", () => {
    const reset = vi.fn();
    render(<SignInFooter appVersion="2.7.1" onResetPassword={reset} />);
    fireEvent.click(button("Reset password"));
    expect(reset).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Version 2.7.1")).toBeTruthy();
    cleanup();
    render(<SignInFooter appVersion="" />);
    expect(screen.getByText("Preview")).toBeTruthy();
  });

  // a plain hide left a running program with nothing on screen where no tray brings the window back
  it("closes the window as its close button does: the shell hides it behind a tray, or quits", async () => {
    bridge.handle("plugin:window|close", () => null);
    render(<SignInFooter appVersion="2.7.1" />);
    fireEvent.click(button("Close window"));
    await waitFor(() => expect(bridge.calls.map((c) => c.cmd)).toContain("plugin:window|close"));
    expect(bridge.calls.map((c) => c.cmd)).not.toContain("plugin:window|hide");
  });
});

describe("account view", () => {
  it("shows the address, its initial, the month the account was made, and signs out", () => {
    const out = vi.fn();
    render(
      <AccountView user={{ id: "u1", email: "ada@example.org", created_at: "2024-03-14T10:00:00Z" }} onSignOut={out} />,
    );
    expect(screen.getByRole("heading", { name: "Account" })).toBeTruthy();
    expect(screen.getByText("A")).toBeTruthy();
    expect(screen.getByText("ada@example.org")).toBeTruthy();
    expect(screen.getByText("Member since March 2024")).toBeTruthy();
    fireEvent.click(button("Sign out"));
    expect(out).toHaveBeenCalledTimes(1);
    cleanup();
    render(<AccountView user={{ id: "u2", email: null }} onSignOut={out} />);
    expect(screen.getByText("?")).toBeTruthy();
    expect(memberSince("not a date")).toBe("");
  });
});
