#!/usr/bin/env bash
# The unattended pipeline of examples/unattended, everywhere:
# - veska-feed over a scratch spool with a stand-in rnews that records what
#   it is fed and refuses on demand: outputs handed over in order and
#   removed, a refused output kept and reported and never replaced, a failed
#   veska reported, a held lock respected;
# - veska-enqueue: whole batches under names of their own;
# - veska-feed's guards, as a table: an empty wanted list, a header list
#   without Path:, a missing input directory, an unreadable batch among good
#   ones, an unwritable log; and veska-feed run by root on the news spool;
# - the cron.d line; the tmpfiles.d lines (systemd-tmpfiles); the units
#   (systemd-analyze verify, and an exposure of at most 3.0 in
#   systemd-analyze security); the logrotate lines (logrotate --debug).
# The checks that need a tool say so and are left out where it is missing.
# usage: examples_test.sh VESKA_BINARY SOURCE_DIR
set -u
bin=$(realpath "$1")
src=$(realpath "$2")
ex=$src/examples/unattended
fail() {
  echo "FAIL: $*"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- veska-feed with a stand-in rnews -------------------------------------------
# Everything the news user may need to run lies in $work, which the root
# case below opens to it: a checkout in a private directory is not
# reachable by that user. The stand-in rnews appends each batch to fed/N and
# ends with 1 (after reading it all) when the batch holds the text of the
# file "refuse"; the stand-in logger records the summary lines.
chmod 755 "$work"
mkdir "$work/bin"
cp "$bin" "$work/bin/veska"
cp "$ex/veska-feed" "$work/bin/"
feed_script=$work/bin/veska-feed
printf '%s\n' '#!/bin/sh' 'n=$(ls "$RECORD/fed" | wc -l)' 'cat >"$RECORD/fed/$n"' \
  '[ -f "$RECORD/refuse" ] && grep -qF -f "$RECORD/refuse" "$RECORD/fed/$n" && exit 1' \
  'exit 0' >"$work/bin/rnews"
printf '%s\n' '#!/bin/sh' 'echo "$*" >>"$RECORD/syslog"' >"$work/bin/logger"
chmod 755 "$work/bin/rnews" "$work/bin/logger" "$work/bin/veska-feed"
spool=$work/spool
export RECORD=$work/record VESKA=$work/bin/veska VESKA_SPOOL=$spool \
  VESKA_WANTED=$work/wanted.txt RNEWS=$work/bin/rnews VESKA_LOGGER=$work/bin/logger
cp "$src/examples/wanted.txt" "$work/wanted.txt"

# A fresh spool holding the sample batches, and nothing fed yet.
fresh() {
  rm -rf "$spool" "$RECORD"
  mkdir -p "$spool/in" "$spool/out" "$RECORD/fed"
  touch "$RECORD/syslog"
  cp "$src"/examples/in/*.BAG "$spool/in/"
}
# Runs veska-feed as the unit and cron do, with sh; sets status and err.
feed() {
  status=0
  err=$(sh "$feed_script" 2>&1 >/dev/null) || status=$?
}
fed_count() { ls "$RECORD/fed" | wc -l; }
listing() { ls -A "$spool/$1" | tr '\n' ' '; }
summary() { tail -n 1 "$RECORD/syslog"; }

# What veska itself makes of the samples: the outputs rnews must be fed.
mkdir -p "$work/direct/out"
(cd "$work/direct" && cp -R "$src/examples/in" in &&
  "$bin" in out "$work/wanted.txt" /Q >/dev/null)
[ $? -eq 1 ] || fail "veska does not filter the sample batches"
expected=$(ls "$work/direct/out")
n_expected=$(echo "$expected" | wc -l)
[ "$n_expected" -ge 3 ] || fail "the samples give fewer than 3 outputs: $expected"
# Every expected output was handed to rnews, each once.
all_fed() {
  for name in $expected; do
    found=
    for f in "$RECORD"/fed/*; do cmp -s "$work/direct/out/$name" "$f" && found=yes; done
    [ -n "$found" ] || fail "$1: rnews was never fed $name"
  done
  [ "$(fed_count)" -eq "$n_expected" ] || fail "$1: rnews was called $(fed_count) times"
}

# Every output handed over once, in byte order of the names, then removed;
# the summary line counts them.
fresh
feed
[ $status -eq 0 ] || fail "veska-feed ended with $status: $err"
[ -z "$err" ] || fail "veska-feed reported: $err"
[ -z "$(listing in)$(listing out)" ] || fail "in/ or out/ not empty: $(listing in) / $(listing out)"
i=0
for name in $expected; do
  cmp -s "$work/direct/out/$name" "$RECORD/fed/$i" || fail "rnews call $i was not fed $name"
  i=$((i + 1))
done
[ "$(fed_count)" -eq $i ] || fail "rnews was called $(fed_count) times for $i outputs"
grep -q 'Program terminated normally' "$spool/VESKAMSG.LOG" || fail "the log has no normal end"
[ "$(summary)" = "-t veska-feed -p news.info -- pass done: 4 batches filtered, 6 articles copied, $i outputs handed to rnews, 0 refused, 0 put aside" ] ||
  fail "the pass's summary line is: $(summary)"

# rnews refuses the second output: it stays, byte for byte, and is reported;
# the others are handed over.
second=$(echo "$expected" | sed -n 2p)
fresh
grep -m1 '^Message-ID:' "$work/direct/out/$second" >"$RECORD/refuse"
feed
[ $status -eq 1 ] || fail "veska-feed ended with $status when rnews refused"
case $err in
  *"rnews refused $spool/out/$second"*) ;;
  *) fail "the refusal was not reported: $err" ;;
esac
[ "$(listing out)" = "$second " ] || fail "out/ holds '$(listing out)' after the refusal"
cmp -s "$work/direct/out/$second" "$spool/out/$second" || fail "the refused output changed"
[ "$(fed_count)" -eq "$n_expected" ] || fail "not every output was offered"
case $(summary) in
  *"news.err -- pass failed: 4 batches filtered, 6 articles copied, $((n_expected - 1)) outputs handed to rnews, 1 refused, 0 put aside") ;;
  *) fail "the summary of a refusal is: $(summary)" ;;
esac

# While it waits, a new batch of the same name is not filtered over it.
cp "$src/examples/in/NEWS1.BAG" "$spool/in/$second"
feed
[ $status -eq 1 ] || fail "veska-feed ended with $status with a refused output waiting"
case $err in
  *"nothing filtered"*) ;;
  *) fail "a run with a refused output waiting did not say why it stopped: $err" ;;
esac
cmp -s "$work/direct/out/$second" "$spool/out/$second" || fail "the waiting output was replaced"
cmp -s "$src/examples/in/NEWS1.BAG" "$spool/in/$second" || fail "the new batch was touched"

# rnews takes it again: the old output first, then the new batch's.
rm "$RECORD/refuse"
before=$(fed_count)
feed
[ $status -eq 0 ] || fail "veska-feed ended with $status once rnews took everything: $err"
[ -z "$(listing in)$(listing out)" ] || fail "in/ or out/ not empty: $(listing in) / $(listing out)"
cmp -s "$work/direct/out/$second" "$RECORD/fed/$before" || fail "the kept output was not offered first"
cmp -s "$work/direct/out/NEWS1.BAG" "$RECORD/fed/$((before + 1))" || fail "the new batch was not fed"

# veska fails (an output directory it cannot open): its own reason and
# status reported, nothing of the spool touched.
fresh
rmdir "$spool/out"
feed
[ $status -eq 1 ] || fail "veska-feed ended with $status when veska failed"
case $err in
  *"veska: cannot open $spool/out"*"veska ended with status 255; see $spool/VESKAMSG.LOG"*) ;;
  *) fail "the failed veska run was not reported: $err" ;;
esac
[ "$(fed_count)" -eq 0 ] && [ "$(ls "$spool/in" | wc -l)" -eq 4 ] ||
  fail "a failed veska run changed the spool or fed rnews"

# ---- veska-feed's guards: what would lose the feed -----------------------------
# Each row: a function that spoils the fresh spool, the text expected on
# standard error (a glob), the exit status, the summary line's end, and
# what must hold of the samples afterwards:
#   kept   every sample batch still in in/, unchanged, and nothing fed;
#   fed    every expected output handed to rnews, in/ and out/ empty;
#   none   nothing to check (there is no in/).
empty_list() { printf '\n  \r\n' >"$VESKA_WANTED"; }
no_list() { rm "$VESKA_WANTED"; }
no_path() { printf 'From:\r\nNewsgroups:\nSubject:\nDate:\nMessage-ID:\n' >"$spool/VSK-INCL.TXT"; }
no_input() { rm -rf "$spool/in"; }
# A gzip stream cut off after its header, among the good batches.
bad_batch() { printf '\037\213\010\000garbage' >"$spool/in/NEWS2A.BAG"; }
# The same under a name holding a line feed, which veska shows as \x0A.
bad_name() { printf '\037\213\010\000garbage' >"$spool/in/NEWS
A.BAG"; }
# A link in in/ to such a batch elsewhere: the link is put aside, not what
# it points to.
bad_link() {
  printf '\037\213\010\000garbage' >"$work/linked.BAG"
  ln -s "$work/linked.BAG" "$spool/in/NEWS2A.BAG"
}
# Every write to the log fails, as in a full working directory.
full_log() { ln -s /dev/full "$spool/VESKAMSG.LOG"; }
none="0 batches filtered, 0 articles copied, 0 outputs handed to rnews, 0 refused, 0 put aside"
guards="
empty_list|*'the wanted list $work/wanted.txt names no newsgroup; nothing filtered'|1|pass failed: $none|kept
no_list|*'cannot read the wanted list $work/wanted.txt; nothing filtered'|1|pass failed: $none|kept
no_path|*'$spool/VSK-INCL.TXT drops Path:, which the news server needs to store an article; nothing filtered'|1|pass failed: $none|kept
no_input|*'the input directory $spool/in is missing; nothing filtered'|1|pass failed: $none|none
bad_batch|*'cannot read $spool/in/NEWS2A.BAG: '*'; the batch is put aside as $spool/bad/NEWS2A.BAG'|1|pass failed: 4 batches filtered, 6 articles copied, $n_expected outputs handed to rnews, 0 refused, 1 put aside|fed
bad_name|*'cannot read $spool/in/NEWS\x0AA.BAG: '*'; the batch is put aside as $spool/bad/NEWS\x0AA.BAG'|1|pass failed: 4 batches filtered, 6 articles copied, $n_expected outputs handed to rnews, 0 refused, 1 put aside|fed
bad_link|*'cannot read $spool/in/NEWS2A.BAG: '*'; the batch is put aside as $spool/bad/NEWS2A.BAG'|1|pass failed: 4 batches filtered, 6 articles copied, $n_expected outputs handed to rnews, 0 refused, 1 put aside|fed
full_log|*'$spool/VESKAMSG.LOG did not grow; veska'\\''s console said:'*'Processing complete.'*'6 total messages copied.'*|1|pass failed: 4 batches filtered, 6 articles copied, $n_expected outputs handed to rnews, 0 refused, 0 put aside|fed
"
while IFS='|' read -r spoil line want_status want_summary after; do
  [ -n "$spoil" ] || continue
  fresh
  cp "$src/examples/wanted.txt" "$VESKA_WANTED"
  $spoil
  feed
  [ "$status" -eq "$want_status" ] || fail "$spoil: veska-feed ended with $status: $err"
  eval "case \$err in $line) ;; *) fail \"$spoil: standard error said: \$err\" ;; esac"
  [ "$(printf '%s\n' "$err" | grep -c '^veska-feed: ')" -eq 1 ] ||
    fail "$spoil: not one line of veska-feed on standard error: $err"
  case $(summary) in
    *" -- $want_summary") ;;
    *) fail "$spoil: the summary line is: $(summary)" ;;
  esac
  case $after in
    kept)
      diff -r "$src/examples/in" "$spool/in" >/dev/null || fail "$spoil: the batches in in/ changed"
      [ "$(fed_count)" -eq 0 ] || fail "$spoil: rnews was fed" ;;
    fed)
      all_fed "$spoil"
      [ -z "$(listing in)$(listing out)" ] ||
        fail "$spoil: in/ or out/ not empty: $(listing in) / $(listing out)" ;;
  esac
done <<EOF
$guards
EOF
cp "$src/examples/wanted.txt" "$VESKA_WANTED"

# The batch put aside is the one that arrived, byte for byte, and a second
# bad batch of the same name does not replace the first.
fresh
bad_batch
cp "$spool/in/NEWS2A.BAG" "$work/bad.BAG"
feed
cmp -s "$work/bad.BAG" "$spool/bad/NEWS2A.BAG" || fail "the batch put aside changed"
bad_batch
feed
cmp -s "$work/bad.BAG" "$spool/bad/NEWS2A.BAG.1" || fail "a second bad batch of the same name was not kept"
# The batch put aside under a line feed is the one that arrived; the link
# put aside still points to its batch, which is as it was.
fresh
bad_name
feed
cmp -s "$spool/bad/NEWS
A.BAG" <(printf '\037\213\010\000garbage') || fail "the batch with a line feed in its name changed"
fresh
bad_link
feed
[ -L "$spool/bad/NEWS2A.BAG" ] || fail "the link was not put aside as a link"
cmp -s "$work/linked.BAG" <(printf '\037\213\010\000garbage') || fail "the linked batch changed"
# A FIFO among the batches is no batch file: veska passes it by, and the
# pass feeds the others and leaves it where it is.
fresh
mkfifo "$spool/in/NEWS2A.BAG"
feed
[ $status -eq 0 ] || fail "a FIFO in in/: veska-feed ended with $status: $err"
all_fed "a FIFO in in/"
[ -p "$spool/in/NEWS2A.BAG" ] && [ "$(listing in)" = "NEWS2A.BAG " ] ||
  fail "a FIFO in in/: in/ holds $(listing in)"

# The header lists that keep what a news server needs pass the guard: the
# shipped example, and one with an empty line, which keeps every line.
for list in "$(cat "$src/examples/VSK-INCL.TXT")" "$(printf 'Subject:\n\nFrom:')"; do
  fresh
  printf '%s\n' "$list" >"$spool/VSK-INCL.TXT"
  feed
  [ $status -eq 0 ] || fail "the header list '$list' was refused: $err"
done

# Run by root on a spool that the news user owns, veska-feed runs veska
# and rnews as that user: the log, the outputs and bad/ are never root's.
if [ "$(id -u)" -eq 0 ] && id news >/dev/null 2>&1; then
  fresh
  bad_batch
  bad_name
  chown -R news:news "$spool" "$RECORD"
  feed
  [ $status -eq 1 ] || fail "as root: veska-feed ended with $status: $err"
  case $err in
    *"put aside as $spool/bad/NEWS2A.BAG"*) ;;
    *) fail "as root: standard error said: $err" ;;
  esac
  case $err in
    *'put aside as '"$spool"'/bad/NEWS\x0AA.BAG'*) ;;
    *) fail "as root: the batch with a line feed in its name: $err" ;;
  esac
  all_fed "as root"
  owners=$(find "$spool" "$RECORD" ! -user news -printf '%p ')
  [ -z "$owners" ] || fail "as root: not the news user's: $owners"
else
  echo "examples: not root, so veska-feed run by root was not tried"
fi

# Another pass holds the lock: this one does nothing and ends with 0.
fresh
flock "$spool" sleep 30 &
holder=$!
for _ in $(seq 100); do
  flock -n "$spool" true || break
  sleep 0.05
done
feed
kill $holder
wait $holder 2>/dev/null
[ $status -eq 0 ] && [ -z "$err" ] || fail "a pass beside a held lock ended with $status: $err"
[ "$(fed_count)" -eq 0 ] && [ "$(ls "$spool/in" | wc -l)" -eq 4 ] ||
  fail "a pass beside a held lock touched the spool"

# ---- veska-enqueue ----------------------------------------------------------------
fresh
rm "$spool"/in/*
for f in "$src"/examples/in/*.BAG; do
  sh "$ex/veska-enqueue" <"$f" || fail "veska-enqueue failed on $f"
done
stored=$(ls -A "$spool/in")
[ "$(echo "$stored" | grep -c '\.BAG$')" -eq 4 ] && [ "$(echo "$stored" | wc -l)" -eq 4 ] ||
  fail "veska-enqueue left '$stored' for four batches"
for f in "$src"/examples/in/*.BAG; do
  found=
  for s in $stored; do cmp -s "$f" "$spool/in/$s" && found=$s; done
  [ -n "$found" ] || fail "veska-enqueue did not store $f whole"
  [ "$(stat -c %a "$spool/in/$found")" = 640 ] || fail "$found is not mode 640"
done
VESKA_SPOOL=$work/nowhere sh "$ex/veska-enqueue" </dev/null 2>/dev/null &&
  fail "veska-enqueue succeeded without a spool"

# ---- The cron.d line ----------------------------------------------------------------
line=$(grep -v '^#' "$ex/veska.cron" | grep -v '^[[:space:]]*$')
[ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ] || fail "the cron.d file holds more than one job"
# Five time fields, the user, then the command.
user=$(printf '%s\n' "$line" | cut -d' ' -f6)
[ "$user" = news ] || fail "the cron.d line runs as '$user', not news"
cmd=$(printf '%s\n' "$line" | cut -d' ' -f7-)
bash -n -c "$cmd" || fail "the cron.d command is not sound shell: $cmd"
case "$cmd" in
  "[ -d /run/systemd/system ] || "*"timeout "*" /usr/sbin/veska-feed") ;;
  *) fail "the cron.d command does not stand back for systemd and run veska-feed under a timeout: $cmd" ;;
esac
# Where systemd runs, the line does nothing; elsewhere it runs the pass,
# once the script is installed.
mkdir "$work/cron"
printf '#!/bin/sh\necho ran >"%s/cron/ran"\n' "$work" >"$work/cron/veska-feed"
chmod 755 "$work/cron/veska-feed"
for systemd in yes no; do
  rm -f "$work/cron/ran"
  c=$(printf '%s\n' "$cmd" | sed "s#/usr/sbin/veska-feed#$work/cron/veska-feed#g")
  if [ $systemd = yes ]; then
    c=$(printf '%s\n' "$c" | sed "s#/run/systemd/system#$work#")
  else
    c=$(printf '%s\n' "$c" | sed "s#/run/systemd/system#$work/none#")
  fi
  sh -c "$c"
  ran=$([ -f "$work/cron/ran" ] && echo yes || echo no)
  [ "$ran" = no ] || [ $systemd = no ] || fail "the cron.d line ran the pass where systemd runs"
  [ "$ran" = yes ] || [ $systemd = yes ] || fail "the cron.d line did not run the pass without systemd"
done
grep -q '^ExecStart=/usr/sbin/veska-feed$' "$ex/veska.service" ||
  fail "the unit does not run the same script as the cron.d line"
grep -q '"$VESKA" .* /K /Q ' "$ex/veska-feed" || fail "veska-feed does not run veska with /K /Q"

# ---- The tools' own checks -----------------------------------------------------------
missing=
if command -v systemd-tmpfiles >/dev/null 2>&1; then
  mkdir -p "$work/root/etc"
  cp /etc/passwd /etc/group "$work/root/etc/"
  if grep -q '^news:' /etc/passwd; then
    systemd-tmpfiles --create --root="$work/root" "$ex/veska.tmpfiles" ||
      fail "systemd-tmpfiles cannot make the spool"
    modes=$(cd "$work/root" && stat -c '%n %a %U' var/spool/veska var/spool/veska/in \
      var/spool/veska/out var/spool/veska/bad)
    [ "$modes" = "var/spool/veska 750 news
var/spool/veska/in 2770 news
var/spool/veska/out 750 news
var/spool/veska/bad 750 news" ] || fail "the spool is made as: $modes"
  fi
else
  missing="$missing systemd-tmpfiles"
fi

if command -v systemd-analyze >/dev/null 2>&1; then
  # The units name the installed script; verify checks that it exists.
  sed "s#/usr/sbin/veska-feed#$ex/veska-feed#" "$ex/veska.service" >"$work/veska.service"
  cp "$ex/veska.timer" "$work/"
  grep -q '^TimeoutStartSec=' "$work/veska.service" || fail "the service has no start timeout"
  # verify exits 0 on settings it ignores, so any word from it is a failure.
  out=$(systemd-analyze verify --man=no "$work/veska.service" "$work/veska.timer" 2>&1)
  status=$?
  [ $status -eq 0 ] || fail "systemd-analyze verify ended with $status: $out"
  [ -z "$out" ] || fail "systemd-analyze verify complained: $out"
  out=$(systemd-analyze security --offline=true "$work/veska.service" 2>&1)
  score=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for veska.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "systemd-analyze security gave no score: $out"
  awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }' ||
    fail "the service's exposure is $score, above 3.0: $out"
  echo "examples: the service's exposure is $score"
else
  missing="$missing systemd-analyze"
fi

if command -v logrotate >/dev/null 2>&1; then
  sed "s#/var/spool/veska/#$work/#; s#su news news#su $(id -un) $(id -gn)#" \
    "$ex/veska.logrotate" >"$work/logrotate.conf"
  echo "a log line" >"$work/VESKAMSG.LOG"
  logrotate --force --state "$work/logrotate.state" "$work/logrotate.conf" ||
    fail "logrotate cannot rotate with veska.logrotate"
  [ ! -e "$work/VESKAMSG.LOG" ] && [ -f "$work/VESKAMSG.LOG.1" ] ||
    fail "logrotate did not rename the log"
else
  missing="$missing logrotate"
fi

[ -z "$missing" ] || echo "examples: not installed, so left out:$missing"
echo "examples: the pipeline scripts, the cron.d line and the units checked"
