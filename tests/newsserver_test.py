#!/usr/bin/env python3
"""The unattended pipeline against a real news server (INN).

Starts Debian's inn2 (installed by `make deps`; the test installs
nothing) as the news user with a throwaway configuration and spool in a
scratch directory, listening on 127.0.0.1 only (a free high port, never
119), and runs the pipeline of examples/unattended as a site would, from
copies in the scratch directory that the news user can reach wherever the
checkout lies (or, with --installed, the pipeline the package installed in
/usr/sbin): veska-enqueue stores a few thousand
generated articles in several batch files (plain, gzip after a
"#! gunbatch" line, bzip2 after "#! bunbatch", bare xz) in the spool, and
veska-feed filters them and hands the outputs to INN's rnews. Then, by
Message-ID in the server's history, every wanted article is stored and no
other one ever reached the server, a sample of stored articles holds
exactly the kept header lines and the original body, and the spool's in/
and out/ are empty.

A second round stops the server and takes away rnews's fallback spool, so
that rnews refuses: the output is kept and reported, nothing new is
filtered while it waits, and once the server is back the next run delivers
everything, with nothing lost.

With --whole, a round of its own instead feeds, with the shipped header
list and with none, the articles a news server must get whole: one whose body quotes a batch line
that its byte count covers, one with a head of 40 lines and its
Message-ID last, one after them, and one posted to the group that is the
2,900th entry of the wanted list. Each must be stored, found by its
Message-ID, with its body and its kept header lines.

The server is shut down at the end, also on failure. Exit status 0 on
success, 1 on a failed check, 77 when the server cannot be set up here
(not root, or inn2 is not installed).

usage: newsserver_test.py VESKA_BINARY SOURCE_DIR [--keep] [--installed] [--whole]
"""

import bz2
import email.utils
import gzip
import lzma
import os
import pwd
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

INN_BIN = "/usr/lib/news/bin"
RNEWS = "/usr/bin/rnews"
SKIP = 77

# The wanted list, and groups that are not wanted. "comp.lang" is found
# inside the entry "comp.lang.c", so veska selects it too.
WANTED = ["comp.lang.c", "comp.os.msdos.programmer", "alt.bbs",
          "news.software.nntp", "rec.arts.sf.written", "sci.crypt"]
OTHERS = ["rec.pets.cats", "misc.test", "alt.test", "talk.politics.misc",
          "comp.lang.python", "de.comp.lang.c", "comp.lang", "alt.binaries.x"]
# The header types the outputs keep: what innd needs of an article.
INCLUDED = ["Path:", "From:", "Newsgroups:", "Subject:", "Date:", "Message-ID:"]

