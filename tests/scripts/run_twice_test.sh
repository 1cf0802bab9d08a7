#!/usr/bin/env bash
# scripts/run started twice on the same settings: the second says that the first runs and
# ends, leaving the first one's settings and portal as they were; Ctrl+C then stops all the
# first one started. Both use the programs already built (BUILD_DIR); nothing is built.
#   run_twice_test.sh <source folder> <build folder>
set -uo pipefail
source_dir=$1
export BUILD_DIR=$2 QOR_RUN_BUILD=0

scratch=$(mktemp -d /tmp/qor-run-twice-XXXXXX)
first_pid=
cleanup() {
  [ -n "$first_pid" ] && kill -KILL -- "-$first_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in first.out second.out run/qor.log; do
    [ -f "$scratch/$f" ] && { echo "--- $f" >&2; tail -n 20 "$scratch/$f" >&2; }
  done
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -ge "$limit" ] && return 1
    sleep 0.2
  done
}
store_answers() { curl -sf --noproxy '*' -m 5 -o /dev/null "$1"; }

for d in run registry xdg home config cache data; do mkdir -p -m 700 "$scratch/$d"; done
export QOR_RUN_DIR=$scratch/run QOR_REGISTRY_DIR=$scratch/registry
export XDG_RUNTIME_DIR=$scratch/xdg HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config
export XDG_CACHE_HOME=$scratch/cache XDG_DATA_HOME=$scratch/data
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu --no-proxy-server}"
settings=$QOR_REGISTRY_DIR/HKEY_LOCAL_MACHINE/SOFTWARE/Brightvale/Settings/.values

# The first run, in a process group of its own with SIGINT at its default, as a terminal
# starts it; -s: no client.
set -m
bash "$source_dir/scripts/run" -s >"$scratch/first.out" 2>&1 </dev/null &
first_pid=$!
set +m
wait_for 180 grep -q '^Demo account: ' "$scratch/first.out" || fail "the first run did not start"
# The demo account and the store's address are its last lines.
last=$(tail -n 2 "$scratch/first.out")
[[ $(sed -n 1p <<<"$last") == "Store: http://127.0.0.1:"* ]] || fail "store line: $last"
[[ $(sed -n 2p <<<"$last") == "Demo account: demo / demo1234" ]] || fail "account line: $last"
store=$(sed -n 's/^Store: //p' "$scratch/first.out")
store_answers "$store" || fail "the first run's store does not answer at $store"
if [ "$(id -u)" -eq 0 ]; then
  grep -q "sandbox is switched off" "$scratch/first.out" || fail "no word about the sandbox"
fi
# The portal's addresses in the settings: what a second portal would write over. (The first
# run's service may still be writing values of its own while it starts.)
addresses() { grep -a -E '^(passport_server|api_server|store_server|download_server|user_web_host|main_web_host|passport_web_host|ca_file)=' "$settings"; }
addresses >"$scratch/settings.before"

# The second run on the same settings.
timeout 60 bash "$source_dir/scripts/run" -s >"$scratch/second.out" 2>&1 </dev/null
status=$?
[ "$status" -eq 1 ] || fail "the second run ended with $status"
grep -q "already running" "$scratch/second.out" || fail "the second run did not say why"
addresses | cmp -s - "$scratch/settings.before" || fail "the second run changed the settings"
store_answers "$store" || fail "the first run's portal is gone"
kill -0 "$first_pid" 2>/dev/null || fail "the first run ended"

# Ctrl+C: the first run and everything it started end.
kill -INT -- "-$first_pid"
wait_for 120 bash -c "! kill -0 -- -$first_pid 2>/dev/null" || fail "Ctrl+C left processes running"
first_pid=
store_answers "$store" && fail "the portal outlived Ctrl+C"
echo "PASS"
