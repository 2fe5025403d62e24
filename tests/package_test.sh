#!/usr/bin/env bash
# Builds the Debian package from a build directory, has lintian check it
# where lintian is installed (no error, no warning but the initial
# upload's), unpacks it into a scratch root with dpkg -x, checks its
# control fields, manual pages, copyright file and changelog, and runs the
# unpacked program on the sample batches of examples/: it must end with
# status 1 and do exactly what the program of the build directory does
# (same console text, log lines, output files and input files).
# Then, as root, it installs the package on this machine with apt and runs
# the pipeline as a news administrator would, through to purging it.
#
# usage: package_test.sh CPACK BUILD_DIR SOURCE_DIR BUILT_VESKA VERSION
set -euo pipefail

cpack=$1 build=$2 src=$3 built=$4 version=$5

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "SKIP: dpkg-deb is not installed"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# ---- The package ------------------------------------------------------------
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/pkg" \
  >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack could not build the package"
fi
shopt -s nullglob
debs=("$scratch"/pkg/*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
deb=${debs[0]}

if command -v lintian >/dev/null 2>&1; then
  # A first upload closes no bug report: the one warning allowed.
  status=0
  lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "$deb" \
    >"$scratch/lintian.log" 2>&1 || status=$?
  grep -v 'root privileges' "$scratch/lintian.log" >&2 || true
  [ $status -eq 0 ] || fail "lintian finds errors or warnings in the package"
else
  echo "lintian is not installed: the package was not checked by it"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = veska ] || fail "Package is '$(field Package)'"
# The program's version and a Debian revision.
case "$(field Version)" in
  "$version"-[0-9]*) ;;
  *) fail "Version is '$(field Version)', not $version-<revision>" ;;
esac
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)'"
for lib in libc6 libarchive13 zlib1g; do
  case "$(field Depends)" in
    *"$lib"*) ;;
    *) fail "Depends does not name $lib: '$(field Depends)'" ;;
  esac
done
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
case "$(field Recommends)" in
  *inn2*) ;;
  *) fail "Recommends does not name inn2: '$(field Recommends)'" ;;
esac

# ---- Installed into a scratch root -------------------------------------------
root=$scratch/root
dpkg -x "$deb" "$root"
veska=$root/usr/bin/veska
[ -x "$veska" ] || fail "usr/bin/veska missing or not executable"

# The manual pages must render without a single warning. mandoc's style
# notes only say whether this machine's manual database knows the pages of
# SEE ALSO; warnings and errors are the page's own.
# Each is checked under its own name: mandoc takes the section from the
# file's name, and would take it from the scratch directory's random name
# where the file had none.
for page in man1/veska.1 man8/veska-feed.8 man8/veska-enqueue.8; do
  p=$root/usr/share/man/$page
  copy=$scratch/${page#*/}
  if [ -f "$p.gz" ]; then
    gzip -dc "$p.gz" >"$copy"
  elif [ -f "$p" ]; then
    cp "$p" "$copy"
  else
    fail "manual page usr/share/man/$page[.gz] missing"
  fi
  # veska-enqueue's page is veska-feed's, by a .so request.
  if grep -q '^\.so ' "$copy"; then
    [ "$(cat "$copy")" = ".so man8/veska-feed.8" ] || fail "$page: $(cat "$copy")"
    continue
  fi
  if command -v groff >/dev/null 2>&1; then
    warnings=$(groff -ww -z -mdoc "$copy" 2>&1) || fail "groff failed on $page: $warnings"
    [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  fi
  if command -v mandoc >/dev/null 2>&1; then
    warnings=$(mandoc -T lint -W warning "$copy" 2>&1) || fail "mandoc -T lint $page: $warnings"
    [ -z "$warnings" ] || fail "mandoc warns about $page: $warnings"
  fi
done

doc=$root/usr/share/doc/veska
[ -s "$doc/copyright" ] || fail "usr/share/doc/veska/copyright missing"
[ -f "$doc/changelog.Debian.gz" ] || fail "usr/share/doc/veska/changelog.Debian.gz missing"
top=$(gzip -dc "$doc/changelog.Debian.gz" | head -n 1)
case "$top" in
  "veska ($(field Version)) "*) ;;
  *) fail "the changelog's last entry is not for $(field Version): $top" ;;
