// The sign-in screen: Google sign-in (google/GoogleSignIn.tsx), e-mail and password sign-in, account
// creation, password reset and the confirmation resend. The tokens reach the back end through the
// session's change notice (and, after a Google sign-in, once more from here); besides that this screen
// only stores the address to offer next time.

import { useCallback, useEffect, useImperativeHandle, useRef, useState, type FormEvent, type ReactNode, type Ref } from "react";
import { loadSettings, updateSettings } from "../lib/settings";
import { openLink } from "../lib/openExternal";
import { PRIVACY_URL, TERMS_URL } from "../lib/site";
import { BrandMark, BrandWordmark } from "../shell/controls/BrandMark";
import { focusHeading, focusIsLost, tabbables, useFocusHeadingOn } from "../shell/controls/focus";
import { HoldButton } from "../shell/controls/HoldButton";
import { Icon } from "../shell/controls/Icon";
import { LiveStatus } from "../shell/controls/controls";
import { GoogleBrowserButtons, GoogleSignInButton, GoogleSignInStatus, useGoogleSignIn } from "../google/GoogleSignIn";
import {
  resendConfirmation,
  sendPasswordReset,
  signInWithPassword,
  signUpWithPassword,
  type AuthUser,
} from "./session";
import "./auth.css";

export type ActivationStep = "welcome" | "email-signin" | "email-register" | "reset" | "verify-pending" | "reset-sent";

export interface ActivationHandle {
  /** The footer's "Reset password": the reset step, with the error cleared. */
  setResetMode(): void;
}

export interface ActivationProps {
  onAuthenticated: (user: AuthUser) => void;
  ref?: Ref<ActivationHandle>;
}

const UNKNOWN_ERROR = "An error occurred";
export const EMPTY_EMAIL = "Enter your email address.";
export const EMPTY_PASSWORD = "Enter your password.";

/** The field an error is about; null when it concerns both (or neither, as a rate limit). */
export type ErrorField = "email" | "password" | null;

/** The field a refusal of the service is about, from its words: only that one is marked. */
export function refusalField(text: string): ErrorField {
  const t = text.toLowerCase();
  const password = t.includes("password");
  const email = t.includes("email") || t.includes("e-mail") || t.includes("address");
  if (password && !email) return "password";
  if (email && !password) return "email";
  return null;
}

/** The service's message for a refusal; a failure that is not an error object has none of its own. */
export function refusalText(err: unknown): string {
  if (err instanceof Error || (err && typeof err === "object" && "message" in err)) {
    const message = (err as { message?: unknown }).message;
    if (typeof message === "string" && message) return message;
  }
  return UNKNOWN_ERROR;
}

interface Fields {
  email: string;
  password: string;
}

/** What a form's "email" and "password" fields hold now; a form without one keeps the given value. */
function fieldsOf(form: HTMLFormElement, fallback: Fields): Fields {
  const value = (name: keyof Fields) => {
    const field = form.elements.namedItem(name);
    return field instanceof HTMLInputElement ? field.value : fallback[name];
  };
  return { email: value("email"), password: value("password") };
}

function Field({
  id,
  label,
  children,
}: {
  id: string;
  label: string;
  children: ReactNode;
}) {
  return (
    <div className="zdv-auth-field">
      <label htmlFor={id}>{label}</label>
      {children}
    </div>
  );
}

