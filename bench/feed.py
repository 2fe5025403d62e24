#!/usr/bin/env python3
"""Writes a news feed with a real feed's profile, for benchmarking veska.

usage: feed.py OUTDIR MEGABYTES [--files N] [--big MEGABYTES] [--seed N]

OUTDIR receives:
  in/NEWSnnnn.BAG   the batch files (20 per 1024 MB by default, at least 1);
                    with --big, the first of them holds that many megabytes
                    and the others share the rest evenly
  wanted-2500.txt   2500 wanted entries: groups of the feed's group set, plus
                    names that occur in no article and contain no occurring
                    group name, together selecting about a fifth of the feed
  wanted-short.txt  the entries of wanted-2500.txt that match any article's
                    group (a group name found inside the entry, case
                    ignored), in the same order: it selects the same articles
  VSK-INCL.TXT      8 header types that the articles have
  VSK-INCL-32.TXT   those 8 plus 24 header types that no article has
  feed.json         the feed's profile (sizes, counts, distributions) and a
                    hash of this code; it is written last, so its presence
                    marks a complete feed

The feed: about 20,000 groups in real hierarchies with Zipf popularity (the
top 100 groups carry about a quarter of the posts); Newsgroups lines of
mostly one group, sometimes 2 or 3, a few crossposted to 10 or more; heads of
13 to 40 lines (median about 18) with the header sets of INN, Diablo and
leafnode servers, long Path and References lines and folded headers; bodies
of log-normal size (median about 2 KB, up to 200 KB). Each batch line is
"#! rnews N" with N the exact byte count of the article after its LF.

MEGABYTES counts units of 1,048,576 bytes. The output depends only on the
arguments (a seeded generator; python3 and its standard library only).
"""
import argparse
import base64
import bisect
import hashlib
import json
import math
import os
import random
import statistics
import sys

GROUP_CNT = 20000
WANTED_CNT = 2500
NEVER_CNT = 500  # wanted entries that occur in no article
SELECT_SHARE = 0.20  # the articles the wanted list should select
TOP100_SHARE = 0.25  # the posts the 100 busiest groups carry
BODY_MEDIAN = 2048
BODY_SIGMA = 1.1
BODY_MAX = 200 * 1024

INCL_8 = ["From:", "Newsgroups:", "Subject:", "Date:", "Message-ID:",
          "References:", "Lines:", "Path:"]
# Header types that this feed never writes, and whose names no head line
# holds anywhere (a header type matches anywhere in a line).
INCL_NEVER = ["Supersedes:", "Control:", "Also-Control:", "Article-Names:",
              "Article-Updates:", "Posting-Version:", "Relay-Version:",
              "Date-Received:", "Mail-Copies-To:", "Posted-And-Mailed:",
              "X-Auth-Sender:", "X-Moderator-Contact:", "X-Copyright:",
              "X-Ufhash:", "X-Spam-Level:", "Precedence:", "Obsoletes:",
              "Content-Disposition:", "X-Gateway:", "X-Mailing-List:",
              "Return-Receipt-To:", "X-Url:", "Disposition-Notification-To:",
              "X-Priority:"]

# ---- The group set -----------------------------------------------------------

