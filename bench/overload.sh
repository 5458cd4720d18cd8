#!/usr/bin/env bash
# The overload figure: the real core with 64 camera copies of the test
# plugin, each raising 30 frames a second of 100 KB, to one subscriber
# whose first Write stalls for 2 seconds. Delivery is serial, so every
# frame raised meanwhile waits in the core's queue.
#
#   bench/overload.sh [--results=PATH] [--smoke] BUILD_DIR SUBJECT
#
# BUILD_DIR is a build tree with core/dvrcore and test-plugins/tp_full.so;
# SUBJECT names the rows ("core-x86_64", "core-i386"). --results=PATH
# appends the rows "figure,subject,value,unit" (with the header when the
# file is new or empty); --smoke runs 4 streams and a 200 ms stall.
#
# What it measures, sampling every 20 ms or so:
#   overload/peak_rss        the kernel's high-water mark of the core's
#                            resident memory (VmHWM) just before the stop
#   overload/peak_queue      frames waiting in the queue at the worst
#                            sample: the subscriber journals each Write,
#                            so frames raised by then (the inflow counted
#                            back from the end, when the queue is empty
#                            again) less frames written by then; exact
#                            while every frame is accepted, an estimate
#                            once the core throttles
#   overload/throttle_after  seconds from the core's start to the first
#                            frame a camera saw refused as throttled
#                            ("inf": none in this run)
#   overload/alloc_failures  streams that saw a frame refused for lack of
#                            memory
# and, as subject "limit", the core's memory limit plus one second of the
# inflow beside the peak.
set -euo pipefail

results=''
smoke=0
while [ $# -gt 0 ]; do
  case $1 in
    --results=*) results=${1#--results=}; shift ;;
    --smoke) smoke=1; shift ;;
    --) shift; break ;;
    -*) echo "overload.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 2 ]; then
  echo "usage: bench/overload.sh [--results=PATH] [--smoke] BUILD_DIR SUBJECT" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
subject=$2

streams=64 rate=30 bytes=102400 stall_ms=2000 settle_ms=2000
if [ "$smoke" -eq 1 ]; then streams=4 stall_ms=200 settle_ms=1000; fi

for file in "$build/core/dvrcore" "$build/test-plugins/tp_full.so"; do
  if [ ! -f "$file" ]; then
    echo "overload.sh: $file missing (build $build first)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dvr-overload.XXXXXX")
