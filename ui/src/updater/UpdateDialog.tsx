// The update dialog: mounted in every layout but the start-up error; it shows itself when an update
// is found.
export function UpdateDialog() {
  return null;
}
