#!/usr/bin/env bash
# Runs corvin's dotl suite against Debian's diod, a real Linux-backed
# 9P2000.L server nobody on this project wrote, one fixture at a time:
#
#   run_dotl_diod.sh CORVIN DIOD DIVERGENCES
#
# Fixtures the catalogue tags diod, needs-root or needs-cap-mknod are
# skipped; every other fixture must pass, except those listed in
# DIVERGENCES (codename, then the reason), which must still fail. One diod
# serves the whole run, exporting a fresh directory any attaching user may
# write, as the reference server's root is.
set -euo pipefail

corvin=$1
diod=$2
divergences=$3
caps="permissions,xattr_writable,rename_cycle_detect,lock"
skip="diod,needs-root,needs-cap-mknod"

work=$(mktemp -d)
chmod 0777 "$work"
out=$(mktemp)
diod_pid=""
cleanup() {
  if [ -n "$diod_pid" ]; then
    kill "$diod_pid" 2>/dev/null || true
    wait "$diod_pid" 2>/dev/null || true
  fi
  rm -rf "$work" "$out" "$out.diod"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

port=$(free_port)
"$diod" -f -n -N -l "127.0.0.1:$port" -e "$work" -L stderr -c /dev/null 2>"$out.diod" &
diod_pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$diod_pid" 2>/dev/null; then
    echo "diod exited before listening:" >&2
    cat "$out.diod" >&2
    exit 1
  fi
  sleep 0.05
done

declare -A expected_failure
while read -r codename reason; do
  case "$codename" in ''|'#'*) continue ;; esac
  expected_failure[$codename]=$reason
done <"$divergences"

codenames=$("$corvin" --track=dotl --list | sed -n 's/^ *[0-9]*\. \[\([a-z]*\)\].*/\1/p')
total=$(wc -w <<<"$codenames")
if [ "$total" -ne 300 ]; then
  echo "expected 300 dotl fixtures in --list, found $total" >&2
  exit 1
fi
for codename in "${!expected_failure[@]}"; do
  if ! grep -qx "$codename" <<<"$codenames"; then
    echo "divergence list names $codename, which is not a dotl fixture" >&2
    exit 1
  fi
done

passed=0 skipped=0 diverged=0 bad=0
for codename in $codenames; do
  set +e
  "$corvin" --track=dotl --caps "$caps" --aname="$work" --skip "$skip" \
    --codename="$codename" "tcp://127.0.0.1:$port" >"$out" 2>&1
  code=$?
  set -e
  if [ -n "${expected_failure[$codename]+x}" ]; then
    if [ "$code" -eq 1 ] && grep -q "FAIL  \[$codename\]" "$out"; then
      diverged=$((diverged + 1))
    else
      echo "[$codename] was expected to fail on diod (${expected_failure[$codename]}) but exited $code:" >&2
      tail -n 20 "$out" >&2
      bad=$((bad + 1))
    fi
  elif [ "$code" -ne 0 ]; then
    echo "[$codename] failed on diod (exit $code):" >&2
    tail -n 30 "$out" >&2
    bad=$((bad + 1))
  elif grep -q "skip  \[$codename\]" "$out"; then
    skipped=$((skipped + 1))
  elif grep -q "ok  \[$codename\]" "$out"; then
    passed=$((passed + 1))
  else
    echo "[$codename] neither passed nor was skipped:" >&2
    tail -n 20 "$out" >&2
    bad=$((bad + 1))
  fi
  if ! kill -0 "$diod_pid" 2>/dev/null; then
    echo "diod died during [$codename]:" >&2
    tail -n 20 "$out.diod" >&2
    exit 1
  fi
done

echo "diod: $passed passed, $skipped skipped by tag, $diverged known divergences, $bad unexpected"
[ "$bad" -eq 0 ]
