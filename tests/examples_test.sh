#!/usr/bin/env bash
# The unattended pipeline of examples/unattended, everywhere:
# - veska-feed over a scratch spool with a stand-in rnews that records what
#   it is fed and refuses on demand: outputs handed over in order and
#   removed, a refused output kept and reported and never replaced, a failed
#   veska reported, a held lock respected;
# - veska-enqueue: whole batches under names of their own;
# - the crontab line; the tmpfiles.d lines (systemd-tmpfiles); the units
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
# The stand-in appends each batch to fed/N and ends with 1 (after reading it
# all) when the batch holds the text of the file "refuse".
cat >"$work/rnews" <<'EOF'
#!/bin/sh
n=$(ls "$RECORD/fed" | wc -l)
cat >"$RECORD/fed/$n"
[ -f "$RECORD/refuse" ] && grep -qF -f "$RECORD/refuse" "$RECORD/fed/$n" && exit 1
exit 0
EOF
chmod +x "$work/rnews"
spool=$work/spool
export RECORD=$work/record VESKA=$bin VESKA_SPOOL=$spool \
  VESKA_WANTED=$work/wanted.txt RNEWS=$work/rnews
cp "$src/examples/wanted.txt" "$work/wanted.txt"

# A fresh spool holding the sample batches, and nothing fed yet.
fresh() {
  rm -rf "$spool" "$RECORD"
  mkdir -p "$spool/in" "$spool/out" "$RECORD/fed"
  cp "$src"/examples/in/*.BAG "$spool/in/"
}
# Runs veska-feed as the unit and cron do, with sh; sets status and err.
feed() {
  status=0
  err=$(sh "$ex/veska-feed" 2>&1 >/dev/null) || status=$?
}
fed_count() { ls "$RECORD/fed" | wc -l; }
listing() { ls -A "$spool/$1" | tr '\n' ' '; }

# What veska itself makes of the samples: the outputs rnews must be fed.
mkdir -p "$work/direct/out"
(cd "$work/direct" && cp -R "$src/examples/in" in &&
  "$bin" in out "$work/wanted.txt" /Q >/dev/null)
[ $? -eq 1 ] || fail "veska does not filter the sample batches"
expected=$(ls "$work/direct/out")
[ "$(echo "$expected" | wc -l)" -ge 3 ] || fail "the samples give fewer than 3 outputs: $expected"

# Every output handed over once, in byte order of the names, then removed.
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
[ "$(fed_count)" -eq "$(echo "$expected" | wc -l)" ] || fail "not every output was offered"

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

# veska fails (no wanted list): reported with its status, nothing touched.
fresh
VESKA_WANTED=$work/missing.txt feed
[ $status -eq 1 ] || fail "veska-feed ended with $status when veska failed"
case $err in
  *"veska ended with status 255"*) ;;
  *) fail "the failed veska run was not reported: $err" ;;
esac
[ "$(fed_count)" -eq 0 ] && [ "$(ls "$spool/in" | wc -l)" -eq 4 ] ||
  fail "a failed veska run changed the spool or fed rnews"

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

# ---- The crontab line ---------------------------------------------------------------
line=$(grep -v '^#' "$ex/crontab" | grep -v '^[[:space:]]*$')
[ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ] || fail "the crontab holds more than one job"
# Five time fields, then the command.
cmd=$(printf '%s\n' "$line" | cut -d' ' -f6-)
bash -n -c "$cmd" || fail "the crontab command is not sound shell: $cmd"
case "$cmd" in
  "timeout "*" /usr/local/sbin/veska-feed") ;;
  *) fail "the crontab command does not run veska-feed under a timeout: $cmd" ;;
esac
grep -q '^ExecStart=/usr/local/sbin/veska-feed$' "$ex/veska.service" ||
  fail "the unit does not run the same script as the crontab"
grep -q '"$VESKA" .* /K /Q ' "$ex/veska-feed" || fail "veska-feed does not run veska with /K /Q"

# ---- The tools' own checks -----------------------------------------------------------
missing=
if command -v systemd-tmpfiles >/dev/null 2>&1; then
  mkdir -p "$work/root/etc"
  cp /etc/passwd /etc/group "$work/root/etc/"
  if grep -q '^news:' /etc/passwd; then
    systemd-tmpfiles --create --root="$work/root" "$ex/veska.tmpfiles" ||
      fail "systemd-tmpfiles cannot make the spool"
    modes=$(cd "$work/root" && stat -c '%n %a %U' var/spool/veska var/spool/veska/in var/spool/veska/out)
    [ "$modes" = "var/spool/veska 750 news
var/spool/veska/in 2770 news
var/spool/veska/out 750 news" ] || fail "the spool is made as: $modes"
  fi
else
  missing="$missing systemd-tmpfiles"
fi

if command -v systemd-analyze >/dev/null 2>&1; then
  # The units name the installed script; verify checks that it exists.
  sed "s#/usr/local/sbin/veska-feed#$ex/veska-feed#" "$ex/veska.service" >"$work/veska.service"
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
echo "examples: the pipeline scripts, the crontab line and the units checked"
