#!/usr/bin/env bash
# Idle CPU of the running programs: starts scripts/run on its own Xvfb display (the store
# home opens in the client), lets it settle, then reads utime+stime from /proc/PID/stat of
# qor, qorclient and the browser engine's processes (QtWebEngineProcess) at the start and the
# end of a window and prints each one's share of one core.
#   bench/idle_cpu.sh [DISPLAY_NUMBER [SECONDS [SETTLE_SECONDS]]]   (defaults: 46 60 20)
# Environment: BUILD_DIR as for scripts/run; QOR_RUN_BUILD=0 skips the build; QOR_IDLE_WM
# the window manager that runs on the display as on a desktop (default openbox; "none": none).
set -euo pipefail
cd "$(dirname "$0")/.."
display=:${1:-46}
window=${2:-60}
settle=${3:-20}
work=$(mktemp -d)
mkdir -m 700 "$work/runtime"

Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
# Each step may find its process gone; the trap runs under set -e and must reach the last one.
cleanup() {
  { [ -n "${group:-}" ] && kill -INT -- "-$group" 2>/dev/null && sleep 3; } || true
  { [ -n "${group:-}" ] && kill -KILL -- "-$group" 2>/dev/null; } || true
  { [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null; } || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A window manager gives the windows their focus and activation as a desktop does.
wm_program=${QOR_IDLE_WM:-openbox}
if [ "$wm_program" != none ]; then
  for _ in $(seq 50); do
    [ -S "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.2
  done
  DISPLAY=$display "$wm_program" >"$work/wm.log" 2>&1 &
  wm=$!
fi

# Its own settings, runtime folder and run folder: nothing shared with another session.
DISPLAY=$display XDG_RUNTIME_DIR=$work/runtime QOR_RUN_DIR=$work/run \
  setsid scripts/run >"$work/run.out" 2>&1 &
group=$!
for _ in $(seq 600); do
  grep -q '^Store: ' "$work/run.out" 2>/dev/null && break
  sleep 1
done
grep -q '^Store: ' "$work/run.out" || { cat "$work/run.out" >&2; exit 1; }
sleep "$settle"

ticks=$(getconf CLK_TCK)
declare -A name start
for pid in $(pgrep -g "$group"); do
  exe=$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)" 2>/dev/null || true)
  case "$exe" in qor | qorclient | QtWebEngineProcess) ;; *) continue ;; esac
  type=$(tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n 's/^--type=//p' | head -n 1)
  # The engine's pages are forked from its zygote and keep the zygote's command line.
  parent=$(awk '{ sub(/.*\) /, ""); print $2 }' "/proc/$pid/stat")
  [ "$type" = zygote ] && [ "$(basename "$(readlink "/proc/$parent/exe")")" = QtWebEngineProcess ] &&
    type="page renderer"
  name[$pid]="$exe${type:+ ($type)}"
  start[$pid]=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")
done
sleep "$window"
echo "Idle CPU over ${window}s, store home open, window manager: $wm_program (share of one core):"
total_client=0
for pid in "${!name[@]}"; do
  [ -r "/proc/$pid/stat" ] || continue
  end=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")
  used=$((end - start[$pid]))
  printf '  %-40s pid %-7s %6.2f%%\n' "${name[$pid]}" "$pid" \
    "$(echo "100 * $used / $ticks / $window" | bc -l)"
  [ "${name[$pid]%% *}" = qor ] || total_client=$((total_client + used))
done
printf '  %-40s             %6.2f%%\n' "client and engine together" \
  "$(echo "100 * $total_client / $ticks / $window" | bc -l)"
