#!/usr/bin/env bash
# Installs everything vintrel needs to build and test, on a fresh Debian machine.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libopencv-dev libjpeg62-turbo-dev libtinyxml2-dev libsimdjson-dev libgtest-dev
  xvfb xauth
  clang libclang-rt-14-dev
  g++-aarch64-linux-gnu
)
PIP_PACKAGES=(
  "pybind11>=2.11" "scikit-build-core>=0.10" "numpy>=1.22" "pytest>=7"
  "pytest-timeout>=2" "opencv-python-headless>=4.5" "tqdm>=4"
)
# torch only for the tests of the distributed loader and the examples (the
# module never imports it). It is a large wheel, so it is fetched only when
# it does not import.
python3 -c "import torch" 2>/dev/null || PIP_PACKAGES+=("torch==2.13.0")

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check "${PIP_PACKAGES[@]}"
