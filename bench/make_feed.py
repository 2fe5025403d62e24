#!/usr/bin/env python3
"""Writes a synthetic news feed for benchmarking veska.

usage: make_feed.py OUTDIR MEGABYTES [FILES]

OUTDIR receives FILES batch files (default 4) holding about MEGABYTES in
all, plus wanted.txt (50 of the feed's 400 groups), wanted-2500.txt (2500
entries, the list's limit), VSK-INCL.TXT (8 header types) and
VSK-INCL-32.TXT (32, that list's limit). Articles carry realistic heads: a
long Path, folded References, an Xref, and bodies of a few hundred bytes to
some kilobytes. The output is the same for the same arguments.
"""
import os
import random
import sys

HIERARCHIES = ["comp", "rec", "sci", "soc", "alt", "misc", "news", "talk"]


def groups(rng):
    names = set()
    while len(names) < 400:
        parts = [rng.choice(HIERARCHIES)]
        for _ in range(rng.randint(1, 3)):
            parts.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))))
        names.add(".".join(parts))
    return sorted(names)


def article(rng, n, all_groups):
    ng = ",".join(rng.sample(all_groups, rng.choice([1, 1, 1, 2, 2, 3, 5])))
    mid = f"<{n}.{rng.randint(1, 10**9)}@news.example.net>"
    refs = [f"<{rng.randint(1, 10**9)}@example.org>" for _ in range(rng.randint(0, 12))]
    head = [
        "Path: " + "!".join(f"news{rng.randint(1, 99)}.example{rng.randint(1, 9)}.net"
                            for _ in range(rng.randint(3, 9))) + "!not-for-mail",
        f"From: Poster {n} <poster{n}@example.org>",
        f"Newsgroups: {ng}",
        f"Subject: Re: topic number {rng.randint(1, 5000)}",
        f"Date: Tue, 15 Dec 2026 {rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:00 +0000",
        "Organization: Example Networks",
        f"Message-ID: {mid}",
    ]
    if refs:
        # Long References headers are folded, as real feeds do.
        lines, cur = [], "References:"
        for r in refs:
            if len(cur) + len(r) + 1 > 76:
                lines.append(cur)
                cur = " "
            cur += " " + r if cur.strip() else r
        lines.append(cur)
        head += lines
    head += [
        f"Lines: {rng.randint(3, 200)}",
        "Injection-Info: news.example.net; posting-host=\"h{0}.example.org\";\n"
        "\tlogging-data=\"{0}\"; mail-complaints-to=\"abuse@example.net\"".format(rng.randint(1, 10**6)),
        "X-Newsreader: Example Reader 1.0",
        f"Xref: news.example.net {ng.split(',')[0]}:{rng.randint(1, 10**6)}",
    ]
    words = ["news", "batch", "article", "filter", "group", "the", "a", "of", "and", "to"]
    body_lines = []
    for _ in range(rng.randint(3, 120)):
        body_lines.append(" ".join(rng.choice(words) for _ in range(rng.randint(1, 12))))
    text = "\n".join(head) + "\n\n" + "\n".join(body_lines) + "\n"
    data = text.encode()
    return b"#! rnews %d\n" % len(data) + data


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, mb = sys.argv[1], float(sys.argv[2])
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    rng = random.Random(1994)
    all_groups = groups(rng)
    os.makedirs(out, exist_ok=True)
    per_file = int(mb * 1024 * 1024 / files)
    n = 0
    for f in range(files):
        with open(os.path.join(out, f"FEED{f:03d}.BAG"), "wb") as fh:
            size = 0
            while size < per_file:
                a = article(rng, n, all_groups)
                fh.write(a)
                size += len(a)
                n += 1
    wanted = rng.sample(all_groups, 50)
    with open(os.path.join(out, "wanted.txt"), "w") as fh:
        fh.write("\n".join(wanted) + "\n")
    big = [f"local.unused.group{i}" for i in range(2450)] + wanted
    with open(os.path.join(out, "wanted-2500.txt"), "w") as fh:
        fh.write("\n".join(big) + "\n")
    types = ["From:", "Newsgroups:", "Subject:", "Date:", "Message-ID:", "References:", "Lines:",
             "Path:"]
    with open(os.path.join(out, "VSK-INCL.TXT"), "w") as fh:
        fh.write("\n".join(types) + "\n")
    types += ["Organization:", "Reply-To:", "Followup-To:", "Sender:", "Approved:", "Expires:",
              "Keywords:", "Summary:", "Distribution:", "Xref:", "X-Newsreader:", "Injection-Info:",
              "MIME-Version:", "Content-Type:", "Content-Transfer-Encoding:", "User-Agent:",
              "X-Complaints-To:", "NNTP-Posting-Host:", "NNTP-Posting-Date:", "Cancel-Lock:",
              "Injection-Date:", "Supersedes:", "Control:", "X-Trace:"]
    with open(os.path.join(out, "VSK-INCL-32.TXT"), "w") as fh:
        fh.write("\n".join(types) + "\n")


if __name__ == "__main__":
    main()
