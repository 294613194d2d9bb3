#!/usr/bin/env bash
# The 9P2000.L client's tests (scripted peer and diod, concurrent callers
# included) under ThreadSanitizer, in a build directory of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-tsan-p9
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$dir" -j 2 --target p9_codec_test p9_client_test p9_diod_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for t in p9_codec_test p9_client_test p9_diod_test; do
  "$dir/bin/$t"
done
