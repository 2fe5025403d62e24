#!/usr/bin/env bash
# Times the classification of head lines (header types and "Newsgroups:")
# on the head lines of a realistic feed, the program's matcher against the
# plain searches and Hyperscan, in ns per line; then the match of the feed's
# Newsgroups names against its wanted list of 2500 entries and against a
# generated list of 100,000 (bench/wanted_list.py), in ns per name.
#
# usage: bench/match.sh [MEGABYTES]   (default 20; needs python3, pkg-config
# and libhyperscan-dev). Builds in build-bench/ and keeps the feed there.
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-20}
dir=build-bench
feed=$dir/feed-$mb
if ! pkg-config --exists libhs 2>/dev/null; then
  echo "Hyperscan is needed: apt-get install pkg-config libhyperscan-dev" >&2
  exit 1
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKA_TESTS=OFF -DVESKA_BENCH=ON >/dev/null
cmake --build "$dir" -j2 --target match_bench >/dev/null
[ -d "$feed" ] || python3 bench/feed.py "$feed" "$mb" --files 1
big=$dir/wanted-100000.txt
[ -f "$big" ] || python3 bench/wanted_list.py "$big" 100000
"$dir/match_bench" --wanted "$feed"/wanted-2500.txt --wanted "$big" "$feed"/in/*.BAG
