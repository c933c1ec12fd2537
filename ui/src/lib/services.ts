// Origins of the remote services the pages call directly, taken from app/description.json at build time.
declare const __ZDV_SERVICES__: { serviceApi: string; hostedAuth: string; hostedAuthKey: string };

/** The service API (transcription, answers, account); no trailing slash. */
export const SERVICE_API: string = __ZDV_SERVICES__.serviceApi;
/** The hosted sign-in and database service; no trailing slash. */
export const HOSTED_AUTH: string = __ZDV_SERVICES__.hostedAuth;
/** The hosted service's public key: it names the project; the signed-in user's token decides the rest. */
export const HOSTED_AUTH_KEY: string = __ZDV_SERVICES__.hostedAuthKey;