# Batch files: (name, how many articles, packing).
BATCHES = [("A.BAG", 500, "plain"), ("B.BAG", 400, "gunbatch"),
           ("C.BAG", 450, "plain"), ("D.BAG", 350, "xz"),
           ("E.BAG", 400, "bunbatch"), ("F.BAG", 300, "plain"),
           ("G.BAG", 350, "gunbatch"), ("H.BAG", 250, "xz")]


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def step(what, since):
    print(f"--- {what} ({time.monotonic() - since:.1f} s)", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


# ---- Setting the server up --------------------------------------------------

def inn2_installed():
    r = run(["dpkg-query", "-W", "-f=${Status}", "inn2"])
    return r.returncode == 0 and r.stdout.strip() == "install ok installed"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def news_owned(path, mode=0o755):
    news = pwd.getpwnam("news")
    os.chown(path, news.pw_uid, news.pw_gid)
    os.chmod(path, mode)


class Server:
    """innd with every path of its configuration in a scratch directory."""

    def __init__(self, root, groups):
        self.root = root
        self.conf = f"{root}/etc/inn.conf"
        self.env = dict(os.environ, INNCONF=self.conf)
        self.proc = None
        self.port = free_port()
        sub = {"/var/spool/news/incoming/tmp": f"{root}/spool/incoming/tmp",
               "/var/spool/news": f"{root}/spool", "/var/lib/news": f"{root}/db",
               "/etc/news": f"{root}/etc", "/var/log/news": f"{root}/log",
               "/run/news": f"{root}/run"}
        for d in ["db", "run", "log", "spool/articles", "spool/overview",
                  "spool/incoming/bad", "spool/incoming/tmp", "spool/outgoing",
                  "spool/archive"]:
            os.makedirs(f"{root}/{d}")
        shutil.copytree("/etc/news", f"{root}/etc")
        with open("/etc/news/inn.conf") as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            key = line.split(":", 1)[0]
            if key in ("port", "bindaddress", "bindaddress6", "domain"):
                continue
            if key.startswith("path"):
                for old, new in sub.items():
                    if old in line:
                        line = line.replace(old, new)
                        break
            out.append(line)
        out += [f"port: {self.port}", "bindaddress: 127.0.0.1",
                "domain: veska-test.invalid"]
        with open(self.conf, "w") as f:
            f.write("\n".join(out) + "\n")
        with open(f"{root}/etc/storage.conf", "w") as f:
            f.write("method timehash {\n    newsgroups: *\n    class: 0\n}\n")
        with open(f"{root}/etc/newsfeeds", "w") as f:
            f.write("ME:*::\n")
        # Every group that an article names is carried, so an unwanted
        # article that got through would be stored and seen.
        with open("/usr/lib/news/examples/active") as f:
            active = f.read()
        with open(f"{root}/db/active", "w") as f:
            f.write(active + "".join(f"{g} 0000000000 0000000001 y\n" for g in groups))
        for name in ["newsgroups", "active.times", "history"]:
            open(f"{root}/db/{name}", "a").close()
        for dirpath, dirs, files in os.walk(root):
            for n in dirs + files:
                p = os.path.join(dirpath, n)
                os.lchown(p, pwd.getpwnam("news").pw_uid, pwd.getpwnam("news").pw_gid)
        news_owned(root)
        r = run(["runuser", "-u", "news", "--", f"{INN_BIN}/makedbz", "-i", "-o"],
                cwd=f"{root}/db", env=self.env)
        check(r.returncode == 0, "makedbz failed: " + r.stderr)

    def ctlinnd(self, *args):
        return run([f"{INN_BIN}/ctlinnd", "-t", "10", *args], env=self.env)

    def start(self):
        self.log = open(f"{self.root}/innd.out", "w")
        self.proc = subprocess.Popen([f"{INN_BIN}/innd", "-f"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, cwd=self.root)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"innd ended at start with status {self.proc.returncode}")
            if self.ctlinnd("mode").returncode == 0:
                return
            time.sleep(0.2)
        raise Failure("innd did not answer within 30 s")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.ctlinnd("shutdown", "veska test done")
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def missing(self, ids):
        """The Message-IDs of ids that the history has never seen."""
        r = run([f"{INN_BIN}/grephistory", "-i"], input="\n".join(ids) + "\n", env=self.env)
        return set(r.stdout.split())

    def tokens(self, ids):
        """The storage tokens of the articles of ids that are stored."""
        r = run([f"{INN_BIN}/grephistory", "-s"], input="\n".join(ids) + "\n", env=self.env)
        return r.stdout.split()

    def article(self, msgid):
        tok = run([f"{INN_BIN}/grephistory", "-e", msgid], env=self.env).stdout.strip()
        r = subprocess.run([f"{INN_BIN}/sm", tok], capture_output=True, env=self.env)
        check(r.returncode == 0, f"sm cannot read {msgid} ({tok})")
        return r.stdout.replace(b"\r\n", b"\n")


# ---- The feed -----------------------------------------------------------------

def found_inside(name, entries):
    return any(name.lower() in e.lower() for e in entries)


class Feed:
    """Generated articles: their batch files and what veska should select."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.wanted_ids, self.other_ids = [], []
        self.bodies = {}
        self.serial = 0

    def article(self):
        rng = self.rng
        self.serial += 1
        msgid = f"<{self.serial}.{rng.randrange(10**9)}@veska-e2e.example>"
        groups = rng.sample(WANTED + OTHERS, rng.choice([1, 1, 1, 2, 3]))
        # The names start after "Newsgroups: " and are cut at the commas.
        if any(found_inside(g, WANTED) for g in groups):
            self.wanted_ids.append(msgid)
        else:
            self.other_ids.append(msgid)
        body = "".join(f"Line {i} of article {self.serial}: {rng.randrange(10**12):x}\n"
                       for i in range(rng.randrange(1, 40)))
        self.bodies[msgid] = body.encode()
        head = [f"Path: feed.example.org!upstream.example!not-for-mail",
                f"From: poster{self.serial}@example.org (Poster {self.serial})",
                f"Newsgroups: {','.join(groups)}",
                f"Subject: Article {self.serial}",
                f"Date: {email.utils.formatdate(time.time(), usegmt=True)}",
                f"Organization: Example Networks",
                f"Message-ID: {msgid}",
                f"X-Trace: example.org {rng.randrange(10**9)}",
                f"Lines: {body.count(chr(10))}"]
        text = ("\n".join(head) + "\n\n").encode() + self.bodies[msgid]
        return b"#! rnews %d\n" % len(text) + text

    def batch(self, count, packing):
        data = b"".join(self.article() for _ in range(count))
        if packing == "gunbatch":
            return b"#! gunbatch\n" + gzip.compress(data)
        if packing == "bunbatch":
            return b"#! bunbatch\n" + bz2.compress(data)
        if packing == "xz":
            return lzma.compress(data)
        return data


# ---- The pipeline ---------------------------------------------------------------

class Pipeline:
    def __init__(self, root, veska, src, server, installed):
        self.spool = f"{root}/veska"
        os.makedirs(f"{root}/bin")
        # The summary lines of the passes are recorded, not sent to syslog.
        self.summaries = f"{root}/summaries"
        with open(f"{root}/bin/logger", "w") as f:
            f.write(f'#!/bin/sh\necho "$*" >>{self.summaries}\n')
        os.chmod(f"{root}/bin/logger", 0o755)
        open(self.summaries, "w").close()
        news_owned(self.summaries, 0o644)
        if installed:
            self.scripts, program = "/usr/sbin", "/usr/bin/veska"
        else:
            # Copies that the news user can run wherever the checkout lies.
            self.scripts, program = f"{root}/bin", f"{root}/bin/veska"
            shutil.copy(veska, program)
            for name in ["veska-feed", "veska-enqueue"]:
                shutil.copy(f"{src}/examples/unattended/{name}", f"{root}/bin/{name}")
                os.chmod(f"{root}/bin/{name}", 0o755)
            os.chmod(program, 0o755)
        self.env = {"VESKA": program, "VESKA_SPOOL": self.spool,
                    "VESKA_WANTED": f"{root}/veska/wanted.txt", "RNEWS": RNEWS,
                    "INNCONF": server.conf, "VESKA_LOGGER": f"{root}/bin/logger"}
        # The spool as examples/unattended/veska.tmpfiles makes it.
        for d, mode in [("", 0o750), ("in", 0o2770), ("out", 0o750), ("bad", 0o750)]:
            os.makedirs(f"{self.spool}/{d}", exist_ok=True)
            news_owned(f"{self.spool}/{d}", mode)
        for name, lines in [("wanted.txt", WANTED), ("VSK-INCL.TXT", INCLUDED)]:
            with open(f"{self.spool}/{name}", "w") as f:
                f.write("\n".join(lines) + "\n")
            news_owned(f"{self.spool}/{name}", 0o644)

    def as_news(self, script, stdin=None):
        env = [f"{k}={v}" for k, v in self.env.items()]
        return subprocess.run(["runuser", "-u", "news", "--", "env", *env, "sh",
                               f"{self.scripts}/{script}"], input=stdin,
                              capture_output=True)

    def enqueue(self, data):
        r = self.as_news("veska-enqueue", data)
        check(r.returncode == 0, f"veska-enqueue failed: {r.stderr.decode()}")

    def feed(self):
        return self.as_news("veska-feed")

    def listing(self, d):
        return sorted(os.listdir(f"{self.spool}/{d}"))

    def write_list(self, name, lines):
        """Writes a list of the spool; None removes it."""
        path = f"{self.spool}/{name}"
        if lines is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        with open(path, "w") as f:
            f.write("".join(f"{line}\n" for line in lines))
        news_owned(path, 0o644)


def check_delivered(server, feed, pipeline):
    missing = server.missing(feed.wanted_ids)
    check(not missing, f"{len(missing)} wanted articles never reached the server, "
                       f"e.g. {sorted(missing)[:3]}")
    stored = server.tokens(feed.wanted_ids)
    check(len(stored) == len(feed.wanted_ids),
          f"{len(stored)} of {len(feed.wanted_ids)} wanted articles are stored")
    leaked = set(feed.other_ids) - server.missing(feed.other_ids)
    check(not leaked, f"{len(leaked)} unwanted articles reached the server, "
                      f"e.g. {sorted(leaked)[:3]}")
    check(pipeline.listing("in") == [], f"in/ is not empty: {pipeline.listing('in')}")
    check(pipeline.listing("out") == [], f"out/ is not empty: {pipeline.listing('out')}")


def check_sample(server, feed):
    """Stored articles hold the kept header lines and their body unchanged,
    so each byte count was rewritten right."""
    keep = {h.rstrip(":").lower() for h in INCLUDED} | {"xref"}
    for msgid in feed.rng.sample(feed.wanted_ids, 25):
        text = server.article(msgid)
        head, _, body = text.partition(b"\n\n")
        names = {line.split(b":", 1)[0].decode().lower()
                 for line in head.split(b"\n") if not line[:1].isspace()}
        check(names <= keep, f"{msgid} kept header lines it should not: {sorted(names - keep)}")
        check(body == feed.bodies[msgid], f"the body of {msgid} changed on its way")


# ---- The articles a news server must get whole ---------------------------------

# The group that only the 2,900th entry of the wanted list names.
FAR_GROUP = "news.software.veska.far"
FAR_INDEX = 2900


def far_wanted_list():
    """A wanted list whose 2,900th entry is FAR_GROUP; the entries before
    it name no group that any article is posted to."""
    return WANTED + [f"zz.filler{i}.example" for i in range(FAR_INDEX - 1 - len(WANTED))] \
        + [FAR_GROUP]


def whole_articles(tag):
    """The batch of the last round and, for each of its articles, what it
    is: (Message-ID, case, head lines, body)."""
    date = email.utils.formatdate(time.time(), usegmt=True)

    def head(n, groups, extra=(), msgid_last=False):
        msgid = f"<{tag}.{n}@veska-whole.example>"
        lines = ["Path: feed.example.org!not-for-mail", f"From: poster{n}@example.org",
                 f"Newsgroups: {groups}", f"Subject: whole article {n} ({tag})", f"Date: {date}"]
        lines += list(extra)
        lines = lines + [f"Message-ID: {msgid}"] if msgid_last else \
            lines[:5] + [f"Message-ID: {msgid}"] + lines[5:]
        return msgid, lines

    cases = []
    # The body quotes a batch line; the article's count covers it.
    msgid, h = head(1, "comp.lang.c")
    cases.append((msgid, "a body quoting a batch line", h,
                  "A batch begins like this:\n#! rnews 1234\nand so on.\n"))
    # A head of 40 lines, its Message-ID the last.
    msgid, h = head(2, "comp.lang.c", [f"X-Header-{i:02d}: line {i} of a long head"
                                       for i in range(1, 35)], msgid_last=True)
    check(len(h) == 40, "the long head is not 40 lines")
    cases.append((msgid, "a head of 40 lines, Message-ID last", h, "After a long head.\n"))
    # An ordinary article after them.
    msgid, h = head(3, "alt.bbs")
    cases.append((msgid, "an article after them", h, "Nothing special.\n"))
    # Posted to the group only the 2,900th wanted entry names.
    msgid, h = head(4, FAR_GROUP)
    cases.append((msgid, f"a group that is the {FAR_INDEX:,}th wanted entry", h, "Far down.\n"))
    data = b""
    for _, _, h, body in cases:
        text = ("\n".join(h) + "\n\n" + body).encode()
        data += b"#! rnews %d\n" % len(text) + text
    return data, cases


def check_whole(server, cases, kept):
    """Each article stored, with its body and every header line that kept
    keeps (all of them when kept is None). Returns the failures."""
    failures = []
    for msgid, case, head, body in cases:
        if server.missing([msgid]):
            failures.append(f"{case}: {msgid} was never stored")
            continue
        stored_head, _, stored_body = server.article(msgid).partition(b"\n\n")
        if stored_body != body.encode():
            failures.append(f"{case}: the body of {msgid} was stored as {stored_body[:80]!r}")
        lines = set(stored_head.decode(errors="replace").split("\n"))
        for line in head:
            name = line.split(":", 1)[0].lower()
            # innd puts its own name at the front of Path:.
            if name == "path" or (kept is not None and not any(
                    k.lower() in line.lower() for k in kept)):
                continue
            if line not in lines:
                failures.append(f"{case}: {msgid} was stored without '{line}'")
    return failures


def main_rounds(server, pipeline, feed, t0):
    """The feed through the pipeline; rnews refusing; the server back."""
    # ---- Every batch through the pipeline into the server.
    for name, count, packing in BATCHES:
        pipeline.enqueue(feed.batch(count, packing))
    check(len(pipeline.listing("in")) == len(BATCHES), "veska-enqueue lost a batch")
    step(f"{feed.serial} articles enqueued in {len(BATCHES)} batch files, "
         f"{len(feed.wanted_ids)} of them wanted", t0)
    r = pipeline.feed()
    check(r.returncode == 0, f"veska-feed ended with {r.returncode}: {r.stderr.decode()}")
    check(r.stderr == b"", f"veska-feed reported: {r.stderr.decode()}")
    check_delivered(server, feed, pipeline)
    check_sample(server, feed)
    with open(f"{pipeline.spool}/VESKAMSG.LOG", "rb") as f:
        log = f.read()
    check(log.count(b" deleted.") >= len(BATCHES), "the log does not show every input deleted")
    step("every wanted article stored, no other one, in/ and out/ empty", t0)

    # ---- rnews refuses: the server is down and its fallback spool is
    # not writable. The output stays, and so does everything after it.
    server.stop()
    incoming = f"{server.root}/spool/incoming"
    os.chmod(incoming, 0o555)
    pipeline.enqueue(feed.batch(120, "plain"))
    r = pipeline.feed()
    check(r.returncode == 1, f"veska-feed ended with {r.returncode} when rnews refused")
    check(b"rnews refused" in r.stderr, f"the refusal was not reported: {r.stderr.decode()}")
    kept = pipeline.listing("out")
    check(len(kept) == 1 and pipeline.listing("in") == [],
          f"after the refusal out/ holds {kept}, in/ {pipeline.listing('in')}")
    pipeline.enqueue(feed.batch(80, "gunbatch"))
    r = pipeline.feed()
    check(r.returncode == 1 and b"nothing filtered" in r.stderr,
          f"a run with a refused output waiting filtered anyway: {r.stderr.decode()}")
    check(pipeline.listing("out") == kept and len(pipeline.listing("in")) == 1,
          "a run with a refused output waiting changed the spool")
    step("refused output kept and reported, nothing filtered meanwhile", t0)

    # ---- The server is back: the next run delivers it all.
    os.chmod(incoming, 0o775)
    server.start()
    r = pipeline.feed()
    check(r.returncode == 0, f"veska-feed ended with {r.returncode}: {r.stderr.decode()}")
    check_delivered(server, feed, pipeline)
    step(f"server back: all {len(feed.wanted_ids)} wanted articles stored, none lost", t0)
    with open(pipeline.summaries) as f:
        summaries = f.read().splitlines()
    check(len(summaries) == 4 and all("-p news." in s and " pass " in s for s in summaries),
          f"not one summary line per pass: {summaries}")


def whole_round(server, pipeline, src, t0):
    """The articles a news server must get whole, with the shipped header
    list and with none."""
    with open(f"{src}/examples/VSK-INCL.TXT") as f:
        shipped = [line for line in f.read().splitlines() if line]
    pipeline.write_list("wanted.txt", far_wanted_list())
    failures = []
    for tag, kept in [("shipped-list", shipped), ("no-list", None)]:
        pipeline.write_list("VSK-INCL.TXT", kept)
        data, cases = whole_articles(tag)
        pipeline.enqueue(data)
        r = pipeline.feed()
        if r.returncode != 0:
            failures.append(f"{tag}: veska-feed ended with {r.returncode}: {r.stderr.decode()}")
        failures += [f"{tag}: {f}" for f in check_whole(server, cases, kept)]
    check(not failures, "articles not stored whole:\n  " + "\n  ".join(failures))
    step("whole articles stored: a quoted batch line, a 40-line head, "
         f"the {FAR_INDEX:,}th wanted group", t0)


def main():
    args = [a for a in sys.argv[1:] if a not in ("--keep", "--installed", "--whole")]
    keep = "--keep" in sys.argv
    installed = "--installed" in sys.argv
    whole = "--whole" in sys.argv
    if len(args) != 2:
        print(__doc__.strip().splitlines()[-1])
        return 2
    veska, src = os.path.abspath(args[0]), os.path.abspath(args[1])
    if os.geteuid() != 0:
        print("SKIP: the news server test installs and starts inn2, so it runs as root")
        return SKIP
    t0 = time.monotonic()
    if not inn2_installed():
        print("SKIP: inn2 is not installed here (make deps installs it)")
        return SKIP
    if installed and not os.path.exists("/usr/sbin/veska-feed"):
        print("SKIP: the package's pipeline is not installed here")
        return SKIP

    root = tempfile.mkdtemp(prefix="veska-news-")
    os.chmod(root, 0o755)
    feed = Feed(seed=20)
    server = None
    try:
        server = Server(f"{root}/inn", WANTED + OTHERS + [FAR_GROUP])
        server.start()
        step(f"innd answers on 127.0.0.1:{server.port}", t0)
        pipeline = Pipeline(root, veska, src, server, installed)

        if whole:
            whole_round(server, pipeline, src, t0)
        else:
            main_rounds(server, pipeline, feed, t0)
    except Failure as e:
        print(f"FAIL: {e}")
        if keep:
            print(f"the scratch tree is kept in {root}")
        return 1
    finally:
        if server is not None:
            server.stop()
        if not keep:
            shutil.rmtree(root, ignore_errors=True)
    step("news server test passed", t0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
