#!/bin/sh
# cmake --install into a private prefix puts the libraries, dqadmin, the
# examples and the documentation where they belong, leaves the loader cache
# alone, and what it installed works without the build tree: dqadmin by
# itself, and a procedure through the interpreter with only the installed
# library directory. A staging install (DESTDIR) lands wholly in the stage.
# Usage: install.sh CMAKE BUILD_DIR LIBDIR SOURCE_DIR (under run-isolated.sh)
set -u
cmake=$1 build=$2 libdir=$3 source=$4
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
dir=$DQAPI_HOME
prefix=$dir/prefix
doc=share/doc/vovuzazu

# The sanitizer runtimes preloaded for the interpreter are not for cmake.
env -u LD_PRELOAD "$cmake" --install "$build" --prefix "$prefix" >"$dir/install.out" 2>&1 ||
  { fail "cmake --install exit $?"; cat "$dir/install.out"; }
grep -q 'ldconfig: skipped' "$dir/install.out" || fail "ldconfig was not skipped for a private prefix"

for f in "$libdir/libDQAPI.so" "$libdir/libVOVUZAZU.so" bin/dqadmin \
         $doc/examples/demo.rexx $doc/examples/producer.rexx $doc/examples/consumer.rexx; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ ! -e "$source/README.md" ] || [ -e "$prefix/$doc/README.md" ] || fail "README.md not installed"
[ -x "$prefix/bin/dqadmin" ] || fail "bin/dqadmin not executable"

# The installed tool finds the installed engine by itself.
env -u LD_LIBRARY_PATH "$prefix/bin/dqadmin" codes >"$dir/codes.out" 2>&1 ||
  { fail "installed dqadmin codes exit $?"; cat "$dir/codes.out"; }
used=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/dqadmin" | sed -n 's/.*libDQAPI[^ ]* => \([^ ]*\) .*/\1/p')
[ "$(readlink -f "$used")" = "$(readlink -f "$prefix/$libdir/libDQAPI.so")" ] ||
  fail "installed dqadmin loads libDQAPI from '$used', not from the prefix"

# A procedure loads the installed package, and through it the installed engine.
LD_LIBRARY_PATH=$prefix/$libdir "$REGINA" "$prefix/$doc/examples/demo.rexx" >"$dir/demo.out" 2>&1 ||
  { fail "installed demo.rexx exit $?"; cat "$dir/demo.out"; }
grep -Eq '^create DEMO_PLAIN .*-> 0$' "$dir/demo.out" || { fail "installed demo did not create"; cat "$dir/demo.out"; }
grep -q 'data="first entry"' "$dir/demo.out" || fail "installed demo did not receive"

# Staging: everything under DESTDIR, and no ldconfig.
DESTDIR=$dir/stage env -u LD_PRELOAD "$cmake" --install "$build" --prefix /usr/local >"$dir/stage.out" 2>&1 ||
  { fail "staging install exit $?"; cat "$dir/stage.out"; }
grep -q 'ldconfig: skipped, staging' "$dir/stage.out" || fail "ldconfig was not skipped for a staging install"
[ -e "$dir/stage/usr/local/$libdir/libVOVUZAZU.so" ] || fail "staging install missed libVOVUZAZU.so"
[ -e "$dir/stage/usr/local/bin/dqadmin" ] || fail "staging install missed dqadmin"
exit $failures
