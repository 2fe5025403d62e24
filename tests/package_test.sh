#!/usr/bin/env bash
# Builds the Debian package from a build directory, has lintian check it
# where lintian is installed (no error allowed), unpacks it into a scratch
# root with dpkg -x, checks its control fields, manual page, copyright
# file, changelog and examples, and runs the installed program on the
# sample batches of examples/: it must end with status 1 and do exactly
# what the program of the build directory does (same console text, log
# lines, output files and input files).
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
  # Warnings are shown; an error fails the test.
  lintian --fail-on error "$deb" 2>&1 | grep -v 'root privileges' >&2
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian finds errors in the package"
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

# ---- Installed into a scratch root -------------------------------------------
root=$scratch/root
dpkg -x "$deb" "$root"
veska=$root/usr/bin/veska
[ -x "$veska" ] || fail "usr/bin/veska missing or not executable"

page=
for p in "$root/usr/share/man/man1/veska.1.gz" "$root/usr/share/man/man1/veska.1"; do
  [ -f "$p" ] && page=$p
done
[ -n "$page" ] || fail "manual page usr/share/man/man1/veska.1[.gz] missing"
case "$page" in
  *.gz) gzip -dc "$page" >"$scratch/veska.1" ;;
  *) cp "$page" "$scratch/veska.1" ;;
esac
# The page must render without a single warning.
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -ww -z -mdoc "$scratch/veska.1" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
fi
# mandoc's style notes only say whether this machine's manual database
# knows the pages of SEE ALSO; warnings and errors are the page's own.
if command -v mandoc >/dev/null 2>&1; then
  warnings=$(mandoc -T lint -W warning "$scratch/veska.1" 2>&1) || fail "mandoc -T lint: $warnings"
  [ -z "$warnings" ] || fail "mandoc warns about the manual page: $warnings"
fi

doc=$root/usr/share/doc/veska
[ -s "$doc/copyright" ] || fail "usr/share/doc/veska/copyright missing"
[ -f "$doc/changelog.Debian.gz" ] || fail "usr/share/doc/veska/changelog.Debian.gz missing"
top=$(gzip -dc "$doc/changelog.Debian.gz" | head -n 1)
case "$top" in
  "veska ($(field Version)) "*) ;;
  *) fail "the changelog's last entry is not for $(field Version): $top" ;;
esac
# The examples, as they are in the source tree; the scripts can be run.
for f in wanted.txt VSK-INCL.TXT unattended/veska-feed unattended/veska-enqueue \
  unattended/veska.service unattended/veska.timer unattended/crontab \
  unattended/veska.tmpfiles unattended/veska.logrotate; do
  cmp -s "$src/examples/$f" "$doc/examples/$f" || fail "examples/$f is not shipped as it is"
done
for f in veska-feed veska-enqueue; do
  [ -x "$doc/examples/unattended/$f" ] || fail "examples/unattended/$f is not executable"
done
[ "$(ls "$src/examples/unattended" | wc -l)" -eq "$(ls "$doc/examples/unattended" | wc -l)" ] ||
  fail "not every file of examples/unattended is shipped"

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

echo "package $(basename "$deb"): installed program OK"
