#!/usr/bin/env python3
"""Runs veska once with /K over a multi-gigabyte feed and checks the result.

usage: bench/stress.py [GIGABYTES] [--files N] [--veska PATH] [--build DIR]
                       [--keep]

Writes a feed of GIGABYTES (default 5.5; 1 GB = 2^30 bytes) with bench/feed.py
into DIR/stress (DIR is build/ by default): N batch files (default 300), the
first of them 4.25 GB when the feed has 5 GB or more (else 77% of it), the
2500-entry wanted list and the 8 header types of VSK-INCL.TXT. Before the
run every batch file is hard-linked into a directory of its own, so that /K
leaves its data for a run of veska on that file alone. Then it runs veska on
the whole feed with /K /Q under GNU time, and checks:

  status     the run ended with status 1 and left no temporary file
  kill       every input is gone, and the log says it was deleted
  alone      every output equals what veska writes for its file alone
  articles   by Message-ID: every input article is either copied (when one
             of its newsgroup names lies inside a wanted entry, checked here
             from its own Newsgroups lines) or not wanted; none is lost,
             copied twice, copied unwanted or out of order; the byte counts
             of the output frame its articles exactly; the log's counts agree
  past 4 GB  the wanted articles of the big file that start past 4 GB are
             in its output, the last ones named
  memory     the peak resident memory is no more, within 10% or 2 MB, than
             that of the same run on a 100 MB feed (which may run fewer
             workers, each with a thread reading ahead, and so hold more)

It prints each check's result and the time each step took, and exits with
status 1 when a check failed (2 when it could not run). The scratch data is
removed at the end, also on failure or Ctrl-C, unless --keep is given.
GNU time is installed with apt-get when missing (as root, or through sudo).
"""
import argparse
import filecmp
import json
import mmap
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TIME = "/usr/bin/time"
GB = 1 << 30
MB = 1 << 20
BIG_MB = 4.25 * 1024  # the big file, when the feed has 5 GB or more
REF_MB = 100  # the feed of the reference run for the peak memory
RSS_SLACK = 0.10  # the peak memories may differ by this share ...
RSS_SLACK_KB = 2048  # ... or by this much, whichever is larger


def note(msg):
    print(msg, file=sys.stderr, flush=True)


def ensure_time():
    if os.access(TIME, os.X_OK):
        return True
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    note("stress: installing GNU time")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for cmd in (["apt-get", "update", "-qq"],
                ["apt-get", "install", "-y", "-qq", "time"]):
        if subprocess.run(sudo + cmd, env=env).returncode != 0:
            return False
    return os.access(TIME, os.X_OK)


class stop_run(BaseException):
    """SIGTERM or SIGHUP: unwinds like Ctrl-C, so the scratch data goes."""


def on_signal(signum, frame):
    raise stop_run()


class report:
    def __init__(self):
        self.failed = []
        self.passed = 0

    def check(self, name, ok, detail):
        print("%s %-9s %s" % ("PASS" if ok else "FAIL", name, detail),
              flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed.append(name)
        return ok


class step_clock:
    def __init__(self):
        self.start = time.monotonic()
        self.last = self.start

    def lap(self, what):
        now = time.monotonic()
        print("  %-44s %7.1f s" % (what, now - self.last), flush=True)
        self.last = now

    def total(self):
        return time.monotonic() - self.start


# ---- Reading batches --------------------------------------------------------

class batch_error(Exception):
    pass


def read_wanted(path):
    """The wanted entries, lower-cased, as veska reads the list: carriage
    returns dropped, a Ctrl-Z ends it, lines cut after 78 characters."""
    with open(path, "rb") as fh:
        data = fh.read()
    data = data.split(b"\x1a", 1)[0].replace(b"\r", b"")
    entries = []
    for line in data.split(b"\n")[:-1] if data.endswith(b"\n") else \
            data.split(b"\n"):
        while len(line) > 78:
            entries.append(line[:78])
            line = line[78:]
        entries.append(line)
    return [e.lower() for e in entries[:2500]]


class matcher:
    """Tells whether an article is wanted from its head lines: the last line
    holding "Newsgroups:" decides; its names start at the 13th character and
    are cut at commas; a name is wanted when it lies inside a non-empty
    entry, case ignored."""

    def __init__(self, entries):
        # Entries joined by line feeds: a name holds no line feed, so it is
        # found in the joined text exactly when it lies inside one entry.
        self.joined = b"\n".join(e for e in entries if e)
        self.any_entry = any(entries)
        self.known = {}

    def name_wanted(self, name):
        ans = self.known.get(name)
        if ans is None:
            low = name.lower()
            ans = (low in self.joined) if low else self.any_entry
            self.known[name] = ans
        return ans

    def wanted(self, head_lines):
        decided = False
        for line in head_lines:
            if b"newsgroups:" in line.lower():
                names = line[12:].split(b",")[:64]
                decided = any(self.name_wanted(n) for n in names)
        return decided


def articles(path):
    """Yields (offset, head lines, Message-ID) for each article of a batch
    file, walking it by the byte counts of its batch lines. The head lines
    run up to the first line without a colon; the Message-ID is taken from
    the header block (up to the empty line). Raises batch_error when the
    file is not framed exactly by its counts."""
    size = os.path.getsize(path)
    if size == 0:
        return
    with open(path, "rb") as fh, \
            mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ) as m:
        pos = 0
        while pos < size:
            if m[pos:pos + 9] != b"#! rnews ":
                raise batch_error("%s: no batch line at byte %d"
                                  % (path, pos))
            nl = m.find(b"\n", pos, pos + 200)
            if nl < 0:
                raise batch_error("%s: batch line at %d does not end"
                                  % (path, pos))
            try:
                count = int(m[pos + 9:nl].split()[0])
            except (ValueError, IndexError):
                raise batch_error("%s: bad batch line at %d" % (path, pos))
            start = nl + 1
            end = start + count
            if end > size:
                raise batch_error("%s: article at %d runs past the end"
                                  % (path, pos))
            hend = m.find(b"\n\n", start - 1, end)
            if hend < 0:
                hend = end
            block = m[start:max(hend, start)].split(b"\n")
            head = []
            for line in block:
                if b":" not in line:
                    break
                head.append(line)
            mid = None
            for line in block:
                if line[:11].lower() == b"message-id:":
                    mid = line[11:].strip()
            yield pos, head, mid
            pos = end


