#!/usr/bin/env python3
"""Measures veska's speed and memory on a realistic feed, in one sitting.

usage: bench/speed.py [MEGABYTES] [--runs N] [--veska PATH] [--build DIR]
                      [--against OTHER] [--spool feed|one|small]
                      [--outputs DIR]

Writes the feed of bench/feed.py once into DIR/bench/feed-MEGABYTES (DIR is
build/ by default) and reuses it while its feed.json is there. Then it warms
the page cache and times, with hyperfine, `cat` of the batch files and
veska's variants, each run in its own scratch directory under DIR/bench with
/Q and its console sent to /dev/null. One run of each under GNU time gives
the peak resident memory. It prints one table: the median wall time of N
runs (default 5), their mean CPU time (user + system: steadier than the
wall time on a machine shared with other work), MB/s (1 MB = 1,048,576
bytes), articles per second, the peak memory and the median time relative
to `cat`. Last, it checks that the
variants wrote the same output files as the run with 8 header types where
they must, and prints a WARNING line for each that did not.

With --against OTHER (another build of veska, say of the main branch), it
measures each of veska's variants pairwise instead: the two programs in
turn, N pairs after a warm-up pair, and prints for each variant the median
wall and CPU time of each and the medians of the pairs' ratios (this one
over OTHER), which hold while the machine's speed drifts, with the larger
peak memory of each and whether the two wrote the same output files.

With --against cat, each variant is timed pairwise against `cat` of the
same batch files, taken in turn with it, so that the ratio to `cat` holds
while the machine's speed drifts (outputs are then not compared).

With --spool one, the spool is the feed's batch files joined into one; with
--spool small, it is the feed cut at batch lines into files of about 4 KB
(a 200 MB feed gives about 50,000). --outputs DIR puts the runs' scratch
directories, and so their outputs, under DIR (a tmpfs such as /dev/shm,
say) instead of the build tree.

hyperfine and GNU time are installed with apt-get when missing (as root, or
through sudo); without them the script exits with status 77.
"""
import argparse
import filecmp
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import feed  # noqa: E402 (the generator, for its code hash)

TIME = "/usr/bin/time"


def note(msg):
    print(msg, file=sys.stderr, flush=True)


def ensure_tools():
    """Installs hyperfine and GNU time when missing; False when they cannot
    be had."""
    need = []
    if not shutil.which("hyperfine"):
        need.append("hyperfine")
    if not os.access(TIME, os.X_OK):
        need.append("time")
    if not need:
        return True
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    if sudo and not shutil.which("sudo"):
        note("bench: %s missing, and not root to install it" % " ".join(need))
        return False
    note("bench: installing " + " ".join(need))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    ok = (subprocess.run(sudo + ["apt-get", "update", "-qq"], env=env)
          .returncode == 0 and
          subprocess.run(sudo + ["apt-get", "install", "-y", "-qq"] + need,
                         env=env).returncode == 0)
    return ok and shutil.which("hyperfine") and os.access(TIME, os.X_OK)


def feed_made_here(d):
    """True when `d` holds a whole feed that the current feed.py wrote."""
    try:
        with open(os.path.join(d, "feed.json")) as fh:
            return json.load(fh).get("generator") == feed.generator_hash()
    except (OSError, ValueError):
        return False


def feed_dir(build, mb):
    """Returns the feed's directory, writing the feed when it is not there
    whole or was written by other code."""
    d = os.path.join(build, "bench", "feed-%g" % mb)
    if not feed_made_here(d):
        shutil.rmtree(d, ignore_errors=True)
        note("bench: writing a %g MB feed to %s" % (mb, d))
        subprocess.run([sys.executable, os.path.join(HERE, "feed.py"), d,
                        "%g" % mb], check=True)
    return d


SMALL_FILE = 4096  # bytes a file of the small spool holds, about


