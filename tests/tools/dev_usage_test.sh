#!/usr/bin/env bash
# ./dev asked for help, and given a command it does not know: what it says,
# where and with which exit status. Neither installs nor builds anything.
#   dev_usage_test.sh PATH_TO_DEV
set -u
dev=$1
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# Help goes to standard output with status 0 and names every command with
# what it does.
"$dev" help >"$out" 2>"$err"
status=$?
[ "$status" -eq 0 ] || fail "./dev help: exit status $status, wanted 0"
[ -s "$err" ] && fail "./dev help wrote to standard error: $(cat "$err")"
help=$(cat "$out")
for command in check test tidy run bench build crash-test fuzz soak help; do
  # The command and its arguments, then what it does on the same line.
  grep -qE "^  +\./dev $command( [^ ]+)* {2,}[a-z]" "$out" ||
    fail "./dev help does not describe '$command':"$'\n'"$help"
done

for flag in --help -h; do
  "$dev" "$flag" >"$out" 2>"$err"
  status=$?
  [ "$status" -eq 0 ] || fail "./dev $flag: exit status $status, wanted 0"
  [ "$(cat "$out")" = "$help" ] || fail "./dev $flag differs from ./dev help"
  [ -s "$err" ] && fail "./dev $flag wrote to standard error: $(cat "$err")"
done

# A wrong command: named first, then the same help, all on standard error,
# with status 2.
"$dev" nonsense >"$out" 2>"$err"
status=$?
[ "$status" -eq 2 ] || fail "./dev nonsense: exit status $status, wanted 2"
[ -s "$out" ] && fail "./dev nonsense wrote to standard output: $(cat "$out")"
[ "$(head -n 1 "$err")" = "unknown command: nonsense" ] ||
  fail "./dev nonsense does not begin with the command:"$'\n'"$(cat "$err")"
[ "$(tail -n +2 "$err")" = "$help" ] ||
  fail "./dev nonsense does not go on with the help:"$'\n'"$(cat "$err")"

exit "$failed"
