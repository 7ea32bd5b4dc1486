#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages; does
# nothing when everything is there already.
set -euo pipefail
packages=(cmake g++ make clang libclang-rt-14-dev libgtest-dev libbenchmark-dev
          g++-mingw-w64-x86-64 wine wine64 python3)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