def spool_dir(feed, kind):
    """The feed's directory for the spool `kind`: the feed itself, or beside
    it a copy with the same lists whose in/ holds the feed's articles as one
    file ("one") or cut at batch lines into small files ("small"), made
    when it is not there."""
    if kind == "feed":
        return feed
    d = feed + "-" + kind
    stamp = os.path.join(d, "feed.json")
    if feed_made_here(d) and os.path.exists(stamp):
        return d
    shutil.rmtree(d, ignore_errors=True)
    note("bench: making the %s spool in %s" % (kind, d))
    os.makedirs(os.path.join(d, "in"))
    for name in os.listdir(feed):
        if name != "in" and os.path.isfile(os.path.join(feed, name)):
            shutil.copyfile(os.path.join(feed, name), os.path.join(d, name))
    batches = sorted(os.listdir(os.path.join(feed, "in")))
    files = 0
    if kind == "one":
        with open(os.path.join(d, "in", "ALL.BAG"), "wb") as out:
            for b in batches:
                with open(os.path.join(feed, "in", b), "rb") as fh:
                    shutil.copyfileobj(fh, out, 1 << 20)
        files = 1
    else:
        for b in batches:
            with open(os.path.join(feed, "in", b), "rb") as fh:
                data = fh.read()
            start = 0
            while start < len(data):
                cut = data.find(b"\n#! rnews ", start + SMALL_FILE)
                end = len(data) if cut < 0 else cut + 1
                with open(os.path.join(d, "in", "S%06d.BAG" % files), "wb") as out:
                    out.write(data[start:end])
                files += 1
                start = end
    with open(stamp) as fh:
        prof = json.load(fh)
    prof["files"] = files
    with open(stamp, "w") as fh:
        json.dump(prof, fh)
    return d


class variant:
    def __init__(self, name, label, cmd, incl=None, status=1):
        self.name = name      # scratch directory name
        self.label = label    # the table's row
        self.cmd = cmd        # argument list; "{out}" is the output dir
        self.incl = incl      # the VSK-INCL.TXT to use, or None
        self.status = status  # the normal exit status
        self.times = []
        self.cpu = 0.0        # mean user + system seconds of a run
        self.rss_kb = 0
        self.out = None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("megabytes", type=float, nargs="?", default=1024)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--veska", default=os.path.join(ROOT, "build", "veska"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--against",
                    help="another veska to measure pairwise against, or cat")
    ap.add_argument("--spool", choices=["feed", "one", "small"], default="feed",
                    help="the feed's files as written, joined into one, or cut small")
    ap.add_argument("--outputs", help="where the runs' scratch directories go")
    a = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    veska = os.path.abspath(a.veska)
    build = os.path.abspath(a.build)
    if not os.access(veska, os.X_OK):
        note("bench: no program at %s (run make first)" % veska)
        return 2
    if not ensure_tools():
        return 77

    feed = spool_dir(feed_dir(build, a.megabytes), a.spool)
    with open(os.path.join(feed, "feed.json")) as fh:
        prof = json.load(fh)
    batches = sorted(os.listdir(os.path.join(feed, "in")))

    # veska takes full paths of at most 79 characters. Short links in /tmp
    # keep them short however deep the build tree lies, while the feed and
    # the outputs stay on the build tree's file system.
    work = os.path.join(os.path.abspath(a.outputs) if a.outputs else
                        os.path.join(build, "bench"),
                        "run-%g-%s" % (a.megabytes, a.spool))
    shutil.rmtree(work, ignore_errors=True)
    links = tempfile.mkdtemp(prefix="vb")
    try:
        os.symlink(os.path.join(feed, "in"), os.path.join(links, "in"))
        os.symlink(feed, os.path.join(links, "f"))
        if a.against:
            other = "cat" if a.against == "cat" else os.path.abspath(a.against)
            return pairwise(a, veska, other, feed, prof, batches, work, links)
        return sitting(a, veska, feed, prof, batches, work, links)
    finally:
        shutil.rmtree(links)


