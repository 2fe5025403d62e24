#!/usr/bin/env bash
# Times veska on a synthetic feed: throughput and peak memory, with a short
# and a full (2500-entry) wanted list, with and without header filtering
# (8 and 32 header types).
#
# usage: bench/run.sh [MEGABYTES]   (default 100; needs python3 and GNU time)
# The feed is written once to build/bench-feed-MB and reused. VESKA names
# another binary to time (default build/veska).
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-100}
feed=build/bench-feed-$mb
if [ -n "${VESKA:-}" ]; then
  bin=$(readlink -f "$VESKA")
else
  [ -x build/veska ] || make all >/dev/null
  bin=$PWD/build/veska
fi
[ -f "$feed/VSK-INCL-32.TXT" ] || python3 bench/make_feed.py "$feed" "$mb" 4
time_cmd=/usr/bin/time
[ -x "$time_cmd" ] || { echo "GNU time (/usr/bin/time) is needed: apt-get install time" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$feed"/wanted.txt "$feed"/wanted-2500.txt "$work"/
mkdir "$work/out"
in=$(cd "$feed" && pwd)

run() {  # label, list, header types file or "none"
  local label=$1 list=$2 types=$3 best=""
  rm -f "$work/VSK-INCL.TXT"
  [ "$types" = none ] || cp "$feed/$types" "$work/VSK-INCL.TXT"
  for _ in 1 2 3 4 5; do
    rm -f "$work"/out/*
    ( cd "$work" && "$time_cmd" -f "%e %M" -o "$work/time" "$bin" "$in" out "$list" /Q >/dev/null ) || true
    read -r secs kb < <(tail -n 1 "$work/time")
    if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; best_kb=$kb; fi
  done
  awk -v l="$label" -v s="$best" -v mb="$mb" -v kb="$best_kb" \
    'BEGIN{printf "%-34s %6.3f s  %7.0f MB/s  %6d KB peak\n", l, s, (s > 0 ? mb / s : 0), kb}'
}

echo "veska on a ${mb} MB feed (best of 5)"
run "50 wanted, all headers" wanted.txt none
run "50 wanted, 8 header types" wanted.txt VSK-INCL.TXT
run "50 wanted, 32 header types" wanted.txt VSK-INCL-32.TXT
run "2500 wanted, 8 header types" wanted-2500.txt VSK-INCL.TXT
