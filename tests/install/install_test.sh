#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds a small C program against the
# installed tree twice, once through pkg-config and once through find_package(qel); both must run
# and print the version banner. The README and the documentation's pages are installed in
# share/doc/qel. When the build tree holds the example programs, they must be installed in bin/,
# run from there without LD_LIBRARY_PATH, and name the installed pages. These are the README's
# steps.
#   install_test.sh <build dir> <C compiler> <sanitizers, comma-separated, may be empty>
set -euo pipefail
build_dir=$1
cc=$2
sanitize=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
banner='QEL SDK LINUX 09:23:54 Aug  9 2022 5.5.1'

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

# A library built with sanitizers needs their runtimes in the program that loads it.
san_flags=()
if [ -n "$sanitize" ]; then san_flags=("-fsanitize=$sanitize"); fi

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

for header in QELlib.h QELlib_structs.h qel_plugin.hpp; do
    [ -f "$prefix/include/$header" ] || fail "include/$header is not installed"
done
real=$(find "$prefix" -name 'libqel.so.5.5.1' -type f)
[ -n "$real" ] || fail "libqel.so.5.5.1 is not installed"
libdir=$(dirname "$real")
[ "$(readlink "$libdir/libqel.so.5")" = libqel.so.5.5.1 ] || fail "libqel.so.5 does not link to libqel.so.5.5.1"
[ "$(readlink "$libdir/libqel.so")" = libqel.so.5 ] || fail "libqel.so does not link to libqel.so.5"
soname=$(readelf -dW "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libqel.so.5 ] || fail "SONAME is '$soname', not libqel.so.5"

# pkg-config, searching the temporary prefix only.
pc_dir=$(dirname "$(find "$prefix" -name qel.pc)")
export PKG_CONFIG_LIBDIR=$pc_dir PKG_CONFIG_PATH=
[ "$(pkg-config --modversion qel)" = 5.5.1 ] || fail "pkg-config --modversion qel"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror "${san_flags[@]}" "$here/consumer/print_version.c" -o "$work/by_pkg_config" \
    $(pkg-config --cflags --libs qel) -Wl,-rpath,"$(pkg-config --variable=libdir qel)" ||
    fail "building with pkg-config"
[ "$("$work/by_pkg_config")" = "$banner" ] || fail "the pkg-config build does not print the banner"

# find_package, with no other place to look than the temporary prefix.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror ${san_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${san_flags[*]}" \
    >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "configuring with find_package(qel)"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "building with find_package(qel)"; }
[ "$("$work/consumer/print_version")" = "$banner" ] || fail "the find_package build does not print the banner"
# Read whole first: grep -q stops at the first match, and under pipefail a ldd still writing
# would then fail the pipeline by SIGPIPE.
linked=$(ldd "$work/consumer/print_version")
grep -q "$libdir/libqel.so.5" <<<"$linked" || fail "the find_package build did not link the installed library"

# The README and the pages the tools' lines name go with the library, the pages beside the README
# as in the source tree.
docs=$prefix/share/doc/qel
[ -f "$docs/README.md" ] || fail "share/doc/qel/README.md is not installed"
for page in qel-recv qel-send qel-find network troubleshooting configuration; do
    [ -f "$docs/docs/$page.md" ] || fail "share/doc/qel/docs/$page.md is not installed"
done

# The example programs, when they were built; each names the installed pages.
if [ -x "$build_dir/examples/qel-recv" ]; then
    for program in qel-send qel-recv qel-find; do
        [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
        env -u LD_LIBRARY_PATH "$prefix/bin/$program" --help >"$work/help.txt" 2>&1 ||
            { cat "$work/help.txt"; fail "the installed $program --help does not run"; }
        grep -q "^usage: $program" "$work/help.txt" || fail "the installed $program --help prints no usage"
        grep -qF "the pages are in $(cd "$docs/docs" && pwd -P)." "$work/help.txt" ||
            { cat "$work/help.txt"; fail "the installed $program --help does not name the installed pages"; }
    done
fi

# A program built without an rpath runs with the prefix's lib/ on LD_LIBRARY_PATH.
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror "${san_flags[@]}" "$here/consumer/print_version.c" -o "$work/no_rpath" \
    $(pkg-config --cflags --libs qel) || fail "building without an rpath"
[ "$(LD_LIBRARY_PATH="$libdir" "$work/no_rpath")" = "$banner" ] || fail "LD_LIBRARY_PATH does not find the library"

echo "installed tree at $prefix: pkg-config and find_package(qel) builds print the banner"
