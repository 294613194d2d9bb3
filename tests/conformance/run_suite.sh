#!/usr/bin/env bash
# Runs corvin's styx suite against the bundled reference server, the way a
# server author would, and checks the verdict.
#
#   run_suite.sh CORVIN STYXD stdio            whole suite, one child per test
#   run_suite.sh CORVIN STYXD forking          whole suite over stdio, each
#                                              server behind a shell that
#                                              leaves a grandchild; none may
#                                              be left afterwards
#   run_suite.sh CORVIN STYXD tcp              whole suite over loopback TCP
#   run_suite.sh CORVIN STYXD ws               whole suite through websockify
#   run_suite.sh CORVIN STYXD wss              a few levels through websockify
#                                              over TLS with a throw-away CA;
#                                              certificates for another host
#                                              or from an unknown CA must fail
#                                              the dial
#   run_suite.sh CORVIN STYXD scratch          whole suite over loopback TCP
#                                              with --scratch-dir; only the
#                                              fixtures about the export root
#                                              itself are skipped
#   run_suite.sh CORVIN STYXD break-at NAME "CODENAMES"
#                                              the server broken one way must
#                                              fail each named fixture, run
#                                              alone
#   run_suite.sh CORVIN STYXD small-msize      the write storms (storm, cola,
#                                              dent) against a server that
#                                              grants msize 8192
#   run_suite.sh CORVIN STYXD break NAME LEVEL the server broken one way (over
#                                              stdio) must stop the run there
#
# and corvin's dotl suite against the 9P2000.L reference server or diod:
#
#   run_suite.sh CORVIN DOTLD dotl-stdio       levels 1-12 pass, none skipped
#   run_suite.sh CORVIN DOTLD dotl-tcp         the same over loopback TCP
#   run_suite.sh CORVIN DOTLD dotl-break NAME LEVEL
#                                              dotld broken one way must stop
#                                              the run there
#
# $WEBSOCKIFY names the WebSocket proxy (default: websockify on the path).
set -euo pipefail