esac
# The sample lists, as they are in the source tree.
for f in wanted.txt VSK-INCL.TXT; do
  cmp -s "$src/examples/$f" "$doc/examples/$f" || fail "examples/$f is not shipped as it is"
done

# ---- The sample batches, run by the installed and by the built program --------
# Each run gets its own copy of examples/ and the same relative arguments;
# the directory's name and the log's time stamps are masked before comparing.
run() {
  local prog=$1 dir=$2 status
  mkdir -p "$dir/out"
  cp -R "$src/examples/in" "$dir/in"
  cp "$src/examples/wanted.txt" "$src/examples/VSK-INCL.TXT" "$dir/"
  status=0
  (cd "$dir" && "$prog" in out wanted.txt /Q </dev/null >console.txt 2>stderr.txt) || status=$?
  [ "$status" -eq 1 ] || fail "$prog exited with status $status, not 1"
  [ ! -s "$dir/stderr.txt" ] || fail "$prog wrote to standard error: $(cat "$dir/stderr.txt")"
  sed "s|$dir|DIR|g" "$dir/console.txt" >"$dir/console.masked"
  sed -e "s|$dir|DIR|g" -e 's/^\[[^]]*\]/[TIME]/' "$dir/VESKAMSG.LOG" >"$dir/log.masked"
}
run "$veska" "$scratch/installed"
run "$built" "$scratch/built"

ls "$scratch/installed/out" | grep -q . || fail "the sample batches gave no output file"
grep -q 'Program terminated normally' "$scratch/installed/log.masked" ||
  fail "the log has no normal end"
for f in console.masked log.masked; do
  diff -u "$scratch/built/$f" "$scratch/installed/$f" >&2 ||
    fail "installed and built programs differ in $f"
done
for d in out in; do
  diff -r "$scratch/built/$d" "$scratch/installed/$d" >&2 ||
    fail "installed and built programs differ in $d/"
done
diff -r "$src/examples/in" "$scratch/installed/in" >&2 || fail "the input files were changed"


# ---- Installed on this machine, as an administrator would ----------------------
# apt installs the package; every file it installed is checked with its
# owner and mode; the service's command runs once as the news user against
# a stand-in rnews; the same package is installed again over an edited
# wanted list; then it is removed and purged, once with a batch left in the
# spool and once with none.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP (part): not root, so the package was not installed on this machine"
  echo "package $(basename "$deb"): installed program OK"
  exit 0
fi
if dpkg-query -W -f='${Status}' veska 2>/dev/null | grep -q 'installed'; then
  echo "SKIP (part): a veska package is installed here already; it is left as it is"
  echo "package $(basename "$deb"): installed program OK"
  exit 0
fi
id news >/dev/null 2>&1 || fail "there is no news user"

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@" \
    >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt-get $* failed"; }
}
installed=
cleanup_install() {
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -y -qq purge veska >/dev/null 2>&1
    rm -rf /var/spool/veska
  fi
  rm -rf "$scratch"
}
trap cleanup_install EXIT

# Every file and directory of the package, with owner, group and mode.
expected_files="/etc/cron.d/veska root root 644
/etc/logrotate.d/veska root root 644
/etc/veska/wanted.txt root root 644
/lib/systemd/system/veska.service root root 644
/lib/systemd/system/veska.timer root root 644
/usr/bin/veska root root 755
/usr/lib/tmpfiles.d/veska.conf root root 644
/usr/sbin/veska-enqueue root root 755
/usr/sbin/veska-feed root root 755
/usr/share/doc/veska/changelog.Debian.gz root root 644
/usr/share/doc/veska/copyright root root 644
/usr/share/doc/veska/examples/VSK-INCL.TXT root root 644
/usr/share/doc/veska/examples/wanted.txt root root 644
/usr/share/man/man1/veska.1.gz root root 644
/usr/share/man/man8/veska-enqueue.8.gz root root 644
/usr/share/man/man8/veska-feed.8.gz root root 644"
spool_dirs="/var/spool/veska news news 750
/var/spool/veska/bad news news 750
/var/spool/veska/in news news 2770
/var/spool/veska/out news news 750"
conffiles="/etc/cron.d/veska
/etc/logrotate.d/veska
/etc/veska/wanted.txt"
wants=/etc/systemd/system/timers.target.wants/veska.timer

