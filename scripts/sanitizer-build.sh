# SPDX-License-Identifier: AGPL-3.0-or-later
# Sourced by scripts/sanitize and scripts/fuzz: the one clang 19 build with
# AddressSanitizer and UndefinedBehaviorSanitizer that both use, and the
# sanitizer settings of the programs run from it; and by
# scripts/sanitize-threads, whose ThreadSanitizer build groups and optimises
# its targets the same way.
#
#   TUQ_ASAN_BUILD_DIR  build folder (default build-asan)
#   TUQ_JOBS            parallel compile jobs (default: the number of cores)

asan_build_dir=${TUQ_ASAN_BUILD_DIR:-build-asan}
asan_jobs=${TUQ_JOBS:-$(nproc)}

# Every object also gets libFuzzer's coverage hooks (fuzzer-no-link), so that
# the fuzz targets link against the same libraries the tests ran; only the
# fuzz programs link libFuzzer itself. UBSan reports stop the program like
# ASan's do. -O1 keeps the tests fast and the reports readable. The tests run
# about three times slower here: their time limits are three times as long
# (two for the cases labelled slow, already generous).
asan_flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"

# The test programs' own code (the test bodies, gtest and the test doubles)
# compiles unoptimised and without the coverage hooks: instrumenting and
# optimising it was nearly two thirds of this build's time, while what it does
# at run time is little beside the libraries it calls, which keep -O1 and
# every hook. It is still checked by both sanitizers.
asan_test_options="-O0;-gline-tables-only;-fno-sanitize=fuzzer-no-link"

# Each target's sources compile as one group here (a batch size of 0), where
# the default build groups sixteen at a time: any two sources of a target that
# define the same private name meet in this build and fail it, whichever
# groups the default build makes, so CI needs no build of its own for that
# (scripts/check-grouping remains the quick look for it with g++ alone).
# Fewer, larger groups also read the headers fewer times.
#   TUQ_ASAN_UNITY_BATCH_SIZE  sources per group here (default 0: all of a target's)
#   TUQ_FUZZ_SECONDS           seconds each fuzz target runs as a ctest case
#                              (fuzz-<name>-run, label fuzzing; default 0: none)

configure_sanitizer_build() {
  local desktop=$1 tests=$2
  configure_clang_build "$asan_build_dir" "$asan_flags" "$asan_test_options" "$desktop" "$tests" \
    -DTUQ_TEST_TIMEOUT=180 -DTUQ_SLOW_TEST_TIMEOUT=1200 \
    -DTUQ_FUZZ_LIBFUZZER=ON -DTUQ_FUZZ_SECONDS="${TUQ_FUZZ_SECONDS:-0}"
}

# The ThreadSanitizer build of scripts/sanitize-threads: the same compiler,
# grouping and optimisation, with -fsanitize=thread in place of ASan, UBSan
# and the fuzzer's hooks (ThreadSanitizer runs with neither). Its tests run
# five to fifteen times slower than in the plain build: each case gets five
# minutes.
#   TUQ_TSAN_BUILD_DIR  build folder (default build-tsan)
tsan_build_dir=${TUQ_TSAN_BUILD_DIR:-build-tsan}
tsan_flags="-fsanitize=thread -fno-omit-frame-pointer"
tsan_test_options="-O0;-gline-tables-only"

configure_thread_sanitizer_build() {
  configure_clang_build "$tsan_build_dir" "$tsan_flags" "$tsan_test_options" ON ON \
    -DTUQ_TEST_TIMEOUT=300 -DTUQ_SLOW_TEST_TIMEOUT=1200 -DTUQ_FUZZ_LIBFUZZER=OFF
}

# configure_clang_build DIR FLAGS TEST_OPTIONS DESKTOP TESTS [CMAKE ARGUMENTS...]
configure_clang_build() {
  local dir=$1 flags=$2 test_options=$3 desktop=$4 tests=$5
  shift 5
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # In CI the tree's paths are hashed relative to it, so that a clone in
    # another folder finds what an earlier one compiled.
    if [ -n "${CI:-}" ]; then
      export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
    fi
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -D_GLIBCXX_ASSERTIONS" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DTUQ_BUILD_BENCH=OFF -DTUQ_BUILD_DESKTOP="$desktop" -DTUQ_BUILD_TESTS="$tests" \
    -DTUQ_UNITY_BUILD=ON -DTUQ_UNITY_BATCH_SIZE="${TUQ_ASAN_UNITY_BATCH_SIZE:-0}" \
    -DTUQ_TEST_COMPILE_OPTIONS="$test_options" "$@" >/dev/null
}

# Leaks, use after return and initialisation order are all findings; the only
# leaks let pass are those of the system libraries named in the suppressions.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan-suppressions.txt}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer-19 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19)
fi
