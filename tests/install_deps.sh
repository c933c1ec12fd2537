#!/usr/bin/env bash
# scripts/install-deps while another package manager holds apt's lock: it says that it waits, runs apt-get
# only once the lock is free, and gives apt-get the lock time-out for a lock taken again meanwhile.
# Nothing is installed: a copy of the script runs in a folder of this test, with stand-ins for dpkg-query
# (one package missing), apt-get (records its arguments and whether the lock was free), sudo, and its lock
# pointed at a file of this test, held with an fcntl lock as apt holds its own.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d /tmp/zdv-install-deps-XXXXXX)
holder=""
cleanup() {
  [[ -n $holder ]] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install_deps: FAILED: $*" >&2
  [[ -f $work/out ]] && sed 's/^/  | /' "$work/out" >&2
  exit 1
}

mkdir -p "$work/repo/scripts" "$work/bin"
cp scripts/install-deps "$work/repo/scripts/"
lock=$work/lock
: >"$lock"

cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
[[ ${!#} == sox ]] || printf 'install ok installed'
EOF
cat >"$work/bin/apt-get" <<EOF
#!/usr/bin/env bash
state=free
/usr/bin/python3 -c 'import fcntl, sys; fcntl.lockf(open(sys.argv[1], "w"), fcntl.LOCK_EX | fcntl.LOCK_NB)' "$lock" 2>/dev/null || state=held
echo "\$state \$*" >>"$work/apt-calls"
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
chmod +x "$work/bin/"*

# the lock, held until its release file appears (two minutes at most)
/usr/bin/python3 - "$lock" "$work/held" "$work/release" <<'EOF' &
import fcntl, os, sys, time
f = open(sys.argv[1], "w")
fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
for _ in range(1200):
    if os.path.exists(sys.argv[3]):
        break
    time.sleep(0.1)
EOF
holder=$!
for _ in $(seq 600); do [[ -e $work/held ]] && break; sleep 0.1; done
[[ -e $work/held ]] || fail "the lock was not taken"

PATH=$work/bin:$PATH ZDV_APT_LOCKS="$lock" "$work/repo/scripts/install-deps" >"$work/out" 2>&1 &
script=$!
said=""
for _ in $(seq 600); do
  grep -q "^install-deps: waiting for another package manager to finish ($lock is held" "$work/out" && said=yes && break
  kill -0 "$script" 2>/dev/null || break
  sleep 0.1
done
[[ -n $said ]] || fail "no line said that it waits for the lock"
[[ ! -e $work/apt-calls ]] || fail "apt-get ran while the lock was held"

touch "$work/release"
wait "$holder"
holder=""
rc=0
wait "$script" || rc=$?
((rc == 0)) || fail "the script ended with $rc once the lock was free"
[[ -f $work/apt-calls ]] || fail "apt-get never ran"
grep -v '^free ' "$work/apt-calls" && fail "apt-get ran while the lock was held"
grep -q '^free -o DPkg::Lock::Timeout=600 update' "$work/apt-calls" || fail "no update with the lock time-out: $(cat "$work/apt-calls")"
grep -q '^free -o DPkg::Lock::Timeout=600 install .*sox$' "$work/apt-calls" ||
  fail "no install of the missing package with the lock time-out: $(cat "$work/apt-calls")"

# a free lock: no word about waiting
rm "$work/apt-calls"
PATH=$work/bin:$PATH ZDV_APT_LOCKS="$lock" "$work/repo/scripts/install-deps" >"$work/out" 2>&1 || fail "a run with the lock free failed"
grep -q waiting "$work/out" && fail "a free lock was reported as held"
[[ $(wc -l <"$work/apt-calls") -eq 2 ]] || fail "apt-get was not run twice with the lock free"
echo "install_deps: ok"