# ---- The feed and the runs --------------------------------------------------

def make_feed(d, megabytes, files, big_mb):
    cmd = [sys.executable, os.path.join(HERE, "feed.py"), d, "%g" % megabytes]
    if files:
        cmd += ["--files", str(files)]
    if big_mb:
        cmd += ["--big", "%g" % big_mb]
    subprocess.run(cmd, check=True)
    with open(os.path.join(d, "feed.json")) as fh:
        return json.load(fh)


def timed_run(veska, cwd, args, tfile):
    """Runs veska with /Q under GNU time in `cwd`; returns its exit status
    and peak resident memory in KB."""
    with open(os.path.join(cwd, "console.txt"), "wb") as out:
        r = subprocess.run([TIME, "-f", "%M", "-o", tfile, veska] + args +
                           ["/Q"], cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=out)
    with open(tfile) as fh:
        rss = int(fh.read().split()[-1])
    return r.returncode, rss


def run_dir(base, name, incl):
    d = os.path.join(base, name)
    os.makedirs(os.path.join(d, "out"))
    shutil.copyfile(incl, os.path.join(d, "VSK-INCL.TXT"))
    return d


def read_log(d):
    with open(os.path.join(d, "VESKAMSG.LOG"), "rb") as fh:
        text = fh.read().decode("latin-1")
    return [re.sub(r"^\[[^]]*\] VESKA: ", "", x) for x in text.split("\r\n")]


def fmt_gb(n):
    return "%.2f GB" % (n / GB)


