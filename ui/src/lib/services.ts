// Origins of the remote services the pages call directly, taken from app/description.json at build time.
declare const __ZDV_SERVICES__: { serviceApi: string; hostedAuth: string };

/** The service API (transcription, answers, account); no trailing slash. */
export const SERVICE_API: string = __ZDV_SERVICES__.serviceApi;
/** The hosted sign-in and database service; no trailing slash. */
export const HOSTED_AUTH: string = __ZDV_SERVICES__.hostedAuth;
