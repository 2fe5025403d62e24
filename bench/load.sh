#!/usr/bin/env bash
# Times the load of large wanted lists: the program run over an empty input
# directory with generated lists of newsgroup names (bench/wanted_list.py),
# with GNU time's elapsed and user seconds and peak memory for each.
#
# usage: bench/load.sh [VESKA] [COUNT...]   (default build/veska, 100000
# and 1000000 entries; needs python3 and /usr/bin/time). The lists are kept
# in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
veska=$(realpath "${1:-build/veska}")
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 1000000)
dir=build-bench
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in" "$work/out"
printf '%-10s %10s %8s %8s %10s\n' entries loaded "wall s" "user s" "max RSS KB"
for n in "${counts[@]}"; do
  list=$(realpath "$dir")/wanted-$n.txt
  [ -f "$list" ] || python3 bench/wanted_list.py "$list" "$n"
  rm -f "$work/VESKAMSG.LOG"
  # A normal run ends with status 1.
  (cd "$work" && /usr/bin/time -o time.txt -f '%e %U %M' "$veska" in out "$list" /Q >/dev/null) ||
    [ $? -eq 1 ]
  # GNU time writes the status of a run that ends with 1 before its figures.
  read -r wall user rss < <(tail -n 1 "$work/time.txt")
  loaded=$(grep -o 'Read [0-9]* desired conferences' "$work/VESKAMSG.LOG" | cut -d' ' -f2)
  printf '%-10s %10s %8s %8s %10s\n' "$n" "$loaded" "$wall" "$user" "$rss"
done
