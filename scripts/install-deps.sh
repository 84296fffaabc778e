#!/usr/bin/env bash
# Installs the Debian packages the project needs, skipping what is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpng-dev liblcms2-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libheif-dev xvfb xauth
  # a window manager for the app's screen tests under the virtual display
  openbox
  # the fuzz harnesses: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # external tools the app runs and the tests use to check our files
  libjxl-tools imagemagick libheif-examples webp libjpeg-turbo-progs libavif-bin libimage-exiftool-perl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
