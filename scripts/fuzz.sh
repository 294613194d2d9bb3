#!/usr/bin/env bash
# Runs every decoder's libFuzzer harness for a fixed number of executions
# (10 million each unless FUZZ_RUNS says otherwise) on one core, starting
# from the checked-in corpus, and prints one line of figures per harness.
# New inputs go to a scratch copy of the corpus, so the tree stays as it is.
# A finding stops the script with the harness's exit code; the crashing
# input is left in the scratch directory, whose path is printed.
#
#   scripts/fuzz.sh                 all harnesses, 10M runs each
#   FUZZ_RUNS=100000 scripts/fuzz.sh styx_reply rversion
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-10000000}
dir=build-fuzz
all=(styx_reply rversion read_frame encode_message validate p9_decode)
names=("$@")
[ ${#names[@]} -eq 0 ] && names=("${all[@]}")

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVIN_FUZZ=ON -DCORVIN_TESTS=OFF >/dev/null
cmake --build "$dir" -j 1 --target "${names[@]/#/fuzz_}"

work=$(mktemp -d /tmp/corvin-fuzz.XXXXXX)
echo "scratch: $work"
for n in "${names[@]}"; do
  mkdir -p "$work/$n"
  cp -r "src/wire/fuzz/corpus/$n/." "$work/$n/" 2>/dev/null || true
  start=$(date +%s)
  log="$work/$n.log"
  # -runs counts executions of the harness; one process, one core (no
  # -jobs: that forks workers that log into the current directory).
  if ! "$dir/bin/fuzz_$n" -runs="$runs" -print_final_stats=1 \
      -artifact_prefix="$work/$n-" "$work/$n" >"$log" 2>&1; then
    echo "fuzz_$n: FINDING (see $log)"
    tail -n 40 "$log"
    exit 1
  fi
  secs=$(( $(date +%s) - start ))
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  corpus=$(ls "$work/$n" | wc -l)
  echo "fuzz_$n: $execs executions in ${secs}s, ${cov:-cov: ?}, corpus $corpus inputs, no finding"
done
rm -rf "$work"
