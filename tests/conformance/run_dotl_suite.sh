#!/usr/bin/env bash
# Runs corvin's dotl suite against the bundled 9P2000.L reference server and
# checks the verdict.
#
#   run_dotl_suite.sh CORVIN DOTLD stdio            whole suite over stdio
#                                                   under --introspect
#   run_dotl_suite.sh CORVIN DOTLD tcp              whole suite over loopback
#                                                   TCP (introspection skipped)
#   run_dotl_suite.sh CORVIN DOTLD break NAME LEVEL the server broken one way
#                                                   must stop the run there
#   run_dotl_suite.sh CORVIN DOTLD contract NAME    a break of the
#                                                   introspection contract
#                                                   must fail the run with
#                                                   its exact line
set -euo pipefail

corvin=$1
dotld=$2
mode=$3
caps="permissions,xattr_writable,rename_cycle_detect,lock,introspect"
out=$(mktemp)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -f "$out" "$out.addr"
}
trap cleanup EXIT

run_stdio() {
  set +e
  "$corvin" --track dotl --caps "$caps" --introspect "stdio://${dotld}?args=--stdio$1" >"$out" 2>/dev/null
  code=$?
  set -e
}

# The run passed: exit 0 and the summary line, nothing skipped unless $1.
expect_pass() {
  local skipped=$1
  local summary
  summary=$(tail -n 1 "$out")
  if [ "$code" -ne 0 ] || ! [[ "$summary" =~ ^\ All\ [0-9]+\ tests\ passed\ across\ [0-9]+\ levels${skipped}\.$ ]]; then
    echo "dotl suite ($mode): exit $code" >&2
    tail -n 40 "$out" >&2
    exit 1
  fi
  echo "$summary"
}

case "$mode" in
  stdio)
    run_stdio ""
    expect_pass ""
    ;;
  tcp)
    "$dotld" 127.0.0.1:0 >"$out.addr" 2>/dev/null &
    server_pid=$!
    for _ in $(seq 1 100); do
      if grep -q '^listening on ' "$out.addr" 2>/dev/null; then break; fi
      sleep 0.05
    done
    addr=$(sed -n 's/^listening on //p' "$out.addr" | head -n 1)
    if [ -z "$addr" ]; then
      echo "dotld did not report its address" >&2
      exit 1
    fi
    # Without --introspect the introspect capability is not granted, so
    # exactly the introspection level's tests are skipped.
    set +e
    "$corvin" --track dotl --caps "${caps%,introspect}" "tcp://$addr" >"$out" 2>/dev/null
    code=$?
    set -e
    expect_pass ", 5 skipped"
    ;;
  break)
    name=$4
    level=$5
    run_stdio "+--break=$name"
    if [ "$code" -ne 1 ] || ! grep -q "^ Stopped at Level $level, test " "$out"; then
      echo "break $name: exit $code, want 1 and a stop in level $level:" >&2
      grep -E '^ (Stopped|Progress)|FAIL' "$out" >&2 || tail -n 20 "$out" >&2
      exit 1
    fi
    grep -E '^   FAIL  ' "$out"
    ;;
  contract)
    name=$4
    case "$name" in
      declares-write-on-read)
        want="  [looser-than-reference] declared legal OPEN_READ --WRITE--> but the reference requires it illegal" ;;
      nondeterministic-table)
        want="  [malformed-table] nondeterministic edge OPEN_READ --READ--> {OPEN_READ, CLEAN}" ;;
      undeclared-decode-code)
        want='  [undeclared-code-fired] decode reject fired with reason "bad-utf8" (tag=1 type=104) but it was never in the boot dump' ;;
      declares-unused-code)
        want="  introspect: declared-code-never-fires — declared '9PI validates never-fires' but no level-20 mutation ever triggered it" ;;
      untraced-rejection)
        want="  [trace-contradicts-table] required-illegal probe OPEN_READ --LOPEN_READ--> produced no '9PI fid ... REJECTED' record in the trace" ;;
      mistraced-read)
        want="  [trace-contradicts-table] traced fid 2 OPEN_READ --READ--> CLEAN is not a declared edge" ;;
      no-boot-dump)
        # Not a violation: the overlay says so once and the run goes on.
        want="  introspect: server emitted no 9PI records — skipping introspection overlay (set 9PTEST_INTROSPECT=1 / implement the contract)." ;;
      *)
        echo "no expected line for contract break $name" >&2
        exit 2 ;;
    esac
    run_stdio "+--break=$name"
    wantcode=1
    if [ "$name" = no-boot-dump ]; then wantcode=0; fi
    if [ "$code" -ne "$wantcode" ] || ! grep -qxF -- "$want" "$out"; then
      echo "contract break $name: exit $code (want $wantcode), want the line:" >&2
      echo "$want" >&2
      grep -E 'introspect|\[' "$out" >&2 || tail -n 20 "$out" >&2
      exit 1
    fi
    if [ "$name" = no-boot-dump ] && [ "$(grep -cxF -- "$want" "$out")" -ne 1 ]; then
      echo "contract break $name: the note must appear exactly once" >&2
      exit 1
    fi
    echo "$want"
    grep -E '^ Stopped at ' "$out" || true
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