# Top-level hierarchies with their share of the group set and the second
# level names they use.
HIERARCHIES = [
    ("alt", 0.26, "binaries fan tv music games sports support comp politics "
                  "religion culture books food pets sex hackers os config "
                  "test current-events college usenet folklore autos "
                  "privacy fashion movies bbs internet"),
    ("comp", 0.12, "lang os sys unix windows protocols databases graphics "
                   "security std sources mail editors arch ai compilers "
                   "dcom infosystems text programming software periphs "
                   "emulators mobile soft-sys cad"),
    ("rec", 0.09, "arts music games sport autos audio crafts food pets "
                  "travel outdoors bicycles boats photo aviation radio "
                  "humor gardens antiques collecting models equestrian"),
    ("sci", 0.04, "math physics chem bio med space astro crypt lang "
                  "electronics engr geo econ stat psychology archaeology "
                  "environment energy materials logic"),
    ("soc", 0.04, "culture history religion genealogy politics women men "
                  "college rights motss couples retirement singles"),
    ("talk", 0.01, "politics religion origins abortion environment bizarre "
                   "rumors philosophy"),
    ("misc", 0.02, "forsale jobs legal health kids education invest "
                   "writing consumers books transport taxes survivalism"),
    ("news", 0.01, "admin software groups announce lists answers "
                   "newusers config"),
    ("humanities", 0.005, "classics lit music philosophy language"),
    ("de", 0.09, "comp rec sci soc alt etc talk admin markt org "
                 "newusers comm"),
    ("fr", 0.04, "comp rec sci soc misc education petites-annonces lettres "
                 "bio"),
    ("it", 0.04, "comp hobby sport cultura politica scienza tlc discussioni "
                 "arti fan"),
    ("uk", 0.025, "rec comp politics media people legal finance transport "
                  "education local"),
    ("nl", 0.02, "comp rec sci media politiek muziek markt"),
    ("fj", 0.02, "comp rec sci soc lang sys news life"),
    ("japan", 0.01, "comp rec sci soc"),
    ("aus", 0.01, "comp rec sport politics education"),
    ("can", 0.005, "comp politics general jobs"),
    ("microsoft", 0.04, "public"),
    ("gnu", 0.005, "emacs gcc bash utils misc"),
    ("linux", 0.01, "kernel debian redhat gentoo dev"),
    ("fido7", 0.02, "ru su pvt"),
    ("relcom", 0.01, "comp fido commerce politics"),
    ("han", 0.01, "comp rec sci soc"),
    ("tw", 0.01, "bbs comp"),
    ("pl", 0.02, "comp rec sci soc"),
    ("cz", 0.01, "comp rec"),
    ("se", 0.01, "comp rec"),
    ("no", 0.01, "alt fritid it"),
    ("dk", 0.005, "edb fritid politik"),
    ("at", 0.005, "gesellschaft sport"),
    ("ch", 0.005, "comp general"),
    ("es", 0.01, "comp rec ciencia charla"),
    ("free", 0.005, "usenet anarchy"),
    ("hr", 0.005, "comp rec sci"),
    ("hun", 0.005, "comp rec sci"),
    ("nz", 0.005, "comp rec general"),
    ("pt", 0.005, "comp rec"),
    ("tnn", 0.005, "forsale internet"),
]

# Lower levels: topics, products, places and the usual closing words.
TOPICS = """
c c++ python perl java lisp scheme fortran ada pascal basic tcl ruby rust go
haskell ml prolog smalltalk forth cobol misc moderated announce answers
advocacy help discussion d tech hardware software networking setup apps
programmer development x11 linux freebsd netbsd openbsd solaris aix hp-ux
irix ms-windows msdos mac amiga atari os2 vms cpm unix-wizards shell admin
misc.misc pictures sounds mp3 movies ebooks multimedia erotica anime comics
cartoons fantasy sf written tv startrek babylon5 doctor-who x-files simpsons
beatles dylan bluegrass jazz classical blues folk country metal punk rock
makers guitar drums synth keyboards recordings chess bridge go poker
backgammon video computer board mud diplomacy football soccer baseball
hockey basketball cricket rugby tennis golf cycling running skiing climbing
sailing fishing hunting dogs cats birds horses fish reptiles ferrets
gardening orchids roses bonsai cooking recipes baking wine beer coffee tea
vegetarian sourdough woodworking quilting knitting sewing pottery
metalworking jewelry stamps coins cards toys trains rockets kites cars
motorcycles trucks volkswagen bmw ford chevy porsche saab volvo jeep
history genealogy politics law economics philosophy religion christian
jewish islam buddhism hindu atheism paranormal ufo skeptic astrology
math algebra geometry topology numerical symbolic physics particle fusion
optics chemistry biology genetics evolution ecology botany zoology medicine
nursing dentistry pharmacy nutrition fitness diabetes cancer heart allergy
space shuttle policy astronomy amateur telescopes electronics repair design
components radio packet scanner antenna ham shortwave security crypto
privacy virus firewalls pgp mail sendmail qmail postfix news inn leafnode
diablo slrn tin gnus emacs vim vi editors tex latex postscript fonts
databases oracle sybase informix mysql postgresql sql access excel word
outlook exchange office windows win95 win98 winnt win2000 xp vista dotnet
vb vc csharp framework aspnet adonet sqlserver iis frontpage
berlin hamburg muenchen koeln frankfurt paris lyon marseille roma milano
napoli torino london manchester scotland wales ireland amsterdam rotterdam
tokyo osaka sydney melbourne toronto montreal vancouver
wien zuerich stockholm oslo helsinki copenhagen warszawa praha
jobs offered wanted forsale marketplace contracts resumes events general
local regional announcements reviews rumors humor jokes stories poetry
writing books authors libraries education k12 university students teachers
""".split()

# Words of group names that would make them hold a header type of
# INCL_NEVER as "word:" in an Xref line.
BANNED_LEAVES = {name[:-1].lower() for name in INCL_NEVER}


