#!/usr/bin/env bash
# The soak run: the real core under vigild for a long time, with 4
# producer copies of the soak plugin (4 threads each: video frames, small
# events, log messages, level queries, broadcasts that open read contexts,
# context closes, records for the supervisor) and 4 subscriber copies
# (they keep a random share of the blocks delivered to them and release
# each later, at random, from a thread of their own; they answer context
# reads, sometimes with events of the context). vigild gets echo packets
# and level deltas on its standard input all the while; the core's level
# is 0 and its console a pseudo-terminal, so its allocation report would
# show. The core's resident memory is sampled every second.
#
#   tests/soak/soak.sh [--minutes N | --seconds N] [--out DIR] [--light]
#                      BUILD_DIR
#
# BUILD_DIR is a build tree with core/dvrcore, tools/supervisor/vigild and
# test-plugins/soak_plugin.so. DIR (default: build/soak beside the build
# trees) gets the core directory (core/), the samples (rss.csv: seconds,
# VmRSS, threads, descriptors, CPU seconds), the core's own heap reports
# (heap.csv), the console (console.log), the plot (rss.svg) and the
# summary (summary.txt); whatever an earlier run left there is replaced.
# --light runs the producers' frames and small events at a quarter of
# their rates, for ThreadSanitizer. Default: 60 minutes.
#
# The verdict (exit status 0 when it passes): the core ended by the stop
# with status 0, printed no allocation report and no sanitizer report;
# every block a subscriber kept was released and every block delivered
# was whole; every echo came back and every delta reached a plugin and
# left the levels it should; and, for runs of 3 minutes or more, memory
# did not grow after the first minute (see soak_drive.py for the rule).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=3600
out=$root/build/soak
light=0
usage() {
  echo "usage: tests/soak/soak.sh [--minutes N | --seconds N] [--out DIR] [--light] BUILD_DIR" >&2
  exit 2
}
whole() { [[ $1 =~ ^[1-9][0-9]*$ ]] || usage; }
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) [ $# -ge 2 ] || usage; whole "$2"; seconds=$(($2 * 60)); shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; whole "$2"; seconds=$2; shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out=$2; shift 2 ;;
    --light) light=1; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
build=$(cd "$1" && pwd)

for file in core/dvrcore tools/supervisor/vigild test-plugins/soak_plugin.so; do
  if [ ! -f "$build/$file" ]; then
    echo "soak.sh: $build/$file missing (build $build first)" >&2
    exit 1
  fi
