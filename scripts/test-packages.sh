#!/usr/bin/env bash
# Builds the Debian packages from the default build, checks their contents and
# lintian's verdict, installs them, runs a REXX procedure and dqadmin from them
# with an environment that sets nothing but a private DQAPI_HOME, builds a C
# program with pkg-config against them, and purges them again. The purge sits
# in a trap, so a failing check never leaves them installed, and it is checked
# that nothing of them stays behind. Runs as root (dpkg), holding a lock so
# that two test runs on one machine take turns; the packages stay installed
# only for the few seconds the checks take.
#
# scripts/test-packages.sh [BUILD_DIR]     (default build/default, configured and built)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
packages=(vovuzazu vovuzazu-dev)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ "$(id -u)" -eq 0 ] || { echo "FAIL: installing packages needs root"; exit 1; }
cmake --build "$build" --target package -j8 >"$build/package.log" 2>&1 ||
  { cat "$build/package.log"; echo "FAIL: cmake --build --target package"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime=$build/vovuzazu_${version}-1_$arch.deb
dev=$build/vovuzazu-dev_${version}-1_$arch.deb
for deb in "$runtime" "$dev"; do [ -f "$deb" ] || { echo "FAIL: $deb was not made"; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/vumo-packages.XXXXXX")
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT

# has DEB PATH...: each path is in the package (paths as dpkg-deb -c shows them).
has() {
  local deb=$1; shift
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
  for path in "$@"; do
    grep -qxF "./$path" "$work/contents" || fail "$(basename "$deb") lacks /$path"
  done
}
lib=usr/lib/$multiarch
has "$runtime" usr/bin/dqadmin "$lib/libDQAPI.so.$version" "$lib/libDQAPI.so.${version%%.*}" \
  "$lib/libVOVUZAZU.so" usr/share/man/man1/dqadmin.1.gz usr/share/bash-completion/completions/dqadmin \
  usr/share/doc/vovuzazu/copyright usr/share/doc/vovuzazu/changelog.Debian.gz \
  usr/share/doc/vovuzazu/reference.md usr/share/doc/vovuzazu/examples/load.rexx
has "$dev" usr/include/dqapi/dqapi.h usr/include/dqapi/dqapi_codes.h usr/include/dqapi/admin.h \
  "$lib/libDQAPI.so" "$lib/pkgconfig/dqapi.pc" "$lib/cmake/DQAPI/DQAPIConfig.cmake" \
  usr/share/doc/vovuzazu-dev/copyright
dpkg-deb -c "$dev" | grep -q "libDQAPI.so.$version" && fail "the development package holds the library itself"
dpkg-deb -c "$runtime" | grep -qE "/libDQAPI.so$" && fail "the runtime package holds the unversioned link"
depends=$(dpkg-deb -f "$runtime" Depends)
for d in regina-rexx libsqlite3-0 libpq5 libc6 libstdc++6; do
  grep -qw -- "$d" <<<"$depends" || fail "the runtime package does not depend on $d: $depends"
done
dpkg-deb -f "$runtime" Maintainer | grep -q '@' || fail "the runtime package names no maintainer"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers 2>/dev/null | grep -q 'ldconfig' ||
  fail "the runtime package activates no ldconfig trigger"
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./shlibs 2>/dev/null | grep -q "^libDQAPI ${version%%.*} vovuzazu " ||
  fail "the runtime package has no shlibs line for libDQAPI"
dpkg-deb --fsys-tarfile "$runtime" | tar -xO ./usr/share/doc/vovuzazu/copyright | grep -q '^License: Expat' ||
  fail "the copyright file names no license"
if command -v lintian >/dev/null; then
  # lintian leaves a temporary file of its own behind: it goes with $work.
  mkdir "$work/lintian-tmp"
  TMPDIR=$work/lintian-tmp lintian "$runtime" "$dev" >"$work/lintian" 2>&1
  if grep -q '^E: ' "$work/lintian"; then cat "$work/lintian"; fail "lintian reports errors"; fi
else
  fail "lintian is missing (scripts/install-deps.sh installs it)"
fi

# dpkg waits for nobody: another dpkg at work makes it fail at once, so try a while.
dpkg_() {
  local try
  for try in $(seq 1 60); do
    dpkg "$@" >>"$work/dpkg.log" 2>&1 && return 0
    grep -q 'lock' "$work/dpkg.log" || return 1
    : >"$work/dpkg.log"
    sleep 2
  done
  return 1
}

cleanup() {
  if dpkg -s vovuzazu >/dev/null 2>&1 || dpkg -s vovuzazu-dev >/dev/null 2>&1; then
    dpkg_ -P "${packages[@]}" || { cat "$work/dpkg.log"; echo "FAIL: dpkg -P"; }
  fi
  rm -rf "$work"
}

exec 9>/tmp/vovuzazu-packages.lock
flock 9
if dpkg -s vovuzazu >/dev/null 2>&1; then
  echo "FAIL: vovuzazu is installed already; this test installs and purges it, so it leaves it alone"
  exit 1
fi
trap cleanup EXIT

if ! dpkg_ -i "$runtime" "$dev"; then
  cat "$work/dpkg.log"
  echo "FAIL: dpkg -i"
  exit 1
fi
dpkg -L "${packages[@]}" | sort -u >"$work/installed"

# Nothing but a private home: the interpreter finds the package by itself.
mkdir -m 0700 "$work/home"
cat >"$work/check.rexx" <<'REXX'
rc = RxFuncAdd('VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs')
if rc \= 0 then do
  say 'RxFuncAdd gave' rc':' RxFuncErrMsg()
  exit 1
end
call VUMOLoadFuncs
if VUMOCreate('PKGQ', '', 100, 0, 0, 0, 0, 'from the package') \= 0 then exit 2
if VUMOSend('PKGQ', '', 'installed') \= 0 then exit 3
if VUMOReceive('PKGQ', '', 0, 'data', 100) \= 0 then exit 4
if data \= 'installed' then exit 5
if VUMODelete('PKGQ', '') \= 0 then exit 6
say 'package loaded and used'
exit 0
REXX
out=$(env -i DQAPI_HOME="$work/home" /usr/bin/regina "$work/check.rexx" 2>&1)
[ "$out" = "package loaded and used" ] || fail "the procedure on the installed package said: $out"
[ -e "$work/home/local.db" ] || fail "the procedure made no store in the private DQAPI_HOME"
out=$(env -i DQAPI_HOME="$work/home" /usr/bin/dqadmin --version 2>&1)
grep -q "^dqadmin $version" <<<"$out" || fail "installed dqadmin --version said: $out"
readelf -d /usr/bin/dqadmin | grep -qE 'RPATH|RUNPATH' && fail "the installed dqadmin carries a library search path"
man -w dqadmin >/dev/null 2>&1 || fail "man does not find the page of dqadmin"

# A C program built against the installed development package.
flags=$(pkg-config --cflags --libs dqapi 2>&1) || fail "pkg-config --cflags --libs dqapi: $flags"
cat >"$work/consumer.c" <<'C'
#include <dqapi.h>
#include <stdio.h>
int main(void) {
    DqVersionInfo v;
    if (DqGetVersion(&v) != DQ_OK) return 1;
    printf("%s\n", v.version);
    return 0;
}
C
if cc "$work/consumer.c" -o "$work/consumer" $flags 2>"$work/cc.log"; then
  out=$(env -i "$work/consumer")
  [ "$out" = "$version" ] || fail "the C program against the package printed '$out', want $version"
else
  cat "$work/cc.log"; fail "a C program does not build against the package"
fi

# Purge, and nothing of the packages is left.
if dpkg_ -P "${packages[@]}"; then
  while IFS= read -r path; do
    [ -d "$path" ] && continue
    [ -e "$path" ] || [ -L "$path" ] && fail "$path is left after dpkg -P"
  done <"$work/installed"
  ldconfig -p | grep -qE 'lib(DQAPI|VOVUZAZU)' && fail "the loader cache still names the libraries"
else
  cat "$work/dpkg.log"; fail "dpkg -P"
fi

[ $failures -eq 0 ] && echo "packages built, checked, installed, used and purged"
exit $((failures > 0))