def make_groups(rng):
    """Returns GROUP_CNT distinct group names shaped like real hierarchies.

    Groups grow as trees: a new group extends an existing group or branch by
    one word, so some groups are the prefixes of others, as comp.lang.c is
    of comp.lang.c.moderated.
    """
    names = set()
    order = []
    for top, share, seconds in HIERARCHIES:
        want = max(10, round(GROUP_CNT * share))
        branches = [top + "." + s for s in seconds.split()]
        made = 0
        tries = 0
        while made < want and tries < want * 50:
            tries += 1
            base = rng.choice(branches)
            name = base + "." + rng.choice(TOPICS)
            closed = rng.random() < 0.15
            if closed:
                name += "." + rng.choice(["misc", "d", "moderated", "help",
                                          "announce", "discussion", "tech"])
            if name in names or name.rsplit(".", 1)[1] in BANNED_LEAVES:
                continue
            names.add(name)
            order.append(name)
            made += 1
            # A busy branch grows deeper: the new group becomes a branch too.
            if not closed and rng.random() < 0.3 and name.count(".") < 3:
                branches.append(name)
            # Some branches are groups as well (comp.lang.c and its kids).
            if rng.random() < 0.02 and base not in names:
                names.add(base)
                order.append(base)
                made += 1
    # Top up or trim to the exact count, deterministically.
    while len(order) < GROUP_CNT:
        name = (rng.choice(order) + "." + rng.choice(TOPICS))
        if name not in names and name.count(".") < 4:
            names.add(name)
            order.append(name)
    return order[:GROUP_CNT]


def zipf_weights(n, top, share):
    """Weights 1/rank^s for n ranks, with s chosen so the first `top` ranks
    carry `share` of the total."""
    lo, hi = 0.0, 2.0
    for _ in range(50):
        s = (lo + hi) / 2
        w = [1.0 / (r ** s) for r in range(1, n + 1)]
        if sum(w[:top]) / sum(w) < share:
            lo = s
        else:
            hi = s
    return w, s


# ---- Heads ------------------------------------------------------------------

FIRST = ("Anna Bert Carl Dora Emil Frank Greta Hans Ines Jan Karin Lars Mona "
         "Nils Olga Paul Rita Sven Tina Uwe Vera Walt Xaver Yvonne Zoe John "
         "Mary Peter Linda David Susan Mike Karen Chris Lisa Mark Nancy Steve "
         "Julie Kevin Laura Brian Ellen Jürgen Søren José Zoë Ólafur").split()
LAST = ("Smith Jones Miller Brown Davis Wilson Moore Taylor Clark Lewis Walker "
        "Hall Young King Wright Scott Green Baker Adams Nelson Hill Campbell "
        "Meyer Schulz Weber Becker Wagner Rossi Bianchi Dubois Martin Bernard "
        "Jansen Visser Nowak Novak Svensson Hansen Tanaka Suzuki Müller "
        "Gómez").split()
DOMAINS = ("example.com example.org example.net mailinator.invalid "
           "news.invalid nospam.invalid gmx.example web.example "
           "aol.example t-online.example free.example arcor.example "
           "uni-example.edu cs.example.edu home.example").split()
ORGS = ["A noiseless patient Spider", "Usenet Express", "Individual",
        "None", "Private", "Eternal News Service", "BigNews Corp.",
        "University of Example, Dept. of Computer Science",
        "Home, sweet home", "Posted via a free Usenet account",
        "Newsguy - Unlimited Usenet", "Highwinds Media", "Giganews",
        "Easynews - Fast, Reliable Usenet", "Supernews, the premier Usenet "
        "service provider", "Aioe.org NNTP Server", "solani.org",
        "The Network", "Netfront http://www.netfront.example/",
        "Deutsche Telekom AG", "Arcor", "Tele Danmark", "XS4ALL Internet BV"]
AGENTS = [
    "Mozilla/5.0 (X11; Linux x86_64; rv:102.0) Gecko/20100101 "
    "Thunderbird/102.15.1",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:115.0) Gecko/20100101 "
    "Thunderbird/115.5.0",
    "slrn/1.0.3 (Linux)", "tin/2.6.2-20221225 (\"Pittyvaich\") (Linux/6.1.0 "
    "(x86_64))", "Pan/0.154 (Izium; 5a5d3b2c)", "Gnus/5.13 (Gnus v5.13)",
    "Xnews/2009.05.01", "MesNews/1.08.06.00-gb", "NewsTap/5.5 (iPhone/iPod "
    "Touch)", "Alpine 2.26 (DEB 649 2022-06-02)", "Unison/2.2",
    "knews 1.0b.1", "MicroPlanet-Gravity/3.0.4", "trn 4.0-test77",
    "Forte Agent 6.00/32.1186", "40tude_Dialog/2.0.15.84",
    "Microsoft Outlook Express 6.00.2900.5931", "Hamster/2.1.0.11",
    "NewsPortal/0.50.0 (https://www.example.net/newsportal)",
    "Android Newsgroup Reader http://android.newsgroupstats.example",
]
WORDS = """
the a of and to in is it that for on with as was be this are by not or have
from at but an they which you one were all we her she there would their will
when who him been has more if no out so said what up its about into than them
can only other new some could time these two may then do first any my now
such like our over man me even most made after also did many before must
through back years where much your way well down should because each just
those people how too little state good very make world still own see men work
long get here between both life being under never day same another know while
last might us great old year off come since against go came right used take
three kernel server driver compile error warning patch version release bug
fix config file system network printer modem disk memory cpu board card
screen window mouse keyboard question answer problem solution thanks help
anyone know why does how work install update upgrade package source binary
library function pointer array string list buffer loop thread process signal
socket port address host route mail news group post article reply thread
""".split()