done
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
command -v "$python" >/dev/null || { echo "soak.sh: python3 missing" >&2; exit 1; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
core=$out/core
driver=''
# On any exit: the driver first (it stops the core through vigild), then
# whatever is left of vigild and the core, by the process IDs the driver
# wrote down.
cleanup() {
  local status=$? file pid
  trap - EXIT INT TERM
  if [ -n "$driver" ] && kill -0 "$driver" 2>/dev/null; then
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  for file in "$out/vigild.pid" "$out/core.pid"; do
    [ -s "$file" ] || continue
    pid=$(cat "$file")
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -f "$out/vigild.pid" "$out/core.pid"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

rm -rf "$core" "$out"/{rss.csv,heap.csv,console.log,rss.svg,summary.txt,run.json,plot.env,hang.txt}
mkdir -p "$core/plugins" "$core/protected-plugins"
cp "$build/core/dvrcore" "$core/dvrcore"
cp "$build/tools/supervisor/vigild" "$out/vigild"
printf '<Accounts/>\n' >"$core/useraccounts.xml"
# Saved settings as the status report writes them: memory throttling on,
# as in the field, and the core's level 0, so that its debug messages, the
# allocation report among them, reach the console.
printf '%s\n' '<?xml ?>' '<Qorv Delta="0">' \
  '<Memory ID="-2147483648" Throttling="1" />' \
  '<Modules><Module ID="-2147483648">' \
  '<Plugin ID="-2147483648" LogLevel="0" />' \
  '</Module></Modules></Qorv>' >"$core/core.xml"

# Producer rates per thread and second; --light divides them by 4.
frame_rate=25 event_rate=50
if [ "$light" -eq 1 ]; then frame_rate=6 event_rate=12; fi
producers=4 subscribers=4
ids=()
for ((i = 1; i <= producers; ++i)); do
  id=$(printf '0x%08x' $((0x00C00000 + (i << 16))))
  ids+=("$id")
  cp "$build/test-plugins/soak_plugin.so" "$core/plugins/producer$i.so"
  cat >"$core/plugins/producer$i.so.conf" <<EOF
role producer
systemID $id
seed $((1000 + i))
threads 4
frameRate $frame_rate
frameMin 4096
frameMax 65536
eventRate $event_rate
logRate 1
queryRate 2
broadcastRate 0.5
closeRate 0.25
supervisorRate 0.5
EOF
done
for ((i = 1; i <= subscribers; ++i)); do
  id=$(printf '0x%08x' $((0x00D00000 + (i << 16))))
  ids+=("$id")
  cp "$build/test-plugins/soak_plugin.so" "$core/plugins/subscriber$i.so"
  cat >"$core/plugins/subscriber$i.so.conf" <<EOF
role subscriber
systemID $id
seed $((2000 + i))
retainOneIn 8
holdMaxMs 2000
maxHeld 512
readRaiseOneIn 2
EOF
done

# ThreadSanitizer's first report ends the core with status 66; the
# console shows the report.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

echo "soak: $((seconds / 60)) min $((seconds % 60)) s with $build, in $out"
"$python" "$here/soak_drive.py" run --vigild "$out/vigild" \
  --core "$core/dvrcore" --out "$out" --seconds "$seconds" \
  --ids "$(IFS=,; echo "${ids[*]}")" &
driver=$!
wait "$driver"
driver=''

status=0
"$python" "$here/soak_drive.py" judge --out "$out" --core-dir "$core" \
  --producers "$producers" --subscribers "$subscribers" >/dev/null || status=1

# The plot: resident memory over the run, with the two minutes the growth
# check compares.
if command -v gnuplot >/dev/null && [ -s "$out/rss.csv" ]; then
  marks=''
  if [ -s "$out/plot.env" ]; then
    value() { sed -n "s/^$1=//p" "$out/plot.env"; }
    second_minute=$(value second_minute)
    last_minute=$(value last_minute)
    last_from=$(value last_from)
    marks="set arrow from 1,$second_minute to 2,$second_minute nohead lw 3 lc rgb 'dark-green'
set label 'median of minute 2' at 2,$second_minute offset 1,0 textcolor rgb 'dark-green' font ',9'
set arrow from $last_from,$last_minute to graph 1,first $last_minute nohead lw 3 lc rgb 'dark-red'
set label 'median of the last minute' at $last_from,$last_minute right offset -1,-1 textcolor rgb 'dark-red' font ',9'"
  fi
  gnuplot <<EOF || echo "soak.sh: gnuplot failed" >&2
set terminal svg size 900,500 dynamic enhanced font 'sans,11'
set output '$out/rss.svg'
set datafile separator ','
set title 'dvrcore resident memory during the soak ($(basename "$build"))'
set xlabel 'minutes'
set ylabel 'VmRSS (MiB)'
set grid
set key bottom right font ',9'
set yrange [0:*]
set offsets 0, 0, graph 0.1, 0
set ytics nomirror
set y2tics
set y2range [0:*]
set y2label 'threads'
set arrow from 1, graph 0 to 1, graph 1 nohead dt 2 lc rgb 'gray40'
$marks
plot '$out/rss.csv' every ::1 using (\$1/60):(\$2/1024) with lines lw 1.5 lc rgb 'navy' title 'VmRSS', \
     '$out/heap.csv' every ::1 using 1:3 with linespoints pt 7 ps 0.5 lc rgb 'steelblue' title 'heap held by the allocator (core report)', \
     '' every ::1 using 1:2 with linespoints pt 7 ps 0.5 lc rgb 'dark-red' title 'heap allocated (core report)', \
     '$out/rss.csv' every ::1 using (\$1/60):3 axes x1y2 with lines lw 0.5 lc rgb '#e0a040' title 'threads (right axis)'
EOF
else
  echo "soak.sh: no plot (gnuplot missing or no samples)" >&2
fi
cat "$out/summary.txt"
[ -s "$out/rss.svg" ] && echo "  plot: $out/rss.svg"
echo "  samples: $out/rss.csv, console: $out/console.log"
exit "$status"
