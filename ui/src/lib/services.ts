// Origins of the remote services the pages call directly, taken from app/description.json at build time,
// and the page's one client of the service API: every request the page sends there goes through
// serviceRequest (the origin, the identity headers, JSON bodies, the time-out and the 401 rule).
declare const __ZDV_SERVICES__: { serviceApi: string; hostedAuth: string; hostedAuthKey: string };

/** The service API (transcription, answers, account); no trailing slash. */
export const SERVICE_API: string = __ZDV_SERVICES__.serviceApi;
/** The hosted sign-in and database service; no trailing slash. */
export const HOSTED_AUTH: string = __ZDV_SERVICES__.hostedAuth;
/** The hosted service's public key: it names the project; the signed-in user's token decides the rest. */
export const HOSTED_AUTH_KEY: string = __ZDV_SERVICES__.hostedAuthKey;

/** A request to the service API, headers and body read included, is given up on after this long. */
export const SERVICE_TIMEOUT_MS = 30_000;

/** Who the page speaks for: the signed-in e-mail and access token (X-Email, X-Token). */
export interface Identity {
  email: string;
  token: string;
}

export interface ServiceCall {
  identity?: Identity;
  /** Sent as JSON (Content-Type: application/json); no body when absent. */
  json?: unknown;
  /** More headers (the service's own, such as X-Meeting-Id). */
  headers?: Record<string, string>;
  /** The service API's origin; tests give a stand-in's. */
  origin?: string;
  /** Shorter than SERVICE_TIMEOUT_MS for a call nobody waits on; never longer. */
  timeoutMs?: number;
}

/** The service's reply, read whole within the time-out. */
export interface ServiceReply {
  status: number;
  /** A 2xx status. */
  ok: boolean;
  text: string;
  /** The body as JSON; undefined when it is none. */
  json(): unknown;
}

let sessionRefused: (() => void) | null = null;

/**
 * The 401 rule: a 401 reply means the service no longer takes the session the request was sent with;
 * `handler` (the hosted session's reactive refresh, which the back end's own 401s reach through
 * "interview-session-expired") hears of it. The caller still gets the reply and words its failure.
 */
export function onSessionRefused(handler: (() => void) | null): void {
  sessionRefused = handler;
}

/**
 * POSTs `path` to the service API and reads the reply whole; answers it whatever its status. Fails when
 * no reply comes within the time-out, the connection fails, or a header value holds a line break.
 */
export async function serviceRequest(path: string, call: ServiceCall = {}): Promise<ServiceReply> {
  const headers: Record<string, string> = {};
  if (call.json !== undefined) headers["Content-Type"] = "application/json";
  if (call.identity) {
    headers["X-Email"] = call.identity.email;
    headers["X-Token"] = call.identity.token;
  }
  Object.assign(headers, call.headers);
  for (const [name, value] of Object.entries(headers)) {
    if (/[\r\n\0]/.test(value)) throw new Error(`the ${name} header holds a line break`);
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), Math.min(call.timeoutMs ?? SERVICE_TIMEOUT_MS, SERVICE_TIMEOUT_MS));
  try {
    const res = await fetch(`${call.origin ?? SERVICE_API}${path}`, {
      method: "POST",
      headers,
      body: call.json === undefined ? undefined : JSON.stringify(call.json),
      signal: abort.signal,
    });
    if (res.status === 401) sessionRefused?.();
    const text = await res.text();
    return {
      status: res.status,
      ok: res.status >= 200 && res.status <= 299,
      text,
      json: () => {
        try {
          return text === "" ? undefined : (JSON.parse(text) as unknown);
        } catch {
          return undefined;
        }
      },
    };
  } finally {
    clearTimeout(timer);
  }
}
