#!/bin/sh
# Bounded fuzzing campaigns: fuzz/run.sh [SECONDS [TARGET...]] runs each
# target (default: all, ipc_framing, xml_depth then xml_load) for SECONDS
# (default 20) in turn.
# Build first: cmake --preset fuzz && cmake --build --preset fuzz
#
# Each fuzzer works on a copy of its seed corpus in a temporary directory,
# so the inputs it finds never land in the repository. On a crash the
# report is printed, the directory with the crashing input is kept, the
# other targets still run, and the exit status is non-zero.
set -eu

all_targets="ipc_framing xml_depth xml_load"

usage() {
  echo "usage: $0 [SECONDS [TARGET...]]  (SECONDS a whole number above 0," \
    "default 20; targets: $all_targets)" >&2
  exit 2
}

seconds=${1:-20}
case $seconds in
  '' | *[!0-9]* | 0) usage ;;
esac
if [ $# -gt 0 ]; then shift; fi
targets=${*:-$all_targets}

root=$(cd "$(dirname "$0")/.." && pwd)
for target in $targets; do
  case " $all_targets " in
    *" $target "*) ;;
    *) usage ;;
  esac
  fuzzer=$root/build/fuzz/fuzz/${target}_fuzzer
  if [ ! -x "$fuzzer" ]; then
    echo "$0: no $fuzzer; build it with:" >&2
    echo "  cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 2
  fi
done

# Options of one target beyond the common ones.
target_options() {
  case $1 in
    # TinyXML recurses once per level: bounded inputs keep it on the stack.
    xml_depth) echo "-max_len=8192" ;;
    # Guarded throughout; inputs past TinyXML's own bound still reach it.
    xml_load) echo "-max_len=16384" ;;
  esac
}

failed=0
for target in $targets; do
  fuzzer=$root/build/fuzz/fuzz/${target}_fuzzer
  work=$(mktemp -d "${TMPDIR:-/tmp}/${target}_fuzz.XXXXXX")
  trap 'rm -rf "$work"; exit 130' INT TERM HUP
  cp -R "$root/fuzz/corpus/$target" "$work/corpus"

  status=0
  # From inside the work directory: whatever libFuzzer writes stays there.
  # A single input running 10 seconds is a hang, reported like a crash.
  # shellcheck disable=SC2046 # the options are words
  (cd "$work" && exec "$fuzzer" -max_total_time="$seconds" -timeout=10 \
    $(target_options "$target") -print_final_stats=1 \
    -artifact_prefix="$work/" corpus) >"$work/log" 2>&1 || status=$?
  trap - INT TERM HUP

  if [ "$status" -ne 0 ]; then
    cat "$work/log" >&2
    echo "$0: the $target fuzzer failed (status $status); input and log" \
      "kept in $work" >&2
    failed=1
    continue
  fi
  # The last progress line is the campaign's summary: runs, coverage, corpus.
  grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 |
    sed "s/^/$target: /"
  grep -E '^Done [0-9]+ runs' "$work/log" | tail -n 1 | sed "s/^/$target: /"
  rm -rf "$work"
done
exit $failed
