#!/usr/bin/env python3
"""The unattended pipeline against a real news server (INN).

Installs Debian's inn2 where it is missing, starts innd as the news user
with a throwaway configuration and spool in a scratch directory, listening
on 127.0.0.1 only (a free high port, never 119), and runs the pipeline of
examples/unattended as a site would: veska-enqueue stores a few thousand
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

The server is shut down at the end, also on failure. Exit status 0 on
success, 1 on a failed check, 77 when the server cannot be set up here
(not root, or inn2 cannot be installed).

usage: newsserver_test.py VESKA_BINARY SOURCE_DIR [--keep]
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


def install_inn2():
    """Installs inn2 without starting any service, and finishes its set-up
    where the package's own script stops on a host name without a domain.
    Returns a reason when it cannot."""
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # invoke-rc.d asks policy-rc.d: status 101 forbids starting the news
    # server and the mail server the package brings on this machine.
    policy = "/usr/sbin/policy-rc.d"
    own_policy = not os.path.exists(policy)
    if own_policy:
        with open(policy, "w") as f:
            f.write("#!/bin/sh\n# Left by veska's news server test while it installs inn2.\nexit 101\n")
        os.chmod(policy, 0o755)
    try:
        apt = ["apt-get", "-o", "DPkg::Lock::Timeout=300", "-qq"]
        if "Candidate: (none)" in run(["apt-cache", "policy", "inn2"]).stdout or \
                run(["apt-cache", "show", "inn2"]).returncode != 0:
            run(apt + ["update"], env=env)
        r = run(apt + ["install", "-y", "--no-install-recommends", "inn2"], env=env)
        if not os.path.exists(f"{INN_BIN}/innd"):
            return "apt-get could not install inn2: " + r.stderr.strip()[-400:]
        if not inn2_installed():
            # Its postinst checks that the host's name has a domain. Give it
            # one in a copy of inn.conf, leaving /etc/news/inn.conf as it is.
            with tempfile.TemporaryDirectory() as d:
                with open("/etc/news/inn.conf") as f:
                    conf = f.read()
                with open(f"{d}/inn.conf", "w") as f:
                    f.write(conf + "\ndomain: veska-test.invalid\n")
                r = run(["dpkg", "--configure", "inn2"], env=dict(env, INNCONF=f"{d}/inn.conf"))
            if not inn2_installed():
                return "inn2 could not be configured: " + (r.stdout + r.stderr).strip()[-400:]
        # Only the test's own server ever runs: the machine's news server
        # is not started at boot (it would listen on port 119); update-rc.d
        # disables both its init script and its systemd unit.
        run(["update-rc.d", "inn2", "disable"])
    finally:
        if own_policy:
            os.unlink(policy)
    return None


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
    def __init__(self, root, veska, src, server):
        self.spool = f"{root}/veska"
        self.scripts = f"{src}/examples/unattended"
        self.env = {"VESKA": f"{root}/bin/veska", "VESKA_SPOOL": self.spool,
                    "VESKA_WANTED": f"{root}/veska/wanted.txt", "RNEWS": RNEWS,
                    "INNCONF": server.conf}
        os.makedirs(f"{root}/bin")
        # A copy the news user can run wherever the build tree lies.
        shutil.copy(veska, f"{root}/bin/veska")
        os.chmod(f"{root}/bin/veska", 0o755)
        # The spool as examples/unattended/veska.tmpfiles makes it.
        for d, mode in [("", 0o750), ("in", 0o2770), ("out", 0o750)]:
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


def main():
    args = [a for a in sys.argv[1:] if a != "--keep"]
    keep = "--keep" in sys.argv
    if len(args) != 2:
        print(__doc__.strip().splitlines()[-1])
        return 2
    veska, src = os.path.abspath(args[0]), os.path.abspath(args[1])
    if os.geteuid() != 0:
        print("SKIP: the news server test installs and starts inn2, so it runs as root")
        return SKIP
    t0 = time.monotonic()
    if not inn2_installed():
        reason = install_inn2()
        if reason:
            print(f"SKIP: {reason}")
            return SKIP
        step("inn2 installed", t0)

    root = tempfile.mkdtemp(prefix="veska-news-")
    os.chmod(root, 0o755)
    feed = Feed(seed=20)
    server = None
    try:
        server = Server(f"{root}/inn", WANTED + OTHERS)
        server.start()
        step(f"innd answers on 127.0.0.1:{server.port}", t0)
        pipeline = Pipeline(root, veska, src, server)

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