pid=''
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
  # DVR_OVERLOAD_KEEP=1 keeps the core directory, its journals and samples.
  if [ -n "${DVR_OVERLOAD_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

core=$work/core
mkdir -p "$core/plugins"
cp "$build/core/dvrcore" "$core/dvrcore"
# Without an accounts file the core complains at every start.
printf '<Accounts/>\n' >"$core/useraccounts.xml"
# A distinct file per camera: the loader maps each copy on its own, so each
# has its own configuration and its own systemID (log slots 0x10 up).
for ((i = 0; i < streams; ++i)); do
  name=$(printf 'camera%02d' "$i")
  cp "$build/test-plugins/tp_full.so" "$core/plugins/$name.so"
  printf 'systemID 0x%08x\nworker 1\nstream %d %d\n' \
    $((0x00100000 + (i << 16))) "$bytes" "$rate" \
    >"$core/plugins/$name.so.conf"
done
cp "$build/test-plugins/tp_full.so" "$core/plugins/sink.so"
printf 'systemID 0x00090000\nmask0 0xFFFFFFFF\nacceptsWrite 1\nwriteStallMs %d\n' \
  "$stall_ms" >"$core/plugins/sink.so.conf"
sink_journal=$core/plugins/sink.so.journal

# The core's own rule: the installed memory up to 2 GiB, 2 GiB up to
# 3 GiB, above that 3 GiB on an x86_64 kernel and 2 GiB elsewhere.
total=$(awk '/^MemTotal:/ { printf "%.0f", $2 * 1024 }' /proc/meminfo)
gib=1073741824
if [ "$total" -le $((2 * gib)) ]; then
  limit=$total
elif [ "$total" -le $((3 * gib)) ] || [ "$(uname -m)" != x86_64 ]; then
  limit=$((2 * gib))
else
  limit=$((3 * gib))
fi
inflow=$((streams * rate * bytes))

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
status_kib() { # FIELD: a figure of /proc/PID/status in KiB, 0 once gone
  local key value rest
  while read -r key value rest; do
    if [ "$key" = "$1:" ]; then echo "$value"; return; fi
  done 2>/dev/null <"/proc/$pid/status" || true
  echo 0
}

cd "$core"
./dvrcore >"$work/core.out" 2>&1 &
pid=$!
start=$(now_us)
echo "overload ($subject): $streams streams of $rate x $bytes-byte frames/s," \
  "first Write stalls ${stall_ms} ms"

# Samples "t_us writes rss_kib"; the run ends settle_ms after the stall is
# over (the subscriber's second Write), or after 60 s whatever happens.
samples=$work/samples
: >"$samples"
throttle_us='' stall_end_us='' died=0
while :; do
  t=$(($(now_us) - start))
  if ! kill -0 "$pid" 2>/dev/null; then died=1; break; fi
  writes=0
  if [ -f "$sink_journal" ]; then
    writes=$(grep -c '^Write ' "$sink_journal" || true)
  fi
  echo "$t $writes $(status_kib VmRSS)" >>"$samples"
  if [ -z "$stall_end_us" ] && [ "$writes" -ge 2 ]; then stall_end_us=$t; fi
  if [ -z "$throttle_us" ] &&
      grep -qs 'result=5$' "$core"/plugins/camera*.so.journal; then
    throttle_us=$t
  fi
  if [ -n "$stall_end_us" ] && [ "$t" -ge $((stall_end_us + settle_ms * 1000)) ]; then
    break
  fi
  [ "$t" -ge 60000000 ] && break
  sleep 0.02
done

peak_kib=$(status_kib VmHWM)
status=0
if [ "$died" -eq 0 ]; then
  kill -TERM "$pid"
  wait "$pid" || status=$?
else
  wait "$pid" || status=$?
fi
pid=''
cd - >/dev/null

# Frames raised by sample i = writes at the end less the inflow since then;
# the inflow rate is the subscriber's own pace over the second half of the
# settling time, when the queue is empty again.
peak_queue=$(awk -v window=$((settle_ms * 500)) '
  { t[NR] = $1; w[NR] = $2 }
  END {
    n = NR; if (n < 2) { print 0; exit }
    j = n; while (j > 1 && t[n] - t[j - 1] <= window) --j
    rate = (t[n] > t[j]) ? (w[n] - w[j]) / ((t[n] - t[j]) / 1e6) : 0
    peak = 0
    for (i = 1; i <= n; ++i) {
      if (w[i] == 0) continue
      q = w[n] - rate * (t[n] - t[i]) / 1e6 - w[i]
      if (q > peak) peak = q
    }
    printf "%.0f", peak
  }' "$samples")
failures=$({ grep -ls 'result=-1$' "$core"/plugins/camera*.so.journal || true; } |
  wc -l)
peak_rss=$((peak_kib * 1024))
if [ -n "$throttle_us" ]; then
  throttle=$(awk -v us="$throttle_us" 'BEGIN { printf "%.2f", us / 1e6 }')
else
  throttle=inf
fi

echo "  peak resident memory (VmHWM) $((peak_kib / 1024)) MiB;" \
  "limit $((limit / 1048576)) MiB + 1 s inflow $((inflow / 1048576)) MiB"
echo "  peak queue $peak_queue frames; throttling after: ${throttle} s;" \
  "streams refused for memory: $failures"
if [ "$died" -eq 1 ]; then
  echo "  the core ended on its own during the run (status $status):" >&2
  tail -n 20 "$work/core.out" >&2
elif [ "$status" -ne 0 ]; then
  echo "  the core's stop ended with status $status" >&2
fi

if [ -n "$results" ]; then
  [ -s "$results" ] || echo "figure,subject,value,unit" >>"$results"
  {
    echo "overload/peak_rss,$subject,$peak_rss,bytes"
    echo "overload/peak_rss,limit,$((limit + inflow)),bytes"
    echo "overload/peak_queue,$subject,$peak_queue,events"
    echo "overload/throttle_after,$subject,$throttle,s"
    echo "overload/alloc_failures,$subject,$failures,streams"
  } >>"$results"
fi
[ "$died" -eq 0 ] && [ "$status" -eq 0 ]
