#!/usr/bin/env bash
# The tests of the libraries that run threads of their own under
# ThreadSanitizer, in a build directory of their own: the 9P2000.L client
# (scripted peer and diod, concurrent callers included) and the transports
# (a child's standard-error pump and exit waiter, close from another thread,
# read deadlines). The WebSocket tests stay out: they count the process's
# threads, and the sanitizer's own background thread spoils the count.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-tsan-p9
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
tests=(p9_codec_test p9_client_test p9_diod_test transport_test)
cmake --build "$dir" -j 2 --target "${tests[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for t in "${tests[@]}"; do
  "$dir/bin/$t"
done
