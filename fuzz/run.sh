#!/bin/sh
# Bounded fuzzing campaigns: fuzz/run.sh [SECONDS [TARGET...]] runs each
# target (default: every fuzz/*_fuzzer.cpp) for SECONDS (default 20) with
# its corpus fuzz/corpus/TARGET, and prints one line per target: runs,
# seconds, CPU seconds and the corpus it ended with.
# Build first: cmake --preset fuzz && cmake --build --preset fuzz
#
# Environment: FUZZ_BUILD_DIR, the build to take the fuzzers from (default
# build/fuzz); FUZZ_JOBS, how many targets run at once (default half the
# processors, at least 1). Each target runs in one process.
#
# Each fuzzer works on a copy of its seed corpus in a temporary directory
# (under TMPDIR when set, else in /dev/shm when there is one, else /tmp),
# so the inputs it finds never land in the repository. On a crash, leak or
# hang the report is printed, the directory with the input is kept, the
# other targets still run, and the exit status is non-zero.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
# The campaigns run elsewhere: a relative build is taken from here.
case $build in
  /*) ;;
  *) build=$(pwd)/$build ;;
esac
all_targets=$(cd "$root/fuzz" && for source in *_fuzzer.cpp; do
  printf '%s ' "${source%_fuzzer.cpp}"
done)
all_targets=${all_targets% }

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

for target in $targets; do
  case " $all_targets " in
    *" $target "*) ;;
    *) usage ;;
  esac
  if [ ! -x "$build/fuzz/${target}_fuzzer" ]; then
    echo "$0: no $build/fuzz/${target}_fuzzer; build it with:" >&2
    echo "  cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 2
  fi
  if [ ! -d "$root/fuzz/corpus/$target" ]; then
    echo "$0: no corpus $root/fuzz/corpus/$target" >&2
    exit 2
  fi
done

jobs=${FUZZ_JOBS:-$(($(nproc) / 2))}
case $jobs in
  '' | *[!0-9]* | 0) jobs=1 ;;
esac

# Where the campaigns work: in memory when the machine has it (the targets
# write and rename files for every input), unless TMPDIR says otherwise.
scratch=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch=/dev/shm
fi

# Options of one target beyond the common ones.
target_options() {
  case $1 in
    # TinyXML recurses once per level: bounded inputs keep it on the stack.
    xml_depth) echo "-max_len=8192" ;;
    # Guarded throughout; inputs past TinyXML's own bound still reach it.
    xml_load | level_delta) echo "-max_len=16384" ;;
  esac
}

# The two numbers of a `times` line ("1m2.5s 0m0.3s"), added, in seconds.
cpu_seconds() {
  awk '{ s = 0; for (i = 1; i <= 2; ++i) { split($i, p, /[ms]/); s += p[1] * 60 + p[2] }
         printf "%.0f", s }'
}

# One campaign; its line goes to $results/TARGET, its failure status to
# $results/TARGET.failed.
campaign() {
  target=$1
  fuzzer=$build/fuzz/${target}_fuzzer
  work=$(mktemp -d "$scratch/${target}_fuzz.XXXXXX")
  cp -R "$root/fuzz/corpus/$target" "$work/corpus"
  status=0
  # From inside the work directory: whatever libFuzzer writes stays there.
  # A single input running 10 seconds is a hang, reported like a crash.
  # shellcheck disable=SC2046 # the options are words
  (
    cd "$work"
    status=0
    "$fuzzer" -max_total_time="$seconds" -timeout=10 \
      $(target_options "$target") -print_final_stats=1 \
      -artifact_prefix="$work/" corpus >"$work/log" 2>&1 || status=$?
    # Not in a pipeline: only this shell has waited for the fuzzer.
    times >"$work/times"
    exit $status
  ) || status=$?

  if [ "$status" -ne 0 ]; then
    {
      cat "$work/log"
      echo "$0: the $target fuzzer failed (status $status); input and log" \
        "kept in $work"
    } >"$results/$target.failed"
    echo "$target: FAILED (status $status), see $work" >"$results/$target"
    return 0
  fi
  # "Done 1234 runs in 31 second(s)" and the corpus of the last "DONE" line.
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 \2/p' \
    "$work/log" | tail -n 1)
  runs=${runs:-? ?}
  corpus=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -n 1 |
    sed -n 's/.* corp: \([0-9]*\)\/\([0-9A-Za-z]*\) .*/\1 inputs (\2)/p')
  cpu=$(tail -n 1 "$work/times" | cpu_seconds)
  echo "$target: ${runs% *} runs in ${runs#* } s (${cpu} CPU-s)," \
    "corpus ${corpus:-?}, no findings" >"$results/$target"
  rm -rf "$work"
}

results=$(mktemp -d "$scratch/fuzz_results.XXXXXX")
pids=''
# shellcheck disable=SC2317 # called from the trap
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$results"
}
trap 'cleanup; exit 130' INT TERM HUP

# The targets dealt round the jobs; each job runs its share in turn.
job=0
while [ "$job" -lt "$jobs" ]; do
  # shellcheck disable=SC2086 # one target a line
  share=$(printf '%s\n' $targets | awk -v n="$jobs" -v j="$job" \
    'NR % n == j')
  if [ -n "$share" ]; then
    (for target in $share; do campaign "$target"; done) &
    pids="$pids $!"
  fi
  job=$((job + 1))
done
for pid in $pids; do wait "$pid" || true; done
trap - INT TERM HUP

failed=0
for target in $targets; do
  if [ -f "$results/$target.failed" ]; then
    cat "$results/$target.failed" >&2
    failed=1
  fi
done
for target in $targets; do
  cat "$results/$target" 2>/dev/null || {
    echo "$target: no result" >&2
    failed=1
  }
done
rm -rf "$results"
exit $failed
