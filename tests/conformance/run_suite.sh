#!/usr/bin/env bash
# Runs corvin's styx suite against the bundled reference server, the way a
# server author would, and checks the verdict.
#
#   run_suite.sh CORVIN STYXD stdio            whole suite, one child per test
#   run_suite.sh CORVIN STYXD tcp              whole suite over loopback TCP
#   run_suite.sh CORVIN STYXD break NAME LEVEL the server broken one way (over
#                                              stdio) must stop the run there
set -euo pipefail

corvin=$1
styxd=$2
mode=$3
caps="permissions,xattr_writable,rename_cycle_detect,relay-latch"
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

# Starts styxd on an ephemeral loopback port; sets $addr.
start_tcp_server() {
  "$styxd" "$@" 127.0.0.1:0 >"$out.addr" 2>/dev/null &
  server_pid=$!
  for _ in $(seq 1 100); do
    if grep -q '^listening on ' "$out.addr" 2>/dev/null; then break; fi
    sleep 0.05
  done
  addr=$(sed -n 's/^listening on //p' "$out.addr" | head -n 1)
  if [ -z "$addr" ]; then
    echo "styxd did not report its address" >&2
    exit 1
  fi
}

case "$mode" in
  stdio)
    set +e
    "$corvin" --caps "$caps" "stdio://${styxd}?args=--stdio" >"$out" 2>/dev/null
    code=$?
    set -e
    ;;
  tcp)
    start_tcp_server
    set +e
    "$corvin" --caps "$caps" "tcp://$addr" >"$out" 2>/dev/null
    code=$?
    set -e
    ;;
  break)
    name=$4
    level=$5
    # The heavy probes (the 256 MiB storm, the 20,000-frame flood) run only
    # when the break aims at their level; skipping them elsewhere keeps
    # every earlier level in the run.
    skip="load,lenient-resource-bounds"
    if [ "$level" = 26 ] || [ "$level" = 28 ]; then skip=""; fi
    # Over stdio: a pipe's 64 KiB buffer is what makes a half-duplex server
    # wedge under the flood; loopback TCP buffers would absorb the burst.
    set +e
    "$corvin" --caps "$caps" --skip "$skip" "stdio://${styxd}?args=--stdio+--break=$name" >"$out" 2>/dev/null
    code=$?
    set -e
    if [ "$code" -ne 1 ]; then
      echo "break $name: corvin exited $code, want 1 (a failed test)" >&2
      tail -n 20 "$out" >&2
      exit 1
    fi
    if ! grep -q "^ Stopped at Level $level, test " "$out"; then
      echo "break $name: the run did not stop in level $level:" >&2
      grep -E '^ (Stopped|Progress)|FAIL' "$out" >&2 || tail -n 20 "$out" >&2
      exit 1
    fi
    grep -E '^   FAIL  ' "$out"
    exit 0
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

if [ "$code" -ne 0 ] || ! grep -q '^ All 202 tests passed across 32 levels\.$' "$out"; then
  echo "suite over $mode: exit $code" >&2
  tail -n 60 "$out" >&2
  exit 1
fi
tail -n 1 "$out"
