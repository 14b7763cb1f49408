#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine (as root): installs what is missing, builds,
# then runs the program, the tests or the benchmark.
#   tools/quillmere.sh run [FILE]  build the desktop program and start it (on FILE)
#   tools/quillmere.sh test        build and run every test (ctest)
#   tools/quillmere.sh bench       build and run the benchmark (bench/README.md)
#   tools/quillmere.sh screenshot  build and save a picture of the window (docs/)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev help2man
  libdivsufsort-dev qt6-base-dev qt6-translations-l10n fonts-noto-cjk fonts-dejavu-core)
# desktop-file-utils and appstream check the desktop entry and the metainfo; dpkg-dev gives
# dpkg-shlibdeps, which the .deb's dependencies come from. mawk is quillmere-cli's reference on
# LF files; man-db renders its man page.
TEST_PACKAGES=(xvfb xauth xdotool libx11-dev desktop-file-utils appstream dpkg-dev mawk man-db)
SCREENSHOT_PACKAGES=(xvfb xdotool imagemagick)
BENCH_PACKAGES=(mawk coreutils python3)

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

case "${1:-}" in
  run)
    install_missing "${BUILD_PACKAGES[@]}"
    build quillmere
    shift
    # Not installed, the program writes its result files beside itself, in build/app/.
    exec build/app/quillmere "$@"
    ;;
  test)
    install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build
    ctest --test-dir build --output-on-failure --parallel 2
    ;;
  bench)
    install_missing "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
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
    echo "usage: $0 run|test|bench|screenshot" >&2
    exit 2
    ;;
esac
