#!/usr/bin/env bash
# Runs the speed benchmark once on a tiny feed so that it keeps working: it
# must end with status 0, print its table with every run, and find that the
# runs which must write the same output did. No timing is judged.
#
# usage: bench_test.sh SOURCE_DIR BUILD_DIR BUILT_VESKA
set -uo pipefail

src=$1 build=$2 built=$3
out=$(python3 "$src/bench/speed.py" 2 --runs 1 --veska "$built" \
  --build "$build/bench-test" 2>&1)
status=$?
echo "$out"
if [ $status -eq 77 ]; then
  echo "SKIP: hyperfine or GNU time cannot be installed"
  exit 77
fi
[ $status -eq 0 ] || { echo "FAIL: the benchmark ended with status $status"; exit 1; }

fail=0
for row in "cat of the batch files" "veska, all headers kept" \
  "veska, 8 header types" "veska, 8 types, short list" \
  "veska, 32 header types" "veska, 8 types, /V" "veska, 8 types, /C"; do
  grep -q "^| $row " <<<"$out" || { echo "FAIL: no table row '$row'"; fail=1; }
done
grep -q '^| run .*median s.*MB/s.*articles/s.*max RSS.*x cat' <<<"$out" ||
  { echo "FAIL: no table header"; fail=1; }
if grep -q '^WARNING' <<<"$out"; then
  echo "FAIL: the benchmark warned"
  fail=1
fi
grep -q '^outputs agree' <<<"$out" || { echo "FAIL: outputs not compared"; fail=1; }

# Pairwise against OTHER: every variant's row, ending in SAME (whether the
# two wrote the same outputs: "yes" against the program itself, "-"
# against cat, whose outputs are not compared), and no warning.
# usage: check_pairs OTHER SAME
check_pairs() {
  local pairs status row
  pairs=$(python3 "$src/bench/speed.py" 2 --runs 1 --veska "$built" --against "$1" \
    --build "$build/bench-test" 2>&1)
  status=$?
  echo "$pairs"
  [ $status -eq 0 ] || { echo "FAIL: the benchmark against $1 ended with status $status"; exit 1; }
  for row in "veska, all headers kept" "veska, 8 header types" "veska, 8 types, short list" \
    "veska, 32 header types" "veska, 8 types, /V" "veska, 8 types, /C"; do
    grep -q "^| $row | .* | $2 |\$" <<<"$pairs" ||
      { echo "FAIL: no row '$row' against $1 ending in '$2'"; fail=1; }
  done
  if grep -q '^WARNING' <<<"$pairs"; then
    echo "FAIL: the benchmark against $1 warned"
    fail=1
  fi
}
check_pairs "$built" yes
check_pairs cat -
exit $fail
