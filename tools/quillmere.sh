#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine (as root): installs what is missing, builds,
# then runs the program, the tests or the benchmark.
#   tools/quillmere.sh run [FILE]  build the desktop program and start it (on FILE)
#   tools/quillmere.sh build       build what `run` builds, without starting the program
#   tools/quillmere.sh test        build and run every test (ctest), then again under
#                                  sanitizers, then fuzz the engine for a minute
#   tools/quillmere.sh bench       build and run the benchmark (bench/README.md)
#   tools/quillmere.sh screenshot  build and save a picture of the window (docs/)
set -euo pipefail
cd "$(dirname "$0")/.."

# libqt6svg6 draws the program's icon.
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev help2man
  qt6-base-dev qt6-translations-l10n libqt6svg6 fonts-noto-cjk
  fonts-dejavu-core)
# desktop-file-utils and appstream check the desktop entry and the metainfo, and GLib's gio
# reads the default program for a file type as file managers do; dpkg-dev gives
# dpkg-shlibdeps, which the .deb's dependencies come from. mawk is quillmere-cli's reference on
# LF files; man-db renders its man page.
TEST_PACKAGES=(xvfb xauth xdotool libx11-dev desktop-file-utils libglib2.0-bin appstream dpkg-dev
  mawk man-db)
# clang with its sanitizer and libFuzzer runtimes; llvm for the symbolizer in their reports.
SANITIZER_PACKAGES=(clang libclang-rt-14-dev llvm)
SCREENSHOT_PACKAGES=(xvfb xdotool imagemagick)
BENCH_PACKAGES=(mawk coreutils python3)
# The real corpora of `bench --corpora` (bench/corpora.py) come from these.
CORPUS_PACKAGES=(linux-source-6.1 libboost1.81-dev libpython3.11-stdlib manpages manpages-dev
  wamerican-insane xz-utils)
# What `run` builds: the program and everything `cmake --install build` and `cpack` take from
# the build (the command-line tool and both man pages), so that they work right after it.
INSTALL_TARGETS=(quillmere quillmere-cli quillmere-man quillmere-cli-man)

install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

# Builds the given targets, or everything.
build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  if (($#)); then
    cmake --build build --parallel "$(nproc)" --target "$@"
  else
    cmake --build build --parallel "$(nproc)"
  fi
}

# The suite again under AddressSanitizer and UndefinedBehaviorSanitizer, without the window
# (Qt is not built with them). clang builds it, so that the same build also gives the libFuzzer
# target its coverage. The random engine comparisons start thousands of threads, and the shaped
# texts and the splitting go through every path at sizes these sanitizers make slow (minutes
# each); the plain run covers them, and the fuzzer below the same ground under the sanitizers.
asan_tests() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DQUILLMERE_SANITIZE=address -DQUILLMERE_FUZZ=ON \
    -DQUILLMERE_GUI=OFF -DQUILLMERE_BENCH=OFF >/dev/null
  cmake --build build-asan --parallel "$(nproc)"
  UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure --parallel 2 \
    --exclude-regex 'EngineRandom|EngineShapes|SplitLines\.'
}

# The tests whose code runs on several threads, under ThreadSanitizer (all but the random
# engine comparisons and the shaped texts, as above). Its shadow memory needs the address
# layout without randomization.
TSAN_TESTS=(engine_test run_test result_files_test)
tsan_tests() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLMERE_SANITIZE=thread -DQUILLMERE_GUI=OFF -DQUILLMERE_BENCH=OFF >/dev/null
  cmake --build build-tsan --parallel "$(nproc)" --target "${TSAN_TESTS[@]}"
  for test in "${TSAN_TESTS[@]}"; do
    echo "ThreadSanitizer: $test"
    TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R "build-tsan/tests/$test" \
      --gtest_brief=1 --gtest_filter=-*EngineRandom*:*EngineShapes*
  done
}

# libFuzzer on the engine for a bounded time, from the corpus in fuzz/corpus/. An input on
# which the engine and the literal run differ is copied into fuzz/corpus/, to be kept there:
# every test run replays that folder (fuzz_corpus_replay).
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
fuzz() {
  local work=build-asan/fuzz-work artifacts=build-asan/fuzz-artifacts log=build-asan/fuzz.log
  mkdir -p "$work" "$artifacts"
  if ! build-asan/fuzz/dedup_fuzzer "$work" fuzz/corpus -max_total_time="$FUZZ_SECONDS" \
    -max_len=4096 -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    tail -n 40 "$log"
    cp "$artifacts"/* fuzz/corpus/ 2>/dev/null || true
    echo "fuzz: FAILED; the failing inputs are now in fuzz/corpus/: commit them there" >&2
    return 1
  fi
  echo "fuzz: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") inputs in" \
    "$FUZZ_SECONDS s, engine and literal run agree on all"
}

case "${1:-}" in
  run)
    install_missing "${BUILD_PACKAGES[@]}"
    build "${INSTALL_TARGETS[@]}"
    shift
    # Not installed, the program writes its result files beside itself, in build/app/.
    exec build/app/quillmere "$@"
    ;;
  build)
    install_missing "${BUILD_PACKAGES[@]}"
    build "${INSTALL_TARGETS[@]}"
    ;;
  test)
    install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}"
    build
    ctest --test-dir build --output-on-failure --parallel 2
    asan_tests
    tsan_tests
    fuzz
    ;;
  bench)
    install_missing "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
    if [[ " $* " == *" --corpora"* ]]; then install_missing "${CORPUS_PACKAGES[@]}"; fi
    build
    shift
    exec python3 bench/run_bench.py "$@"
    ;;
  screenshot)
    install_missing "${BUILD_PACKAGES[@]}" "${SCREENSHOT_PACKAGES[@]}"
    build
    shift
    exec bash tools/screenshot.sh "$@"
    ;;
  *)
    echo "usage: $0 run|build|test|bench|screenshot" >&2
    exit 2
    ;;
esac
