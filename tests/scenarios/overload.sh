#!/usr/bin/env bash
# The overload scenario, kept outside ./dev test: a camera raising about
# 1,000 frames a second of 256 KiB to a subscriber whose Write takes
# 200 ms. The core queues frames until its heap passes the memory limit;
# from the next sample on it throttles video, so its memory stays bounded
# near the limit. A stop drains the whole queue first.
#
#   tests/scenarios/overload.sh [PRESET] growth [SECONDS]
#       resident memory of the core once a second, for SECONDS (default 30)
#       or until it dies, how it ended, its peak, and when the camera's
#       frames were first refused as throttled
#   tests/scenarios/overload.sh [PRESET] stop
#       SIGTERM after one second of frames; how long the stop took
#
# PRESET defaults to i386, the target. Built with ./dev build PRESET.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
preset=i386
case "${1:-}" in growth | stop | '') ;; *) preset=$1; shift ;; esac
mode=${1:-growth}
seconds=${2:-30}

"$root/dev" build "$preset" >/dev/null
build=$root/build/$preset

work=$(mktemp -d "${TMPDIR:-/tmp}/overload.XXXXXX")
core=""
cleanup() {
  if [ -n "$core" ] && kill -0 "$core" 2>/dev/null; then kill -KILL "$core"; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/core/plugins"
cp "$build/core/dvrcore" "$work/core/dvrcore"
cp "$build/test-plugins/tp_full.so" "$work/core/plugins/camera.so"
cp "$build/test-plugins/tp_full.so" "$work/core/plugins/recorder.so"
printf 'systemID 0x00030000\nworker 1\nstream 262144 1000\n' \
  >"$work/core/plugins/camera.so.conf"
printf 'systemID 0x00040000\nmask0 0xFFFFFFFF\nacceptsWrite 1\nwriteSleepMs 200\n' \
  >"$work/core/plugins/recorder.so.conf"

# Seconds since a `date +%s%N` reading, to the tenth.
elapsed() { echo $((($(date +%s%N) - $1) / 100000000)) | sed 's/.$/.&/; s/^\./0./'; }
rss_mb() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$1/status" 2>/dev/null; }

"$work/core/dvrcore" >"$work/core.out" 2>&1 &
core=$!
start=$(date +%s%N)
echo "core $core ($preset): camera 1,000 x 256 KiB frames/s, Write 200 ms"

case $mode in
  growth)
    peak=0
    for ((t = 1; t <= seconds; ++t)); do
      sleep 1
      kill -0 "$core" 2>/dev/null || break
      rss=$(rss_mb "$core")
      [ "${rss:-0}" -gt "$peak" ] && peak=$rss
      echo "t=${t}s rss=${rss} MB"
    done
    # The camera journals every change of the core's answer to its frames.
    throttled=$(grep -m1 'result=5$' "$work/core/plugins/camera.so.journal" || true)
    echo "peak rss ${peak} MB; first throttled frame: ${throttled:-none}"
    if kill -0 "$core" 2>/dev/null; then
      echo "still running after ${seconds}s"
    else
      set +e
      wait "$core"
      status=$?
      set -e
      core=""
      echo "ended after $(elapsed "$start") s, wait status $status"
    fi
    ;;
  stop)
    sleep 1
    echo "rss at stop $(rss_mb "$core") MB"
    stopped=$(date +%s%N)
    kill -TERM "$core"
    set +e
    wait "$core"
    status=$?
    set -e
    core=""
    echo "stop took $(elapsed "$stopped") s, exit status $status"
    ;;
  *)
    echo "usage: $0 [PRESET] growth [SECONDS] | stop" >&2
    exit 2
    ;;
esac
