#!/bin/sh
# Programs outside the project find the engine installed into a private
# prefix: one built with `pkg-config --cflags --libs dqapi`, one with CMake's
# find_package(DQAPI) and the target DQAPI::dqapi; both run and use the
# return codes by their DQ_ names.
# Usage: consumers.sh CMAKE BUILD_DIR LIBDIR SOURCE_DIR (under run-isolated.sh)
set -u
cmake=$1 build=$2 libdir=$3 source=$4
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
dir=$DQAPI_HOME
prefix=$dir/prefix
consumer=$source/tests/e2e/consumer

"$cmake" --install "$build" --prefix "$prefix" >"$dir/install.out" 2>&1 ||
  { cat "$dir/install.out"; fail "cmake --install exit $?"; exit 1; }

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs dqapi) || fail "pkg-config --cflags --libs dqapi"
case $flags in *"-I$prefix/include/dqapi"*) ;; *) fail "pkg-config gives no include directory: $flags" ;; esac
[ "$(pkg-config --modversion dqapi)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "pkg-config --modversion dqapi is not the project's version"
# shellcheck disable=SC2086
cc -Wall -Wextra -Werror "$consumer/consumer.c" -o "$dir/by-pkg-config" $flags ||
  fail "the pkg-config consumer does not build"
LD_LIBRARY_PATH=$prefix/$libdir "$dir/by-pkg-config" || fail "the pkg-config consumer failed"

"$cmake" -S "$consumer" -B "$dir/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$dir/cmake.out" 2>&1 &&
  "$cmake" --build "$dir/by-cmake" >>"$dir/cmake.out" 2>&1 ||
  { cat "$dir/cmake.out"; fail "the find_package(DQAPI) consumer does not build"; }
LD_LIBRARY_PATH=$prefix/$libdir "$dir/by-cmake/consumer" || fail "the find_package(DQAPI) consumer failed"
exit $failures
