#!/usr/bin/env bash
# The unattended-run examples: the systemd service and timer pass
# `systemd-analyze verify` with no complaint (skipped where it is missing),
# and the crontab line is sound shell.
# usage: examples_test.sh VESKA_BINARY SOURCE_DIR
set -u
bin=$1
src=$2
fail() { echo "FAIL: $*"; exit 1; }

line=$(grep -v '^#' "$src/examples/unattended/crontab" | grep -v '^[[:space:]]*$')
[ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ] || fail "the crontab holds more than one job"
# Five time fields, then the command.
cmd=$(printf '%s\n' "$line" | cut -d' ' -f6-)
bash -n -c "$cmd" || fail "the crontab command is not sound shell: $cmd"
case "$cmd" in
  *" /Q"*) ;;
  *) fail "the crontab command does not silence the end signal with /Q" ;;
esac

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: the unit files were not verified"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The units name the installed program; verify checks that it exists.
sed "s#/usr/bin/veska#$bin#" "$src/examples/unattended/veska.service" > "$work/veska.service"
cp "$src/examples/unattended/veska.timer" "$work/"
grep -q '^SuccessExitStatus=1$' "$work/veska.service" ||
  fail "the service does not take exit status 1 as success"
grep -q '^ExecStart=.* /Q' "$work/veska.service" || fail "the service does not run with /Q"
# verify exits 0 on settings it ignores, so any word from it is a failure.
out=$(systemd-analyze verify --man=no "$work/veska.service" "$work/veska.timer" 2>&1)
status=$?
[ $status -eq 0 ] || fail "systemd-analyze verify ended with $status: $out"
[ -z "$out" ] || fail "systemd-analyze verify complained: $out"
echo "examples: crontab line and systemd units verified"
