#!/usr/bin/env bash
# Installs the Debian packages of the sets asked for; with no set named, of
# all of them. Does nothing when they are all present; needs root (or sudo)
# otherwise.
#
#   scripts/install-deps.sh [SET...]
#     build   building and running the library, the engine and dqadmin
#             (what examples/run-demo.sh asks for)
#     test    what the tests add: GoogleTest, a PostgreSQL server, clang
#             for the fuzz targets, the tools the test scripts call
#             (promtool, from prometheus, checks dqadmin's metrics)
#     check   what the package checks and the benchmarks add: dpkg-dev and
#             lintian, the man page tools, Google Benchmark and gnuplot
#     all     the three (what scripts/run-tests.sh asks for)
set -euo pipefail

build=(build-essential cmake regina-rexx libregina3 libsqlite3-dev libpq-dev pkg-config)
test=(clang libclang-rt-14-dev libgtest-dev googletest sqlite3 postgresql-15 postgresql-client-15
      postgresql-15-auto-failover pg-auto-failover-cli pgbouncer util-linux procps python3
      prometheus)
check=(dpkg-dev lintian file binutils man-db groff-base libbenchmark-dev gnuplot-nox)

packages=()
for set in "${@:-all}"; do
  case $set in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    check) packages+=("${check[@]}") ;;
    all) packages+=("${build[@]}" "${test[@]}" "${check[@]}") ;;
    *) echo "install-deps.sh: no set '$set'; the sets are build, test, check and all" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
# As root directly (a fresh machine's root shell may have no sudo), else
# through sudo, which would drop the variable unless given it on its line.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps.sh: installing needs root, and there is no sudo" >&2; exit 1; }
  as_root=(sudo "${as_root[@]}")
fi
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
