#!/usr/bin/env bash
# Builds libqel and runs every test: all of them under AddressSanitizer and
# UndefinedBehaviorSanitizer, those labelled `concurrency` also under ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/install-deps.sh
bash scripts/start-services.sh
trap 'bash scripts/stop-services.sh' EXIT
if [ -f build/services/env ]; then . build/services/env; fi

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp}

build() {  # dir sanitizers [cmake options] ; builds everything, or what QEL_TARGET names
  local dir=$1 san=$2
  shift 2
  # Line tables (-g1) are all the sanitizers' reports need, and a quarter quicker to build.
  # QEL_ASSERTS=1 keeps assertions (the lock-ownership checks among them).
  local flags="-O2 -g1 -DNDEBUG"
  [ "${QEL_ASSERTS:-0}" = 1 ] && flags="-O2 -g1"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_SANITIZE="$san" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
        -DQEL_BUILD_BENCH=OFF -DQEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" ${QEL_TARGET:+--target "$QEL_TARGET"}
}

passed=0
failed=0
run_ctest() {  # dir [ctest options]: runs, and adds its counts to the totals
  local dir=$1 log rc=0
  shift
  log=$(mktemp)
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 "$@" | tee "$log" || rc=$?
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  rm -f "$log"
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: every test"
# The benchmarks are built (not run) so that they keep compiling with the code they measure.
build build/asan "address;undefined" -DQEL_BUILD_EXAMPLES=ON -DQEL_BUILD_BENCH=ON -DQEL_CONCURRENCY_TESTS_ONLY=OFF
run_ctest build/asan

echo "== ThreadSanitizer: tests labelled concurrency, with assertions"
# The threads meet here, so this build keeps the assertions that say which lock a caller holds.
QEL_ASSERTS=1 QEL_TARGET=qel_all_tests build build/tsan "thread" -DQEL_BUILD_EXAMPLES=OFF -DQEL_CONCURRENCY_TESTS_ONLY=ON
run_ctest build/tsan -L concurrency --no-tests=ignore

echo "== clang: the library alone"
# The library keeps building with Debian's clang as well as with gcc. Only errors count here (the
# gcc builds above hold the code to its warnings); no tests, no sanitizers and -O1 keep it cheap.
clang_library() {
  CC=clang CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" \
        -DQEL_WERROR=OFF -DQEL_SANITIZE="" -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_EXAMPLES=OFF \
        >/dev/null &&
    cmake --build build/clang -j "$jobs" --target qel
}
if clang_library; then
  passed=$((passed + 1))
else
  echo "clang: the library does not build"
  failed=$((failed + 1))
fi

echo "$((passed)) passed, $((failed)) failed"
[ "$failed" -eq 0 ]