def rfc_date(rng, base):
    t = base + rng.randint(0, 3 * 86400)
    day = t // 86400
    sec = t % 86400
    dow = ["Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"][day % 7]
    # Days from 1970-01-01 to a December 2026 date, kept simple: the feed
    # spans a few days of one month.
    dom = 13 + (day - base // 86400)
    zone = rng.choice(["+0000", "-0500", "+0100", "-0800", "+0200", "GMT",
                       "UTC", "-0400", "+0900", "+1000"])
    return "%s, %d Dec 2026 %02d:%02d:%02d %s" % (
        dow, dom, sec // 3600, sec // 60 % 60, sec % 60, zone)


def fold(name, items, sep, width, cont):
    """Folds `name` followed by `items` joined by `sep` into lines of about
    `width` columns; continuation lines begin with `cont`."""
    lines = []
    cur = name
    for it in items:
        if len(cur) + len(sep) + len(it) > width and cur != name:
            lines.append(cur)
            cur = cont + it
        else:
            cur = cur + (" " if cur == name else sep) + it
    lines.append(cur)
    return lines


class feed_writer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        rng = self.rng
        self.groups = make_groups(rng)
        ranked = self.groups[:]
        rng.shuffle(ranked)
        self.ranked = ranked  # by popularity, busiest first
        w, self.zipf_s = zipf_weights(len(ranked), 100, TOP100_SHARE)
        self.cum = []
        tot = 0.0
        for x in w:
            tot += x
            self.cum.append(tot)
        self.total_w = tot
        self.rank_of = {g: i for i, g in enumerate(ranked)}
        self.hosts = ["%s%s.%s.%s" % (
            rng.choice(["news", "feeder", "feed", "nntp", "peer", "transit",
                        "spool", "reader", "newsfeed", "border", "in", "out"]),
            rng.choice(["", "1", "2", "3", "01", "02", "-a", "-b"]),
            rng.choice(["eternal-september", "usenet-fr", "erje", "xs4all",
                        "bigfeed", "fu-berlin", "solani", "aioe",
                        "newsgate", "motzarella", "tele2", "telia",
                        "highwinds-media", "giganews", "easynews",
                        "supernews", "newshosting", "usenetserver",
                        "astraweb", "teranews", "uni-berlin", "cambrium",
                        "news-out", "weretis", "blueworldhosting",
                        "i2pn2", "novabbs", "netfront", "dizum", "mixmin",
                        "individual", "albasani", "ecp", "tornevall",
                        "nntp-service", "ziggo", "kpn", "proxad", "orange",
                        "t-online", "arcor", "versanet", "glorb",
                        "sewanee", "panix", "sonic", "fcc", "uzoreto"]),
            rng.choice(["net", "com", "org", "de", "nl", "fr", "se", "it",
                        "uk", "ch", "at", "ca", "us", "info", "eu"]))
            for _ in range(400)]
        self.recent_ids = []
        self.msg_n = 0
        self.base_time = 1797120000  # mid-December 2026
        self._make_pools()

    def _make_pools(self):
        rng = self.rng
        lines = []
        size = 0
        while size < 6 * 1024 * 1024:
            kind = rng.random()
            if kind < 0.25:
                prefix = rng.choice(["> ", ">> ", "> > ", ">"])
            else:
                prefix = ""
            if kind > 0.97:
                s = "On %s, %s %s wrote:" % (rfc_date(rng, self.base_time),
                                             rng.choice(FIRST),
                                             rng.choice(LAST))
            elif kind > 0.955:
                s = "-- "
            elif kind > 0.90:
                s = ""
            else:
                n = rng.randint(3, 14)
                s = prefix + " ".join(rng.choice(WORDS) for _ in range(n))
                s = s[0:1].upper() + s[1:] if not prefix else s
            lines.append(s)
            size += len(s) + 1
        self.text_pool = ("\n".join(lines) + "\n").encode("utf-8")
        raw = rng.randbytes(3 * 1024 * 1024)
        self.bin_pool = base64.encodebytes(raw)  # 76-column lines

    def _body(self, size):
        rng = self.rng
        pool = self.bin_pool if size > 48 * 1024 else self.text_pool
        start = pool.find(b"\n", rng.randrange(len(pool) - size - 200)) + 1
        end = pool.find(b"\n", start + size) + 1
        if end <= start:
            end = start + pool[start:].find(b"\n") + 1
        return pool[start:end]

    def pick_group(self):
        return self.ranked[bisect.bisect(self.cum,
                                         self.rng.random() * self.total_w)]

    def newsgroups(self):
        rng = self.rng
        r = rng.random()
        if r < 0.74:
            k = 1
        elif r < 0.88:
            k = 2
        elif r < 0.95:
            k = 3
        elif r < 0.98:
            k = rng.randint(4, 9)
        else:
            k = rng.randint(10, 24)
        names = [self.pick_group()]
        while len(names) < k:
            g = self.pick_group()
            if g not in names:
                names.append(g)
        return names

    def msgid(self):
        rng = self.rng
        self.msg_n += 1
        n = self.msg_n
        host = rng.choice(self.hosts)
        style = n % 4
        if style == 0:
            mid = "<%x$%d$%d@%s>" % (rng.getrandbits(40), rng.randint(1, 9),
                                     rng.randint(1, 99999), host)
        elif style == 1:
            mid = "<%08x-%04x-%04x-%04x-%012x@googlegroups.example>" % (
                rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(16),
                rng.getrandbits(16), rng.getrandbits(48))
        elif style == 2:
            mid = "<%d.%x.fsf@%s>" % (n, rng.getrandbits(32),
                                      rng.choice(DOMAINS))
        else:
            mid = "<%s%d@%s>" % (rng.choice(LAST).lower(), n, host)
        self.recent_ids.append(mid)
        if len(self.recent_ids) > 8000:
            del self.recent_ids[:4000]
        return mid

    def head(self, names, body_lines):
        """Returns the head lines of one article."""
        rng = self.rng
        ng = ",".join(names)
        first, last = rng.choice(FIRST), rng.choice(LAST)
        addr = "%s.%s@%s" % (first.lower(), last.lower(), rng.choice(DOMAINS))
        if rng.random() < 0.5:
            from_ = "%s %s <%s>" % (first, last, addr)
        else:
            from_ = "%s (%s %s)" % (addr, first, last)
        path_hops = [rng.choice(self.hosts)
                     for _ in range(max(2, min(40, int(rng.lognormvariate(2.4, 0.4)))))]
        path = "Path: " + "!".join(path_hops) + "!not-for-mail"
        reply = rng.random() < 0.62
        subj_words = " ".join(rng.choice(WORDS)
                              for _ in range(rng.randint(2, 9)))
        subject = "Subject: " + ("Re: " if reply else "") + subj_words
        date = "Date: " + rfc_date(rng, self.base_time)
        refs = []
        if reply and self.recent_ids:
            depth = min(len(self.recent_ids),
                        max(1, int(rng.expovariate(1 / 5.0)) + 1), 60)
            start = rng.randrange(len(self.recent_ids) - depth + 1)
            refs = self.recent_ids[start:start + depth]
        mid = self.msgid()
        inj_host = rng.choice(self.hosts)
        server = rng.random()
        h = [path, "From: " + from_, "Newsgroups: " + ng, subject, date]
        if server < 0.45:
            # INN 2.6 with a modern reader: Injection-Info folded by INN.
            h.append("Organization: " + rng.choice(ORGS))
            h.append("Message-ID: " + mid)
            h += self._references(refs)
            h.append("MIME-Version: 1.0")
            h.append("Content-Type: text/plain; charset=UTF-8; format=flowed")
            h.append("Content-Transfer-Encoding: " + rng.choice(
                ["8bit", "7bit", "quoted-printable"]))
            h.append("Injection-Info: %s; posting-host=\"%s\";" % (
                inj_host, base64.b64encode(rng.randbytes(18)).decode()))
            h.append("\tlogging-data=\"%d\"; mail-complaints-to=\"abuse@%s\"" % (
                rng.randint(1000, 99999), inj_host))
            h.append("User-Agent: " + rng.choice(AGENTS))
            h.append("Cancel-Lock: sha1:%s sha256:%s" % (
                base64.b64encode(rng.randbytes(20)).decode(),
                base64.b64encode(rng.randbytes(32)).decode()))
            if rng.random() < 0.4:
                h.append("Injection-Date: " + rfc_date(rng, self.base_time))
            h.append("Lines: %d" % body_lines)
            h.append("Xref: %s %s" % (rng.choice(self.hosts), " ".join(
                "%s:%d" % (g, rng.randint(1, 999999)) for g in names)))
        elif server < 0.72:
            # INN 2.4 style: NNTP-Posting-Host, X-Trace, X-Complaints-To.
            h.append("Organization: " + rng.choice(ORGS))
            h.append("Lines: %d" % body_lines)
            h.append("Message-ID: " + mid)
            h += self._references(refs)
            h.append("NNTP-Posting-Host: %d.%d.%d.%d" % tuple(
                rng.randint(1, 254) for _ in range(4)))
            h.append("Mime-Version: 1.0")
            h.append("Content-Type: text/plain; charset=ISO-8859-1")
            h.append("Content-Transfer-Encoding: 8bit")
            h.append("X-Trace: %s %d %d %d.%d.%d.%d (%s)" % (
                inj_host, self.base_time + rng.randint(0, 3 * 86400),
                rng.randint(100, 99999), rng.randint(1, 254),
                rng.randint(0, 254), rng.randint(0, 254), rng.randint(1, 254),
                rfc_date(rng, self.base_time)[5:]))
            h.append("X-Complaints-To: abuse@" + inj_host)
            h.append("NNTP-Posting-Date: " + rfc_date(rng, self.base_time))
            h.append(rng.choice(["User-Agent: ", "X-Newsreader: "])
                     + rng.choice(AGENTS))
            h.append("Xref: %s %s" % (rng.choice(self.hosts), " ".join(
                "%s:%d" % (g, rng.randint(1, 999999)) for g in names)))
        elif server < 0.9:
            # Diablo feeders: the X-Trace of the injecting server folded.
            h.append("Message-ID: " + mid)
            h += self._references(refs)
            h.append("Lines: %d" % body_lines)
            h.append("Organization: " + rng.choice(ORGS))
            h.append("X-Complaints-To: abuse@" + inj_host)
            h.append("NNTP-Posting-Date: " + rfc_date(rng, self.base_time))
            h.append("X-Trace: %s!%s!%d.%d.%d.%d!%s" % (
                "sv%d-%s" % (rng.randint(1, 9),
                             base64.b32encode(rng.randbytes(20)).decode()),
                base64.b64encode(rng.randbytes(24)).decode(),
                rng.randint(1, 254), rng.randint(0, 254), rng.randint(0, 254),
                rng.randint(1, 254), base64.b64encode(rng.randbytes(9))
                .decode()))
            h.append(" " + base64.b64encode(rng.randbytes(45)).decode())
            h.append("X-Newsreader: " + rng.choice(AGENTS))
            h.append("MIME-Version: 1.0")
            h.append("Content-Type: text/plain")
            h.append("X-Received-Bytes: %d" % rng.randint(1000, 90000))
            h.append("Xref: %s %s" % (rng.choice(self.hosts), " ".join(
                "%s:%d" % (g, rng.randint(1, 999999)) for g in names)))
        else:
            # leafnode on a home machine: a short head.
            h.append("Message-ID: " + mid)
            h += self._references(refs)
            h.append("Lines: %d" % body_lines)
            h.append("User-Agent: " + rng.choice(AGENTS))
            h.append("MIME-Version: 1.0")
            h.append("Content-Type: text/plain; charset=us-ascii")
            h.append("Xref: %s %s" % (rng.choice(self.hosts), " ".join(
                "%s:%d" % (g, rng.randint(1, 999999)) for g in names)))
        self._extras(h, names)
        return h

    def _references(self, refs):
        if not refs:
            return []
        rng = self.rng
        if len(refs) > 2 and rng.random() < 0.45:
            return fold("References:", refs, " ", 78, rng.choice([" ", "\t"]))
        return ["References: " + " ".join(refs)]

    def _extras(self, h, names):
        """Adds the optional headers that readers and moderators add, so
        heads run from 13 to 40 lines."""
        rng = self.rng
        r = rng.random()
        if r < 0.2:
            h.append("X-Received-Body-CRC: %d" % rng.getrandbits(32))
        if rng.random() < 0.12:
            h.append("Reply-To: %s@%s" % (rng.choice(LAST).lower(),
                                          rng.choice(DOMAINS)))
        if rng.random() < 0.1:
            h.append("X-Accept-Language: " + rng.choice(["en", "de", "en-us",
                                                         "fr, en"]))
        if rng.random() < 0.15:
            h.append("Followup-To: " + names[0])
        if rng.random() < 0.1:
            h.append("Keywords: " + " ".join(rng.choice(WORDS)
                                             for _ in range(3)))
        if rng.random() < 0.07:
            h.append("X-No-Archive: yes")
        if rng.random() < 0.05:
            h.append("Approved: moderator@" + rng.choice(DOMAINS))
        if rng.random() < 0.08:
            h.append("Summary: " + " ".join(rng.choice(WORDS)
                                            for _ in range(5)))
        if rng.random() < 0.05:
            h.append("Sender: " + rng.choice(LAST).lower() + "@"
                     + rng.choice(DOMAINS))
        if rng.random() < 0.05:
            h.append("Distribution: " + rng.choice(["world", "local", "eu",
                                                    "de", "na"]))
        if rng.random() < 0.04:
            # X-Face: a 48x48 bitmap, folded over several lines.
            face = base64.b85encode(rng.randbytes(190)).decode()
            h += fold("X-Face:", [face[i:i + 70] for i in
                                  range(0, len(face), 70)], " ", 72, " ")
        if rng.random() < 0.015:
            # Face: a PNG image, long and folded.
            png = base64.b64encode(rng.randbytes(rng.randint(400, 900)))
            png = png.decode()
            h += fold("Face:", [png[i:i + 76] for i in range(0, len(png), 76)],
                      " ", 78, " ")

    def article(self):
        """Returns the article with its batch line, its group names, its
        head line count and its body size."""
        rng = self.rng
        names = self.newsgroups()
        size = int(rng.lognormvariate(math.log(BODY_MEDIAN), BODY_SIGMA))
        # The body ends at the end of a line, up to 100 bytes past `size`.
        size = max(40, min(BODY_MAX - 100, size))
        body = self._body(size)
        head = self.head(names, body.count(b"\n"))
        # A head has 13 to 40 lines: pad a short one the way readers do,
        # shorten an overlong one by dropping its last optional lines.
        while len(head) < 13:
            head.insert(-1, "X-Received-Body-CRC: %d" % rng.getrandbits(32))
        del head[40:]
        text = ("\n".join(head) + "\n\n").encode("utf-8") + body
        return ((b"#! rnews %d\n" % len(text)) + text, names, len(head),
                len(body))


# ---- The wanted lists ---------------------------------------------------------

def names_inside(entry, nameset, maxlen):
    """The names of `nameset` that occur inside `entry` (case ignored)."""
    e = entry.lower()
    found = []
    for i in range(len(e)):
        for j in range(i + 1, min(len(e), i + maxlen) + 1):
            if e[i:j] in nameset:
                found.append(e[i:j])
    return found


def sampled_lists(fw, n):
    """n Newsgroups lists drawn like the feed's, from a copy of its state."""
    save = fw.rng.getstate()
    lists = [fw.newsgroups() for _ in range(n)]
    fw.rng.setstate(save)
    return lists


def make_wanted(fw):
    """Returns the 2500 wanted entries: groups, picked so that about
    SELECT_SHARE of the articles are selected, and NEVER_CNT names that no
    group is found inside."""
    rng = random.Random(7)
    allset = set(fw.groups)
    maxlen = max(len(g) for g in fw.groups)
    sample = sampled_lists(fw, 20000)
    busy = fw.ranked[20:3000]
    rng.shuffle(busy)
    quiet = fw.ranked[3000:]
    rng.shuffle(quiet)
    occurring_cnt = WANTED_CNT - NEVER_CNT
    inside = {}

    def share(k):
        entries = busy[:k] + quiet[:occurring_cnt - k]
        matched = set()
        for e in entries:
            if e not in inside:
                inside[e] = names_inside(e, allset, maxlen)
            matched.update(inside[e])
        sel = sum(1 for lst in sample if any(g in matched for g in lst))
        return sel / len(sample), entries

    lo, hi = 0, min(len(busy), occurring_cnt)
    while lo < hi:
        mid = (lo + hi) // 2
        if share(mid)[0] < SELECT_SHARE:
            lo = mid + 1
        else:
            hi = mid
    entries = share(lo)[1]
    # Names of hierarchies this feed does not carry; none holds a group name.
    never = []
    tops = ["za", "ie", "ru", "br", "mx", "ar", "cl", "kr", "cn", "in", "il",
            "gr", "ro", "bg", "ua", "lt", "lv", "ee", "is", "sk", "si", "ba",
            "ne", "bln", "muc", "ffm", "swnet", "bit", "clari", "biz", "k12",
            "vmsnet", "bionet", "ieee"]
    while len(never) < NEVER_CNT:
        parts = [rng.choice(tops)]
        for _ in range(rng.randint(1, 3)):
            parts.append(rng.choice(TOPICS))
        name = ".".join(parts)
        if name in never or names_inside(name, allset, maxlen):
            continue
        never.append(name)
    entries += never
    rng.shuffle(entries)
    return entries


def generator_hash():
    """Identifies this generator's code: a feed written by other code is
    written anew."""
    with open(os.path.abspath(__file__), "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()[:16]


# ---- main ---------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("outdir")
    ap.add_argument("megabytes", type=float)
    ap.add_argument("--files", type=int, default=0,
                    help="batch files (default: 20 per 1024 MB, at least 1)")
    ap.add_argument("--big", type=float, default=0,
                    help="megabytes of the first batch file (default: an "
                    "even share)")
    ap.add_argument("--seed", type=int, default=1994)
    a = ap.parse_args()
    total = int(a.megabytes * 1024 * 1024)
    files = a.files or max(1, round(a.megabytes * 20 / 1024))
    big = int(a.big * 1024 * 1024)
    if big and (files < 2 or big >= total):
        ap.error("--big needs at least 2 files and less than MEGABYTES")
    indir = os.path.join(a.outdir, "in")
    os.makedirs(indir, exist_ok=True)
    marker = os.path.join(a.outdir, "feed.json")
    if os.path.exists(marker):
        os.remove(marker)

    fw = feed_writer(a.seed)
    wanted = make_wanted(fw)
    # The groups that select an article: those found inside an entry.
    maxlen = max(len(g) for g in fw.groups)
    allset = set(fw.groups)
    wanted_groups = set()
    for e in wanted:
        wanted_groups.update(names_inside(e, allset, maxlen))

    occurring = set()
    ng_counts = {}
    head_lines = []
    body_sizes = []
    group_posts = {}
    articles = 0
    selected = 0
    written = 0
    for f in range(files):
        if not big:
            target = (total * (f + 1)) // files - written
        elif f == 0:
            target = big
        else:
            target = big + ((total - big) * f) // (files - 1) - written
        chunks = []
        size = 0
        with open(os.path.join(indir, "NEWS%04d.BAG" % (f + 1)), "wb") as fh:
            while size < target:
                art, names, hl, body_len = fw.article()
                chunks.append(art)
                size += len(art)
                articles += 1
                occurring.update(names)
                for g in names:
                    group_posts[g] = group_posts.get(g, 0) + 1
                k = len(names)
                ng_counts[k] = ng_counts.get(k, 0) + 1
                head_lines.append(hl)
                body_sizes.append(body_len)
                if any(g in wanted_groups for g in names):
                    selected += 1
                if len(chunks) >= 256:
                    fh.write(b"".join(chunks))
                    chunks = []
            fh.write(b"".join(chunks))
        written += size
        if f == 0:
            first_size = size

    def write_list(name, lines):
        with open(os.path.join(a.outdir, name), "w", encoding="ascii",
                  newline="\n") as fh:
            fh.write("".join(x + "\n" for x in lines))

    matching = [e for e in wanted if names_inside(e, occurring, maxlen)]
    write_list("wanted-2500.txt", wanted)
    write_list("wanted-short.txt", matching)
    write_list("VSK-INCL.TXT", INCL_8)
    write_list("VSK-INCL-32.TXT", INCL_8 + INCL_NEVER)

    # The profile: what the feed is made of, and what the lists select.
    posts = sorted(group_posts.values(), reverse=True)
    all_posts = sum(posts)
    profile = {
        "generator": generator_hash(),
        "megabytes": a.megabytes,
        "bytes": written,
        "files": files,
        "first_file_bytes": first_size,
        "articles": articles,
        "groups_in_set": len(fw.groups),
        "groups_occurring": len(occurring),
        "zipf_exponent": round(fw.zipf_s, 4),
        "top100_share_of_posts": round(sum(posts[:100]) / all_posts, 3),
        "groups_per_article": {str(k): ng_counts[k]
                               for k in sorted(ng_counts)},
        "head_lines_min": min(head_lines),
        "head_lines_median": statistics.median(head_lines),
        "head_lines_max": max(head_lines),
        "heads_over_31_lines": sum(1 for x in head_lines if x > 31),
        "body_bytes_median": statistics.median(body_sizes),
        "body_bytes_max": max(body_sizes),
        "wanted_entries": len(wanted),
        "wanted_short_entries": len(matching),
        "selected_articles": selected,
        "selected_share": round(selected / articles, 3),
    }
    with open(marker + ".tmp", "w") as fh:
        json.dump(profile, fh, indent=1)
        fh.write("\n")
    os.replace(marker + ".tmp", marker)


if __name__ == "__main__":
    sys.exit(main())