installed=yes
apt_get install --no-install-recommends "$deb"
files=$(dpkg -L veska | while read -r p; do [ -f "$p" ] && echo "$p"; done | sort |
  while read -r p; do stat -c '%n %U %G %a' "$p"; done)
[ "$files" = "$expected_files" ] || fail "the package installed, as owner and mode:
$files"
dirs=$(stat -c '%n %U %G %a' /var/spool/veska /var/spool/veska/bad /var/spool/veska/in \
  /var/spool/veska/out 2>&1) || fail "the spool was not made at installation: $dirs"
[ "$dirs" = "$spool_dirs" ] || fail "the spool is made as: $dirs"
[ "$(dpkg-query -W -f='${Conffiles}' veska | awk 'NF { print $1 }')" = "$conffiles" ] ||
  fail "the conffiles are: $(dpkg-query -W -f='${Conffiles}' veska)"
[ ! -s /etc/veska/wanted.txt ] || fail "the wanted list is not shipped empty"
[ ! -e "$wants" ] || fail "the timer was enabled at installation"
# Each shipped file of the pipeline is the source's.
for pair in veska-feed:/usr/sbin/veska-feed veska-enqueue:/usr/sbin/veska-enqueue \
  veska.service:/lib/systemd/system/veska.service veska.timer:/lib/systemd/system/veska.timer \
  veska.tmpfiles:/usr/lib/tmpfiles.d/veska.conf veska.logrotate:/etc/logrotate.d/veska \
  veska.cron:/etc/cron.d/veska; do
  cmp -s "$src/examples/unattended/${pair%%:*}" "${pair#*:}" || fail "${pair#*:} is not the source's"
done
grep -q '^ExecStart=/usr/sbin/veska-feed$' /lib/systemd/system/veska.service ||
  fail "the unit does not run /usr/sbin/veska-feed"
if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(systemd-analyze verify --man=no /lib/systemd/system/veska.service \
    /lib/systemd/system/veska.timer 2>&1) && [ -z "$out" ] ||
    fail "systemd-analyze verify on the installed units: $out"
fi