corvin=$1
styxd=$2
mode=$3
caps="permissions,xattr_writable,rename_cycle_detect,relay-latch"
out=$(mktemp)
server_pid=""
proxy_pids=()
work=""
cleanup() {
  for pid in "${proxy_pids[@]}" $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$out" "$out.addr" "$out".proxy.*
  if [ -n "$work" ]; then rm -rf "$work"; fi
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

# A loopback port nobody uses right now, for a proxy that cannot report the
# one it bound.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts websockify on 127.0.0.1 in front of $addr with extra options "$@"
# and waits until it accepts; sets $ws_port.
start_proxy() {
  ws_port=$(free_port)
  "${WEBSOCKIFY:-websockify}" "$@" "127.0.0.1:$ws_port" "$addr" >"$out.proxy.$ws_port" 2>&1 &
  proxy_pids+=($!)
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$ws_port") 2>/dev/null; then return 0; fi
    if ! kill -0 "${proxy_pids[-1]}" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "websockify on port $ws_port did not start:" >&2
  cat "$out.proxy.$ws_port" >&2
  exit 1
}

# A throw-away CA in $work, and certificates signed by it (or by nobody).
make_certs() {
  work=$(mktemp -d)
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
    -subj "/CN=corvin test CA" 2>/dev/null
  local name
  for name in good:"DNS:localhost,IP:127.0.0.1" otherhost:"DNS:other.example"; do
    local base=${name%%:*} san=${name#*:}
    openssl req -new "${ec[@]}" -keyout "$work/$base.key" -out "$work/$base.csr" \
      -subj "/CN=${base}" 2>/dev/null
    printf 'subjectAltName=%s\n' "$san" >"$work/$base.ext"
    openssl x509 -req -in "$work/$base.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -days 2 -extfile "$work/$base.ext" -out "$work/$base.pem" 2>/dev/null
  done
  # Right names, but signed by itself: no trusted CA vouches for it.
  openssl req -x509 "${ec[@]}" -keyout "$work/untrusted.key" -out "$work/untrusted.pem" -days 2 \
    -subj "/CN=untrusted" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
}

# corvin must refuse the dial: exit 2 and the certificate problem named.
expect_dial_refused() {
  local url=$1 want=$2
  set +e
  SSL_CERT_FILE="$work/ca.pem" SSL_CERT_DIR=/nonexistent "$corvin" --caps "$caps" "$url" >"$out" 2>/dev/null
  local code=$?
  set -e
  local line
  line=$(grep -m 1 "^connect: " "$out" || true)
  if [ "$code" -ne 2 ] || [ "$line" != "$want" ]; then
    echo "dial of $url: exit $code, want 2; got:" >&2
    echo "  $line" >&2
    echo "want:" >&2
    echo "  $want" >&2
    exit 1
  fi
  echo "$line"
}

# The dotl levels this script vouches for: every one must be reached, and a
# skip in them must carry one of the allowed tags ("" allows none).
check_dotl_levels() {
  local allowed=$1
  awk -v allowed="$allowed" '
    /^ Level [0-9]+:/ { level = $2 + 0; seen[level] = 1; next }
    /^  skip / && level <= 12 {
      tag = $0; sub(/.*\(tag: /, "", tag); sub(/\).*/, "", tag)
      if (allowed == "" || index("," allowed ",", "," tag ",") == 0) { print "unjustified skip: " $0; bad = 1 }
    }
    END {
      for (l = 1; l <= 12; l++) if (!(l in seen)) { print "level " l " was not reached"; bad = 1 }
      exit bad
    }' "$out" >&2
}

dotl_caps="permissions,xattr_writable,rename_cycle_detect,lock"

# A run of the dotl suite: exit 0, every level of 1-12 reached, skips only
# for the allowed tags.
finish_dotl() {
  local code=$1 allowed=$2
  if [ "$code" -ne 0 ] || ! grep -q '^ All [0-9]* tests passed across [0-9]* levels' "$out" ||
     ! check_dotl_levels "$allowed"; then
    echo "dotl suite ($mode): exit $code" >&2
    tail -n 60 "$out" >&2
    exit 1
  fi
  tail -n 1 "$out"
  exit 0
}

case "$mode" in
  dotl-stdio)
    set +e
    "$corvin" --track=dotl --caps "$dotl_caps" "stdio://${styxd}?args=--stdio" >"$out" 2>/dev/null
    code=$?
    set -e
    finish_dotl "$code" ""
    ;;
  dotl-tcp)
    start_tcp_server
    set +e
    "$corvin" --track=dotl --caps "$dotl_caps" "tcp://$addr" >"$out" 2>/dev/null
    code=$?
    set -e
    finish_dotl "$code" ""
    ;;
  dotl-break)
    name=$4
    level=$5
    set +e
    "$corvin" --track=dotl --caps "$dotl_caps" "stdio://${styxd}?args=--stdio+--break=$name" >"$out" 2>/dev/null
    code=$?
    set -e
    if [ "$code" -ne 1 ]; then
      echo "dotld break $name: corvin exited $code, want 1 (a failed test)" >&2
      tail -n 20 "$out" >&2
      exit 1
    fi
    if ! grep -q "^ Stopped at Level $level, test " "$out"; then
      echo "dotld break $name: the run did not stop in level $level:" >&2
      grep -E '^ (Stopped|Progress)|FAIL' "$out" >&2 || tail -n 20 "$out" >&2
      exit 1
    fi
    grep -E '^   FAIL  ' "$out"
    exit 0
    ;;
  ws)
    # A proxy re-frames the byte stream, so malformed frames cannot reach the
    # server as sent: the direct-wire levels are for direct peers only.
    start_tcp_server
    start_proxy
    set +e
    "$corvin" --caps "$caps" --skip direct-wire-only "ws://127.0.0.1:$ws_port/" >"$out" 2>/dev/null
    code=$?
    set -e
    ;;
  wss)
    start_tcp_server
    make_certs
    start_proxy --cert "$work/good.pem" --key "$work/good.key" --ssl-only
    good=$ws_port
    start_proxy --cert "$work/otherhost.pem" --key "$work/otherhost.key" --ssl-only
    otherhost=$ws_port
    start_proxy --cert "$work/untrusted.pem" --key "$work/untrusted.key" --ssl-only
    untrusted=$ws_port
    expect_dial_refused "wss://localhost:$otherhost/" \
      "connect: websocket dial wss://localhost:$otherhost/: tls handshake: certificate verify failed (SSL routines): hostname mismatch"
    expect_dial_refused "wss://127.0.0.1:$otherhost/" \
      "connect: websocket dial wss://127.0.0.1:$otherhost/: tls handshake: certificate verify failed (SSL routines): IP address mismatch"
    expect_dial_refused "wss://localhost:$untrusted/" \
      "connect: websocket dial wss://localhost:$untrusted/: tls handshake: certificate verify failed (SSL routines): self-signed certificate"
    # The trusted certificate, reached by name and by address: the walk
    # tests, which go through version, attach, walk and clunk.
    for url in "wss://localhost:$good/" "wss://127.0.0.1:$good/"; do
      set +e
      SSL_CERT_FILE="$work/ca.pem" SSL_CERT_DIR=/nonexistent "$corvin" --caps "$caps" \
        --test Twalk "$url" >"$out" 2>/dev/null
      code=$?
      set -e
      if [ "$code" -ne 0 ]; then
        echo "suite over $url: exit $code" >&2
        tail -n 60 "$out" >&2
        exit 1
      fi
      tail -n 1 "$out"
    done
    exit 0
    ;;
  stdio)
    set +e
    "$corvin" --caps "$caps" "stdio://${styxd}?args=--stdio" >"$out" 2>/dev/null
    code=$?
    set -e
    ;;
  forking)
    # Every test's server sits behind a shell that leaves a grandchild
    # running; stopping a server must stop its whole process group, so after
    # the whole suite none of those grandchildren may be left.
    marker="corvin-grandchild-$$-$RANDOM"
    here=$(cd "$(dirname "$0")" && pwd)
    set +e
    "$corvin" --caps "$caps" "stdio://${here}/forking_server.sh?args=${marker}+${styxd}+--stdio" >"$out" 2>/dev/null
    code=$?
    set -e
    # /proc rather than pgrep: a minimal system may not have procps.
    left=()
    for cmdline in /proc/[0-9]*/cmdline; do
      if tr '\0' ' ' <"$cmdline" 2>/dev/null | grep -q "^$marker "; then
        pid=${cmdline#/proc/}
        left+=("${pid%/cmdline}")
      fi
    done
    if [ "${#left[@]}" -ne 0 ]; then
      kill "${left[@]}" 2>/dev/null || true
      echo "processes left behind after the suite: ${left[*]}" >&2
      exit 1
    fi
    ;;
  tcp)
    start_tcp_server
    set +e
    "$corvin" --caps "$caps" "tcp://$addr" >"$out" 2>/dev/null
    code=$?
    set -e
    ;;
  scratch)
    # Every attach lands in a directory of the root. What only the export
    # root itself can show (its name and owner, the synthetic names it
    # reserves, that it cannot be renamed or removed) is skipped, by tag.
    start_tcp_server
    set +e
    "$corvin" --caps "$caps" --scratch-dir corvin-scratch \
      --skip lenient-root-stat-name,lenient-root-ownership,lenient-synthetic-names,lenient-wstat-invalid,lenient-remove-root \
      "tcp://$addr" >"$out" 2>/dev/null
    code=$?
    set -e
    ;;
  break-at)
    name=$4
    if [ -z "${5:-}" ]; then echo "break-at $name: no fixtures named" >&2; exit 2; fi
    for codename in $5; do
      set +e
      "$corvin" --caps "$caps" --codename "$codename" "stdio://${styxd}?args=--stdio+--break=$name" >"$out" 2>/dev/null
      code=$?
      set -e
      # -a: a failed directory read can put binary bytes in the report.
      if [ "$code" -ne 1 ] || ! grep -aq "^   FAIL  \[$codename\]" "$out"; then
        echo "break $name: [$codename] did not fail (exit $code):" >&2
        tail -n 20 "$out" >&2
        exit 1
      fi
      grep -aE '^   FAIL  ' "$out"
    done
    exit 0
    ;;
  small-msize)
    # Any msize the server grants is legal; the storms must size their writes
    # to it rather than demand more, and the fills of cola and dent (on a
    # smaller server, to keep them short) must still leave no block free.
    for run in "storm:" "cola:+--max-blocks=4096" "dent:+--max-blocks=4096"; do
      set +e
      "$corvin" --caps "$caps" --codename "${run%%:*}" "stdio://${styxd}?args=--stdio+--msize=8192${run#*:}" >"$out" 2>/dev/null
      code=$?
      set -e
      if [ "$code" -ne 0 ] || ! grep -q '^ All 1 tests passed across 32 levels\.$' "$out"; then
        echo "${run%%:*} at msize 8192: exit $code" >&2
        tail -n 40 "$out" >&2
        exit 1
      fi
    done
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

want='^ All 202 tests passed across 32 levels\.$'
if [ "$mode" = ws ]; then want='^ All 172 tests passed across 32 levels, 30 skipped\.$'; fi
if [ "$mode" = small-msize ]; then want='^ All 1 tests passed across 32 levels\.$'; fi
if [ "$mode" = scratch ]; then want='^ All 196 tests passed across 32 levels, 6 skipped\.$'; fi
if [ "$code" -ne 0 ] || ! grep -q "$want" "$out"; then
  echo "suite over $mode: exit $code" >&2
  tail -n 60 "$out" >&2
  for f in "$out".proxy.*; do [ -e "$f" ] && tail -n 20 "$f" >&2; done
  exit 1
fi
tail -n 1 "$out"
