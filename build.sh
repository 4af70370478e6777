#!/usr/bin/env bash
# Set-up and build on a bare Debian 12: installs the missing packages, builds,
# then starts the window (run) or runs every test (test).
set -euo pipefail
cd "$(dirname "$0")"

# qt6-translations-l10n carries the Russian texts of Qt's own dialogs and
# buttons, which the window loads at start-up.
PACKAGES=(build-essential cmake ninja-build pkg-config zlib1g-dev libdeflate-dev libjpeg62-turbo-dev
          qt6-base-dev qt6-translations-l10n libgtest-dev libcli11-dev)
# Only the benchmarks need these: Google Benchmark, the public codecs every
# figure is compared with, and ImageMagick and Pillow for whole processes.
BENCH_PACKAGES=(libbenchmark-dev libsquish-dev libgif-dev libpng-dev imagemagick python3-pil)
# CI also builds the fuzz targets (clang with libFuzzer's runtime) and runs
# the shares of a list through GNU parallel (the test skips without it).
CI_PACKAGES=(clang libclang-rt-14-dev parallel)
BUILD_DIR=${BUILD_DIR:-build}

usage() {
  echo "usage: ./build.sh run|test|build|deps|bench-deps|ci-deps" >&2
  exit 2
}

install_missing() {
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Extra CMake settings from the environment (CI turns warnings into errors).
build() {
  # shellcheck disable=SC2086
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} "$@"
  cmake --build "$BUILD_DIR" --parallel
}

[ $# -ge 1 ] || usage
case "$1" in
  deps) install_missing "${PACKAGES[@]}" ;;
  bench-deps) install_missing "${PACKAGES[@]}" "${BENCH_PACKAGES[@]}" ;;
  ci-deps) install_missing "${PACKAGES[@]}" "${CI_PACKAGES[@]}" ;;
  build) install_missing "${PACKAGES[@]}"; build ;;
  test)
    install_missing "${PACKAGES[@]}"
    build
    cd "$BUILD_DIR"
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} ctest --output-on-failure --parallel "$(nproc)"
    ;;
  run)
    install_missing "${PACKAGES[@]}"
    build
    exec "$BUILD_DIR/tavisker"
    ;;
  *) usage ;;
esac