export default function Activation({ onAuthenticated, ref }: ActivationProps) {
  const [step, setStep] = useState<ActivationStep>("welcome");
  // each form keeps its own address: the sign-in one (also the reset's) and the sign-up one
  const [signInEmail, setSignInEmail] = useState("");
  const [signUpEmail, setSignUpEmail] = useState("");
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(true);
  const [agreed, setAgreed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [errorField, setErrorField] = useState<ErrorField>(null);

  // every step takes the focus to its heading: the control that led there is gone
  const card = useRef<HTMLDivElement>(null);
  useFocusHeadingOn(card, step);

  const signingUp = step === "email-register" || step === "verify-pending";
  const email = signingUp ? signUpEmail : signInEmail;
  const setEmail = signingUp ? setSignUpEmail : setSignInEmail;

  // A password never follows the user to another step, and the sign-in and sign-up forms never share
  // an address (typing into one showed the other's text).
  const go = useCallback((next: ActivationStep, clearError = true) => {
    if (clearError) setError("");
    setPassword("");
    setStep(next);
  }, []);

  useImperativeHandle(ref, () => ({ setResetMode: () => go("reset") }), [go]);

  const showGoogleError = useCallback((text: string) => {
    setError(text);
    setErrorField(null);
  }, []);
  const google = useGoogleSignIn(onAuthenticated, showGoogleError);
  const locked = busy || google.busy;

  // The Google run swaps the buttons under the focus: give it to the control now in their place (the
  // first of the browser's buttons, or the sign-in buttons again), else to the heading, which hands it on
  // to the browser's buttons when they come while it still holds it.
  const actions = useRef<HTMLDivElement>(null);
  const googleStage = google.busy ? (google.progress?.stage ?? "starting") : "idle";
  const lastStage = useRef(googleStage);
  const parked = useRef<Element | null>(null);
  useEffect(() => {
    if (lastStage.current === googleStage) return;
    lastStage.current = googleStage;
    const wasParked = parked.current !== null && document.activeElement === parked.current;
    parked.current = null;
    if (!focusIsLost() && !wasParked) return;
    const first = actions.current ? tabbables(actions.current)[0] : undefined;
    if (first) first.focus();
    else {
      focusHeading(card.current);
      parked.current = document.activeElement;
    }
  }, [googleStage]);

  // the address and the box as the last sign-in left them
  useEffect(() => {
    let live = true;
    loadSettings().then(
      (cfg) => {
        if (!live) return;
        if (typeof cfg.last_email === "string" && cfg.last_email) setSignInEmail(cfg.last_email);
        if (typeof cfg.remember_me === "boolean") setRemember(cfg.remember_me);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "F3") go("reset");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [go]);

  const run = async (work: () => Promise<void>) => {
    if (busy) return;
    setError("");
    setBusy(true);
    try {
      await work();
    } catch (err) {
      const text = refusalText(err);
      setError(text);
      setErrorField(refusalField(text));
    } finally {
      setBusy(false);
    }
  };

  /** An empty field is said at once and not sent to the service. */
  const filledIn = ({ email, password }: Fields, withPassword: boolean): boolean => {
    const missing: ErrorField = !email.trim() ? "email" : withPassword && !password ? "password" : null;
    if (!missing) return true;
    setError(missing === "email" ? EMPTY_EMAIL : EMPTY_PASSWORD);
    setErrorField(missing);
    return false;
  };

  const signIn = ({ email, password }: Fields) =>
    filledIn({ email, password }, true) &&
    run(async () => {
      const user = await signInWithPassword(email, password);
      try {
        await updateSettings({ last_email: remember ? email : "", remember_me: remember }, { evenIfUnreadable: true });
      } catch (err) {
        console.error("[auth] could not store the sign-in address:", err);
      }
      onAuthenticated(user);
    });

  const register = ({ email, password }: Fields) =>
    filledIn({ email, password }, true) &&
    run(async () => {
      await signUpWithPassword(email, password);
      // once confirmed, the new account is the one to sign in with
      setSignInEmail(email);
      go("verify-pending");
    });

  const reset = (fields: Fields) =>
    filledIn(fields, false) &&
    run(async () => {
      await sendPasswordReset(fields.email);
      go("reset-sent");
    });

  const resend = () => run(() => resendConfirmation(email));

  // The values are read from the fields at the submit: on a page that lags behind typing, the last render
  // (and with it the state) may not yet hold the keys typed just before the click.
  const submit = (action: (fields: Fields) => Promise<void> | false) => (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (busy) return;
    const fields = fieldsOf(e.currentTarget, { email, password });
    setEmail(fields.email);
    setPassword(fields.password);
    void action(fields);
  };

  // only the field the error is about is marked (both when it is about the pair)
  const fieldProps = (field: "email" | "password") => {
    const invalid = error !== "" && (errorField === null || errorField === field);
    return {
      "aria-invalid": invalid || undefined,
      "aria-describedby": invalid ? "activation-error" : undefined,
    } as const;
  };

  const emailField = (
    <Field id="activation-email" label="Email">
      <input
        id="activation-email"
        type="email"
        placeholder="you@example.com"
        autoComplete="email"
        name="email"
        value={email}
        onChange={(e) => setEmail(e.target.value)}
        {...fieldProps("email")}
      />
    </Field>
  );
  const passwordField = (
    <Field id="activation-password" label="Password">
      <input
        id="activation-password"
        type="password"
        autoComplete={step === "email-register" ? "new-password" : "current-password"}
        name="password"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
        {...fieldProps("password")}
      />
    </Field>
  );
  // in every step's page before there is an error to say: an alert inserted with its text is not announced
  const errorBox = <LiveStatus alert id="activation-error" className="zdv-auth-error" text={error} />;

  const onLinkClick = (url: string) => (e: { preventDefault(): void }) => {
    // inside the box's label: neither follow the link in the page nor tick the box
    e.preventDefault();
    void openLink(url);
  };

  if (step === "welcome") {
    return (
      <div ref={card} className="zdv-auth-card is-welcome">
        <BrandWordmark width={200} animated />
        <h1>Welcome to Zandorvine</h1>
        <p className="zdv-auth-text">Sign in to work alongside AI.</p>
        {errorBox}
        <GoogleSignInStatus busy={google.busy} progress={google.progress} />
        <div ref={actions} className="zdv-auth-actions">
          {google.busy ? (
            google.progress?.stage === "browser" && <GoogleBrowserButtons google={google} />
          ) : (
            <>
              <GoogleSignInButton disabled={!agreed || locked} onClick={google.start} />
              <button
                type="button"
                className="zdv-auth-button is-primary"
                disabled={!agreed || locked}
                onClick={() => go("email-signin")}
              >
                Continue with email
              </button>
            </>
          )}
        </div>
        <label className="zdv-auth-check zdv-auth-terms">
          <input
            id="agree-terms"
            type="checkbox"
            checked={agreed}
            disabled={locked}
            onChange={(e) => setAgreed(e.target.checked)}
          />
          <span>
            I agree to the{" "}
            <a href={TERMS_URL} target="_blank" rel="noreferrer" onClick={onLinkClick(TERMS_URL)}>
              Terms of Service
            </a>{" "}
            and{" "}
            <a href={PRIVACY_URL} target="_blank" rel="noreferrer" onClick={onLinkClick(PRIVACY_URL)}>
              Privacy Policy
            </a>
            .
          </span>
        </label>
      </div>
    );
  }

  const frame = (body: ReactNode) => (
    <div ref={card} className="zdv-auth-card">
      <div className="zdv-auth-top">
        <button type="button" className="zdv-auth-back" onClick={() => go("welcome", step !== "verify-pending" && step !== "reset-sent")}>
          <Icon name="back" size={14} />
          Back
        </button>
      </div>
      <div className="zdv-auth-badge">
        <BrandMark size={36} />
      </div>
      {body}
    </div>
  );

  switch (step) {
    case "email-signin":
      return frame(
        <form key={step} className="zdv-auth-form" onSubmit={submit(signIn)} noValidate>
          <h1>Sign in with email</h1>
          <p className="zdv-auth-text">Enter your Zandorvine credentials.</p>
          {emailField}
          {passwordField}
          <label className="zdv-auth-check">
            <input id="remember-me" type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            <span>Remember me on this device</span>
          </label>
          {errorBox}
          <HoldButton type="submit" className="zdv-auth-button is-primary" busy={busy}>
            {busy ? "Loading…" : "Sign in"}
          </HoldButton>
          <p className="zdv-auth-links">
            <button type="button" className="zdv-link" onClick={() => go("email-register")}>
              Create account
            </button>
            <span aria-hidden="true"> · </span>
            <button type="button" className="zdv-link" onClick={() => go("reset")}>
              Forgot password?
            </button>
          </p>
        </form>,
      );
    case "email-register":
      return frame(
        <form key={step} className="zdv-auth-form" onSubmit={submit(register)} noValidate>
          <h1>Create your account</h1>
          <p className="zdv-auth-text">Use an email and password to get started.</p>
          {emailField}
          {passwordField}
          {errorBox}
          <HoldButton type="submit" className="zdv-auth-button is-primary" busy={busy}>
            {busy ? "Loading…" : "Create account"}
          </HoldButton>
          <p className="zdv-auth-links">
            Already have an account?{" "}
            <button type="button" className="zdv-link" onClick={() => go("email-signin")}>
              Sign in
            </button>
          </p>
        </form>,
      );
    case "reset":
      return frame(
        <form key={step} className="zdv-auth-form" onSubmit={submit(reset)} noValidate>
          <h1>Reset your password</h1>
          <p className="zdv-auth-text">We'll email you a reset link.</p>
          {emailField}
          {errorBox}
          <HoldButton type="submit" className="zdv-auth-button is-primary" busy={busy}>
            {busy ? "Sending…" : "Send reset link"}
          </HoldButton>
        </form>,
      );
    case "verify-pending":
      return frame(
        <div className="zdv-auth-form">
          <h1>Check your email</h1>
          <p className="zdv-auth-text">
            We sent a confirmation link to <strong>{email}</strong>. Click it to activate your account.
          </p>
          {errorBox}
          <HoldButton className="zdv-auth-button" busy={busy} onClick={() => void resend()}>
            {busy ? "…" : "Resend"}
          </HoldButton>
        </div>,
      );
    case "reset-sent":
      return frame(
        <div className="zdv-auth-form">
          <h1>Reset link sent</h1>
          <p className="zdv-auth-text">
            Check <strong>{email}</strong> for instructions to reset your password.
          </p>
          {errorBox}
          <button type="button" className="zdv-auth-button is-primary" onClick={() => go("welcome", false)}>
            Back to sign in
          </button>
        </div>,
      );
  }
}
