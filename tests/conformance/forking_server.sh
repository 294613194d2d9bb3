#!/usr/bin/env bash
# A stdio server behind a shell wrapper that leaves a grandchild running, as
# servers started through scripts often do:
#
#   forking_server.sh MARKER SERVER [ARGS...]
#
# The grandchild is named MARKER so the caller can look for it afterwards.
marker=$1
shift
(exec -a "$marker" sleep 600) &
"$@"
