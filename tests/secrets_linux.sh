#!/usr/bin/env bash
# The Secret Service facility and the settings store against a real gnome-keyring, in a private D-Bus
# session with a fresh keyring unlocked by a throw-away password. Never prompts; needs no display.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${ZDV_BUILD_DIR:-build}/secrets_linux_test")
[[ -x $bin ]] || { echo "secrets_linux.sh: $bin is not built" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- bash -euo pipefail -c '
  # in the foreground, our child: daemonized it would lead a session of its own (see tests/e2e/session.sh)
  printf "%s" "zdv-keyring-test" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  trap "kill $keyring 2>/dev/null || true" EXIT
  gdbus wait --session --timeout 60 org.freedesktop.secrets ||
    { echo "secrets_linux.sh: the keyring did not take the Secret Service name within 60 s" >&2; exit 1; }
  export ZDV_KEYRING=1
  "$1" --gtest_brief=1 --gtest_filter="Keyring.*:-Keyring.ALockedKeyringIsUnavailableWithoutAPrompt"
  # locking is for good in this session, so it runs on its own, last
  "$1" --gtest_brief=1 --gtest_filter="Keyring.ALockedKeyringIsUnavailableWithoutAPrompt"
' secrets-session "$bin"
