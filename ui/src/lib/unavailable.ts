// Services whose real implementation is not in this build yet fail with this, so a caller's ordinary
// error path shows the user (or the log) a plain sentence instead of a hang.
export class UnavailableError extends Error {
  constructor(what: string) {
    super(`${what} is not available in this version yet.`);
    this.name = "UnavailableError";
  }
}