def make_variants(veska, feed, batches, links):
    """The rows of the table: cat, then veska's variants."""
    # The short links keep the command line of cat short on a spool of
    # many files.
    inputs = [os.path.join(links, "in", b) for b in batches]
    full = os.path.join(links, "f", "wanted-2500.txt")
    short = os.path.join(links, "f", "wanted-short.txt")
    incl8 = os.path.join(feed, "VSK-INCL.TXT")
    incl32 = os.path.join(feed, "VSK-INCL-32.TXT")
    indir = os.path.join(links, "in")

    # hyperfine takes a command as one argument, which the system holds
    # to 128 KiB: a spool of many files is named by the shell's pattern,
    # which lists the directory as veska does.
    cat = ["cat"] + inputs
    if sum(len(x) + 1 for x in cat) > 65536:
        cat = ["sh", "-c", "exec cat " + os.path.join(indir, "*.BAG")]

    def run(*opts, lst=full):
        return [veska, indir, "{out}", lst, "/Q"] + list(opts)

    return [
        variant("cat", "cat of the batch files", cat, status=0),
        variant("all", "veska, all headers kept", run()),
        variant("incl8", "veska, 8 header types", run(), incl8),
        variant("short", "veska, 8 types, short list", run(lst=short), incl8),
        variant("incl32", "veska, 32 header types", run(), incl32),
        variant("verbose", "veska, 8 types, /V", run("/V"), incl8),
        variant("esc", "veska, 8 types, /C", run("/C"), incl8),
    ]


def warm(feed, batches):
    """Reads the whole feed, so that every run finds it in the page cache."""
    for b in batches:
        with open(os.path.join(feed, "in", b), "rb") as fh:
            while fh.read(1 << 20):
                pass


def empty_dir(path):
    """Removes everything in the directory `path`."""
    for name in os.listdir(path):
        os.unlink(os.path.join(path, name))