# The service's command, once, as the unit's user. A stand-in rnews and
# logger record what they are given, in a directory of their own that the
# news user can reach wherever the checkout lies.
user=$(sed -n 's/^User=//p' /lib/systemd/system/veska.service)
command=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/veska.service)
[ "$user" = news ] || fail "the unit runs as '$user'"
stand=$scratch/stand
mkdir -p "$stand/fed"
printf '%s\n' '#!/bin/sh' 'n=$(ls "$RECORD/fed" | wc -l)' 'cat >"$RECORD/fed/$n"' >"$stand/rnews"
printf '%s\n' '#!/bin/sh' 'echo "$*" >>"$RECORD/syslog"' >"$stand/logger"
chmod 755 "$scratch" "$stand" "$stand/rnews" "$stand/logger"
chown news:news "$stand/fed"
touch "$stand/syslog" && chown news:news "$stand/syslog"
cp "$src/examples/wanted.txt" /etc/veska/wanted.txt
for f in "$src"/examples/in/*.BAG; do
  runuser -u news -- /usr/sbin/veska-enqueue <"$f" || fail "veska-enqueue failed on $f"
done
status=0
err=$(cd /var/spool/veska && runuser -u "$user" -- env RECORD="$stand" RNEWS="$stand/rnews" \
  VESKA_LOGGER="$stand/logger" $command 2>&1 >/dev/null) || status=$?
[ $status -eq 0 ] || fail "the service's command ended with $status: $err"
[ -z "$err" ] || fail "the service's command reported: $err"
[ "$(ls "$stand/fed" | wc -l)" -eq "$(ls "$scratch/built/out" | wc -l)" ] ||
  fail "rnews was fed $(ls "$stand/fed" | wc -l) batches, not $(ls "$scratch/built/out" | wc -l)"
for out in "$scratch"/built/out/*; do
  found=
  for f in "$stand"/fed/*; do cmp -s "$out" "$f" && found=yes; done
  [ -n "$found" ] || fail "rnews was not fed $(basename "$out")"
done
[ -z "$(ls -A /var/spool/veska/in)$(ls -A /var/spool/veska/out)" ] || fail "the spool is not empty after the pass"
case $(cat "$stand/syslog") in
  "-t veska-feed -p news.info -- pass done: 4 batches filtered, "*) ;;
  *) fail "the pass's summary was: $(cat "$stand/syslog")" ;;
esac
owners=$(find /var/spool/veska ! -user news -printf '%p ')
[ -z "$owners" ] || fail "not the news user's after the pass: $owners"
# veska-feed run by root leaves nothing of root's either.
runuser -u news -- /usr/sbin/veska-enqueue <"$src/examples/in/NEWS1.BAG"
RECORD="$stand" RNEWS="$stand/rnews" VESKA_LOGGER="$stand/logger" /usr/sbin/veska-feed ||
  fail "veska-feed run by root failed"
owners=$(find /var/spool/veska ! -user news -printf '%p ')
[ -z "$owners" ] || fail "not the news user's after a pass by root: $owners"

# The installed pipeline into a real news server.
if [ -x /usr/lib/news/bin/innd ]; then
  python3 "$src/tests/newsserver_test.py" /usr/bin/veska "$src" --installed >"$scratch/inn.log" 2>&1 ||
    fail "the installed pipeline into INN: $(cat "$scratch/inn.log")"
else
  echo "SKIP (part): inn2 is not installed, so the installed pipeline did not feed INN"
fi

# The administrator's list is kept when the same package is installed again.
echo alt.test.veska >>/etc/veska/wanted.txt
cp /etc/veska/wanted.txt "$scratch/edited"
apt_get install --reinstall --no-install-recommends "$deb"
cmp -s "$scratch/edited" /etc/veska/wanted.txt || fail "installing again changed the edited list"

# Removing disables the timer, leaves the conffiles and the spool; purging
# with a batch in the spool keeps the spool whole and says so.
if command -v systemctl >/dev/null 2>&1; then
  systemctl enable veska.timer >/dev/null 2>&1
  [ -e "$wants" ] || fail "systemctl could not enable the timer"
fi
apt_get remove veska
[ ! -e "$wants" ] || fail "removing the package left the timer enabled"
for f in /usr/bin/veska /usr/sbin/veska-feed /lib/systemd/system/veska.timer; do
  [ ! -e "$f" ] || fail "removing the package left $f"
done
for f in $conffiles; do [ -f "$f" ] || fail "removing the package took the conffile $f"; done
runuser -u news -- sh -c 'cat >/var/spool/veska/in/KEPT.BAG' <"$src/examples/in/NEWS2.BAG" ||
  fail "cannot leave a batch in the spool"
apt_get purge veska
grep -q '/var/spool/veska is kept: batches are still in in/' "$scratch/apt.log" ||
  fail "purging beside a batch did not say the spool is kept: $(cat "$scratch/apt.log")"
cmp -s "$src/examples/in/NEWS2.BAG" /var/spool/veska/in/KEPT.BAG || fail "purging lost the batch"
for f in $conffiles /etc/veska; do [ ! -e "$f" ] || fail "purging left $f"; done
rm -rf /var/spool/veska

# Installed and purged with an empty spool: nothing is left but what the
# package never made.
apt_get install --no-install-recommends "$deb"
[ -d /var/spool/veska/in ] || fail "installing again did not make the spool"
apt_get purge veska
installed=
left=
for f in $(echo "$expected_files" | cut -d' ' -f1) /etc/veska /var/spool/veska \
  /usr/share/doc/veska /var/lib/systemd/deb-systemd-helper-enabled/veska.timer.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/veska.timer; do
  [ ! -e "$f" ] || left="$left $f"
done
[ -z "$left" ] || fail "purging left:$left"
! dpkg-query -W veska >/dev/null 2>&1 || fail "dpkg still knows the purged package"

echo "package $(basename "$deb"): installed, run, installed again, removed and purged OK"