# ---- main -------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("gigabytes", type=float, nargs="?", default=5.5)
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--veska", default=os.path.join(ROOT, "build", "veska"))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--keep", action="store_true",
                    help="leave the scratch data in DIR/stress")
    a = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    veska = os.path.abspath(a.veska)
    if not os.access(veska, os.X_OK):
        note("stress: no program at %s (run make first)" % veska)
        return 2
    if a.files < 2:
        note("stress: --files must be 2 or more")
        return 2
    if not ensure_time():
        note("stress: GNU time is missing and cannot be installed")
        return 2
    scratch = os.path.join(os.path.abspath(a.build), "stress")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    # Inputs, hard links, two sets of outputs and the reference feed.
    need = int(a.gigabytes * GB * 2.6) + REF_MB * MB * 3
    free = shutil.disk_usage(scratch).free
    if free < need:
        note("stress: %s free at %s, %s needed" % (fmt_gb(free), scratch,
                                                   fmt_gb(need)))
        os.rmdir(scratch)
        return 2

    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    # veska takes full paths of at most 79 characters: a short link in /tmp
    # stands for the scratch directory.
    links = tempfile.mkdtemp(prefix="vs")
    clock = step_clock()
    try:
        os.symlink(scratch, os.path.join(links, "s"))
        rep = report()
        stress(a, veska, scratch, os.path.join(links, "s"), rep, clock)
    except KeyboardInterrupt:
        print("stress: interrupted")
        return 130
    except stop_run:
        print("stress: stopped by a signal")
        return 143
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        shutil.rmtree(links, ignore_errors=True)
        if not a.keep:
            shutil.rmtree(scratch, ignore_errors=True)
    took = clock.total()
    print("stress: %d checks passed, %d failed (%s), in %dm%02ds"
          % (rep.passed, len(rep.failed), ", ".join(rep.failed) or "none",
             took // 60, took % 60))
    return 1 if rep.failed else 0


def stress(a, veska, scratch, short, rep, clock):
    total_mb = a.gigabytes * 1024
    big_mb = BIG_MB if a.gigabytes >= 5 else total_mb * 0.77
    feed = os.path.join(scratch, "feed")
    note("stress: writing a %g GB feed of %d files to %s"
         % (a.gigabytes, a.files, feed))
    prof = make_feed(feed, total_mb, a.files, big_mb)
    ref = os.path.join(scratch, "ref")
    make_feed(ref, REF_MB, 0, 0)
    clock.lap("writing the feeds")

    indir = os.path.join(feed, "in")
    names = sorted(os.listdir(indir))
    big_name = names[0]
    wanted_list = os.path.join(feed, "wanted-2500.txt")
    incl = os.path.join(feed, "VSK-INCL.TXT")
    match = matcher(read_wanted(wanted_list))

    # Every input article: its Message-ID and whether it is wanted.
    note("stress: reading the input articles")
    want = {}  # batch name -> the wanted Message-IDs in order
    in_cnt = 0
    unwanted = 0
    seen = set()
    dup_in = []
    past = []  # (offset, Message-ID) of the big file's wanted articles
    no_id = 0
    for name in names:
        ids = []
        for off, head, mid in articles(os.path.join(indir, name)):
            in_cnt += 1
            if mid is None:
                no_id += 1
                continue
            if mid in seen:
                dup_in.append(mid)
            seen.add(mid)
            if match.wanted(head):
                ids.append(mid)
                if name == big_name and off >= 4 * GB:
                    past.append((off, mid))
            else:
                unwanted += 1
        want[name] = ids
    seen = None
    wanted_cnt = sum(len(x) for x in want.values())
    in_bytes = sum(os.path.getsize(os.path.join(indir, n)) for n in names)
    big_size = os.path.getsize(os.path.join(indir, big_name))
    ok = (not dup_in and not no_id and in_cnt == prof["articles"] and
          wanted_cnt == prof["selected_articles"])
    rep.check("feed", ok, "%s in %d files (%s the biggest), %d articles, "
              "%d wanted; unique Message-IDs: %s; the generator counts %d "
              "articles, %d wanted"
              % (fmt_gb(in_bytes), len(names), fmt_gb(big_size), in_cnt,
                 wanted_cnt, "yes" if not dup_in and not no_id else
                 "no (%d repeated, %d missing)" % (len(dup_in), no_id),
                 prof["articles"], prof["selected_articles"]))
    clock.lap("reading the input articles")

    # Each input hard-linked into a directory of its own, for the runs on
    # one file alone once /K has deleted it from the feed.
    solo = os.path.join(scratch, "solo")
    for i, name in enumerate(names):
        d = os.path.join(solo, "%04d" % i)
        os.makedirs(os.path.join(d, "in"))
        os.link(os.path.join(indir, name), os.path.join(d, "in", name))

    # The reference run on 100 MB, then the stress run.
    rd = run_dir(scratch, "refrun", incl)
    ref_status, ref_rss = timed_run(
        veska, rd, [os.path.join(short, "ref", "in"),
                    os.path.join(short, "refrun", "out"),
                    os.path.join(short, "ref", "wanted-2500.txt"), "/K"],
        os.path.join(scratch, "time-ref"))
    clock.lap("the %d MB reference run" % REF_MB)

    sd = run_dir(scratch, "run", incl)
    short_in = os.path.join(short, "feed", "in")
    short_out = os.path.join(short, "run", "out")
    t0 = time.monotonic()
    status, rss = timed_run(
        veska, sd, [short_in, short_out,
                    os.path.join(short, "feed", "wanted-2500.txt"), "/K"],
        os.path.join(scratch, "time-run"))
    run_s = time.monotonic() - t0
    clock.lap("the stress run (%.0f MB/s)" % (in_bytes / MB / run_s))

    outdir = os.path.join(sd, "out")
    outs = sorted(os.listdir(outdir))
    stray = [x for x in outs if x not in want]
    rep.check("status", status == 1 and ref_status == 1 and not stray,
              "exit status %d (reference run %d); stray files in the output "
              "directory: %s" % (status, ref_status, stray or "none"))

    # /K: every input gone, and logged as deleted.
    log = read_log(sd)
    deleted = {x for x in log if x.startswith("Input file ")
               and x.endswith(" deleted.")}
    left = sorted(os.listdir(indir))
    unlogged = [n for n in names if "Input file %s deleted."
                % os.path.join(short_in, n) not in deleted]
    rep.check("kill", not left and not unlogged,
              "%d of %d inputs deleted, %d logged as deleted"
              % (len(names) - len(left), len(names),
                 len(names) - len(unlogged)))

    # Each output against veska's output for its file alone.
    note("stress: running veska on each file alone")
    differ = []
    solo_rss = 0
    for i, name in enumerate(names):
        d = os.path.join(solo, "%04d" % i)
        os.makedirs(os.path.join(d, "out"))
        shutil.copyfile(incl, os.path.join(d, "VSK-INCL.TXT"))
        sub = os.path.join(short, "solo", "%04d" % i)
        st, r = timed_run(veska, d, [os.path.join(sub, "in"),
                                     os.path.join(sub, "out"),
                                     os.path.join(short, "feed",
                                                  "wanted-2500.txt")],
                          os.path.join(d, "time"))
        solo_rss = max(solo_rss, r)
        mine = sorted(os.listdir(os.path.join(d, "out")))
        theirs = [name] if name in outs else []
        if st != 1 or mine != theirs or (theirs and not filecmp.cmp(
                os.path.join(d, "out", name), os.path.join(outdir, name),
                shallow=False)):
            differ.append(name)
        # The solo output is compared; its input link is no longer needed.
        shutil.rmtree(d)
    rep.check("alone", not differ,
              "%d of %d outputs equal veska's output for the file alone%s"
              % (len(names) - len(differ), len(names),
                 "; differ: " + " ".join(differ[:10]) if differ else ""))
    clock.lap("the runs on each file alone")

    # Message-ID accounting over the outputs.
    note("stress: reading the output articles")
    problems = []
    out_cnt = 0
    out_seen = set()
    logged = {}
    for x in log:
        m = re.match(r"(\d+) messages written to output file (.*)\.$", x)
        if m:
            logged[os.path.basename(m.group(2))] = int(m.group(1))
    big_out = []
    for name in names:
        got = []
        if name in outs:
            try:
                for _, _, mid in articles(os.path.join(outdir, name)):
                    got.append(mid)
            except batch_error as e:
                problems.append(str(e))
        out_cnt += len(got)
        for mid in got:
            if mid in out_seen:
                problems.append("%s copied twice" % mid)
            out_seen.add(mid)
        if got != want[name]:
            lost = set(want[name]) - set(got)
            extra = set(got) - set(want[name])
            problems.append("%s: %d wanted, %d copied, %d lost, %d not "
                            "wanted%s" % (name, len(want[name]), len(got),
                                          len(lost), len(extra),
                                          ", out of order" if not lost and
                                          not extra else ""))
        if logged.get(name, 0) != len(got):
            problems.append("%s: the log says %d copied, the output holds %d"
                            % (name, logged.get(name, 0), len(got)))
        if name == big_name:
            big_out = got
    total_line = "%d total messages copied." % out_cnt
    if total_line not in log:
        problems.append("the log has no line '%s'" % total_line)
    rep.check("articles", not problems and in_cnt == out_cnt + unwanted,
              "in %d = out %d + not wanted %d, by Message-ID%s"
              % (in_cnt, out_cnt, unwanted,
                 "".join("\n          " + p for p in problems[:20])))
    clock.lap("reading the output articles")

    # The big file's wanted articles past 4 GB.
    if big_size < 4 * GB:
        print("SKIP past-4GB the big file has %s, not past 4 GB"
              % fmt_gb(big_size))
    else:
        present = set(big_out)
        missing = [m for _, m in past if m not in present]
        last = [m for _, m in past[-3:]]
        rep.check("past-4GB", past and not missing and
                  big_out[-len(last):] == last,
                  "%s: %d wanted articles start past 4 GB, %d of them in its "
                  "output; the last, at %s, are its output's last: %s"
                  % (big_name, len(past), len(past) - len(missing),
                     fmt_gb(past[-1][0]) if past else "-",
                     " ".join(x.decode() for x in last)))

    limit = max(ref_rss * RSS_SLACK, RSS_SLACK_KB)
    rep.check("memory", rss - ref_rss <= limit,
              "peak resident memory %.1f MB for %s, %.1f MB for %d MB "
              "(%.1f MB at most for one file alone)"
              % (rss / 1024, fmt_gb(in_bytes), ref_rss / 1024, REF_MB,
                 solo_rss / 1024))
    print("  the stress run took %.1f s for %s, %d articles"
          % (run_s, fmt_gb(in_bytes), in_cnt))


if __name__ == "__main__":
    sys.exit(main())