def timed_run(cmd, cwd):
    """Runs `cmd` once under GNU time: its wall seconds, CPU seconds (user +
    system), peak resident kB and exit status. (The peak is GNU time's: a
    child of this process would count the memory of Python it was forked
    from.)"""
    tfile = os.path.join(cwd, "peak")
    start = time.perf_counter()
    p = subprocess.Popen([TIME, "-f", "%M", "-o", tfile] + cmd, cwd=cwd,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    with open(tfile) as fh:
        peak = int(fh.read().split()[-1])
    return wall, ru.ru_utime + ru.ru_stime, peak, os.waitstatus_to_exitcode(status)


def pairwise(a, veska, against, feed, prof, batches, work, links):
    rows = []
    for who, program in (("this", veska), ("other", against)):
        variants = make_variants(veska if program == "cat" else program, feed,
                                 batches, links)
        if program == "cat":
            # cat of the batch files beside each of veska's variants.
            variants = [variants[0]] + [
                variant(v.name, "cat of the batch files", variants[0].cmd,
                        status=0) for v in variants[1:]]
        for v in variants[1:]:
            scratch = os.path.join(work, who, v.name)
            os.makedirs(os.path.join(scratch, "out"))
            if v.incl:
                shutil.copyfile(v.incl, os.path.join(scratch, "VSK-INCL.TXT"))
            link = os.path.join(links, "%s-%s" % (who, v.name))
            os.symlink(os.path.join(scratch, "out"), link)
            v.cmd = [x.replace("{out}", link) for x in v.cmd]
            v.out = os.path.join(scratch, "out")
            rows.append((who, v))
    this = [v for who, v in rows if who == "this"]
    other = [v for who, v in rows if who == "other"]
    warm(feed, batches)
    print("veska %s against %s on a %.0f MB feed, %d pairs after a warm-up "
          "pair, taken in turn; %d cores, %s"
          % (veska, against, prof["bytes"] / 1048576, a.runs,
             os.cpu_count() or 0, cpu_name()))
    print()
    print("| variant | wall s | other's | wall ratio | CPU ratio | peak MiB | "
          "other's | same outputs |")
    print("|---|---|---|---|---|---|---|---|")
    for v, w in zip(this, other):
        note("bench: %s" % v.label)
        results = {id(v): [], id(w): []}
        for i in range(a.runs + 1):
            for x in (v, w) if i % 2 == 0 else (w, v):
                # As in a sitting, each run starts from an empty output
                # directory: replacing the last run's outputs, and freeing
                # their pages, would be timed with it.
                empty_dir(x.out)
                r = timed_run(x.cmd, os.path.dirname(x.out))
                if r[3] != x.status:
                    print("WARNING: %s ended with status %d, not %d"
                          % (x.label, r[3], x.status))
                if i > 0:
                    results[id(x)].append(r)
        mine, theirs = results[id(v)], results[id(w)]
        wall = [m[0] / t[0] for m, t in zip(mine, theirs)]
        cpu = [m[1] / t[1] for m, t in zip(mine, theirs) if t[1] > 0]
        print("| %s | %.3f | %.3f | %.3f | %.3f | %.1f | %.1f | %s |"
              % (v.label, median([m[0] for m in mine]),
                 median([t[0] for t in theirs]), median(wall),
                 median(cpu) if cpu else 0, max(m[2] for m in mine) / 1024,
                 max(t[2] for t in theirs) / 1024,
                 "-" if against == "cat" else
                 "yes" if not same_outputs(v.out, w.out) else "no"))
    return 0


def sitting(a, veska, feed, prof, batches, work, links):
    inputs = [os.path.join(feed, "in", b) for b in batches]
    variants = make_variants(veska, feed, batches, links)
    warm(feed, batches)

    for i, v in enumerate(variants):
        note("bench: %s" % v.label)
        scratch = os.path.join(work, v.name)
        out = os.path.join(scratch, "out")
        os.makedirs(out)
        if v.incl:
            shutil.copyfile(v.incl, os.path.join(scratch, "VSK-INCL.TXT"))
        link = os.path.join(links, "o%d" % i)
        os.symlink(out, link)
        v.out = out
        cmd = [x.replace("{out}", link) for x in v.cmd]
        clear = "find %s -mindepth 1 -delete" % out

        # One run under GNU time: the peak memory, the exit status, and a
        # warm-up for the timed runs.
        tfile = os.path.join(work, "time-" + v.name)
        r = subprocess.run([TIME, "-f", "%M", "-o", tfile] + cmd, cwd=scratch,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        if r.returncode != v.status:
            print("WARNING: %s ended with status %d, not %d"
                  % (v.label, r.returncode, v.status))
        with open(tfile) as fh:
            v.rss_kb = int(fh.read().split()[-1])

        jfile = os.path.join(work, "hyperfine-%s.json" % v.name)
        hf = ["hyperfine", "-N", "-i", "--runs", str(a.runs), "--style",
              "none", "--export-json", jfile]
        if v.name != "cat":
            hf += ["--prepare", clear]
        with open(os.path.join(work, "hyperfine-%s.log" % v.name), "w") as lf:
            subprocess.run(hf + [" ".join(shell_quote(x) for x in cmd)],
                           cwd=scratch, stdin=subprocess.DEVNULL, stdout=lf,
                           stderr=subprocess.STDOUT, check=True)
        with open(jfile) as fh:
            res = json.load(fh)["results"][0]
        v.times = res["times"]
        v.cpu = res["user"] + res["system"]
        bad = [c for c in res.get("exit_codes", []) if c != v.status]
        if bad:
            print("WARNING: %s ended with status %d in a timed run"
                  % (v.label, bad[0]))

    print_table(a, prof, variants)
    check_outputs(feed, prof, variants, work)
    return 0


def shell_quote(s):
    if s and all(c.isalnum() or c in "/._-+" for c in s):
        return s
    return "'" + s.replace("'", "'\\''") + "'"


def median(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2


def cpu_name():
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def print_table(a, prof, variants):
    mb = prof["bytes"] / 1048576
    print("veska on a %.0f MB feed: %d batch files, %d articles, %d selected "
          "by the 2500-entry list (%d entries in the short list)"
          % (mb, prof["files"], prof["articles"], prof["selected_articles"],
             prof["wanted_short_entries"]))
    print("median of %d runs, page cache warm; %d cores, %s; load average "
          "%.2f after the runs" % (a.runs, os.cpu_count() or 0, cpu_name(),
                                   os.getloadavg()[0]))
    print()
    print("| %-28s | %8s | %6s | %6s | %10s | %8s | %6s |"
          % ("run", "median s", "cpu s", "MB/s", "articles/s", "max RSS",
             "x cat"))
    print("|%s|%s|%s|%s|%s|%s|%s|" % ("-" * 30, "-" * 9 + ":", "-" * 7 + ":",
                                      "-" * 7 + ":", "-" * 11 + ":",
                                      "-" * 9 + ":", "-" * 7 + ":"))
    base = median(variants[0].times)
    for v in variants:
        t = median(v.times)
        print("| %-28s | %8.3f | %6.3f | %6.0f | %10.0f | %5.1f MB | %6.1f |"
              % (v.label, t, v.cpu, mb / t if t else 0,
                 prof["articles"] / t if t else 0, v.rss_kb / 1024,
                 t / base if base else 0))


def listing(d):
    return sorted(os.listdir(d))


def same_outputs(a_dir, b_dir):
    """None when both directories hold the same files with the same bytes,
    else what differs."""
    la, lb = listing(a_dir), listing(b_dir)
    if la != lb:
        return "files %s against %s" % (la, lb)
    _, mismatch, errors = filecmp.cmpfiles(a_dir, b_dir, la, shallow=False)
    if mismatch or errors:
        return "content of " + ", ".join(mismatch + errors)
    return None


def count_articles(d):
    n = 0
    for name in listing(d):
        with open(os.path.join(d, name), "rb") as fh:
            data = fh.read()
        n += data.startswith(b"#! rnews ") + data.count(b"\n#! rnews ")
    return n


def check_outputs(feed, prof, variants, work):
    by = {v.name: v for v in variants}
    ref = by["incl8"].out
    print()
    # The extra 24 header types keep nothing more only if no line of the
    # feed holds one of them.
    extra = os.path.join(work, "extra-types.txt")
    with open(os.path.join(feed, "VSK-INCL-32.TXT")) as fh:
        types = fh.read().split()
    with open(os.path.join(feed, "VSK-INCL.TXT")) as fh:
        base = set(fh.read().split())
    with open(extra, "w") as fh:
        fh.write("".join(t + "\n" for t in types if t not in base))
    found = subprocess.run(
        ["grep", "-q", "-i", "-F", "-f", extra] +
        [os.path.join(feed, "in", b) for b in listing(
            os.path.join(feed, "in"))]).returncode == 0
    must_match = ["short", "verbose", "esc"]
    if found:
        print("note: the 24 extra header types occur in the feed; the "
              "32-type run is not compared")
    else:
        must_match.append("incl32")
    problems = 0
    for name in must_match:
        why = same_outputs(ref, by[name].out)
        if why:
            problems += 1
            print("WARNING: %s wrote other output than %s: %s"
                  % (by[name].label, by["incl8"].label, why))
    for name in ["all", "incl8"]:
        n = count_articles(by[name].out)
        if n != prof["selected_articles"]:
            problems += 1
            print("WARNING: %s copied %d articles, the feed has %d wanted"
                  % (by[name].label, n, prof["selected_articles"]))
    if not problems:
        print("outputs agree: the %s runs wrote the same files as the "
              "8-type run, and %d articles were copied as the feed wants"
              % ("/".join(n for n in must_match), prof["selected_articles"]))


if __name__ == "__main__":
    sys.exit(main())
