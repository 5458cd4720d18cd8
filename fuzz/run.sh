#!/bin/sh
# A bounded fuzzing campaign of the ipc framing: fuzz/run.sh [SECONDS]
# (default 20). Build first: cmake --preset fuzz && cmake --build --preset fuzz
#
# The fuzzer works on a copy of the seed corpus in a temporary directory, so
# the inputs it finds never land in the repository. On a crash the report is
# printed, the directory with the crashing input is kept, and the exit
# status is non-zero.
set -eu

seconds=${1:-20}
case $seconds in
  '' | *[!0-9]* | 0)
    echo "usage: $0 [SECONDS]  (a whole number above 0, default 20)" >&2
    exit 2
    ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
fuzzer=$root/build/fuzz/fuzz/ipc_framing_fuzzer
if [ ! -x "$fuzzer" ]; then
  echo "$0: no $fuzzer; build it with:" >&2
  echo "  cmake --preset fuzz && cmake --build --preset fuzz" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ipc_framing_fuzz.XXXXXX")
trap 'rm -rf "$work"; exit 130' INT TERM HUP
cp -R "$root/fuzz/corpus/ipc_framing" "$work/corpus"

status=0
# From inside the work directory: whatever libFuzzer writes stays there.
# A single input running 10 seconds is a hang, reported like a crash.
(cd "$work" && exec "$fuzzer" -max_total_time="$seconds" -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$work/" corpus) \
  >"$work/log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  cat "$work/log" >&2
  echo "$0: the fuzzer failed (status $status); input and log kept in $work" >&2
  exit 1
fi
# The last progress line is the campaign's summary: runs, coverage, corpus.
grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1
grep -E '^Done [0-9]+ runs' "$work/log" | tail -n 1
rm -rf "$work"
