#!/usr/bin/env python3
"""Writes a large wanted conferences list shaped like a news server's.

usage: wanted_list.py FILE COUNT [--seed N] [--dups SHARE]

FILE receives COUNT lines: group names of 10 to 60 characters grown from the
hierarchies and topic words of feed.py (hierarchy.second.topic, and deeper),
in a shuffled order, with about SHARE of them (default 0.02) repeating a name
already written, as lists merged by hand do. The output depends only on the
arguments.
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feed import HIERARCHIES, TOPICS  # noqa: E402

MIN_LEN = 10
MAX_LEN = 60
CLOSERS = ["misc", "d", "moderated", "help", "announce", "discussion", "tech"]


def names(rng, count, dups):
    seen = set()
    made = []
    branches = [top + "." + s for top, _, seconds in HIERARCHIES
                for s in seconds.split()]
    while len(made) < count:
        if made and rng.random() < dups:
            made.append(rng.choice(made))
            continue
        name = rng.choice(branches)
        for _ in range(rng.choice([1, 1, 2, 2, 3])):
            name += "." + rng.choice(TOPICS)
        if rng.random() < 0.15:
            name += "." + rng.choice(CLOSERS)
        if not MIN_LEN <= len(name) <= MAX_LEN or name in seen:
            continue
        seen.add(name)
        made.append(name)
    return made


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file")
    ap.add_argument("count", type=int)
    ap.add_argument("--seed", type=int, default=1994)
    ap.add_argument("--dups", type=float, default=0.02)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    with open(args.file, "w", encoding="ascii", newline="\n") as f:
        for name in names(rng, args.count, args.dups):
            f.write(name + "\n")


if __name__ == "__main__":
    main()
