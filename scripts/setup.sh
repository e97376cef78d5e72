#!/usr/bin/env bash
# Installs what vintrel needs on a fresh Debian machine, in levels:
#
#   bash scripts/setup.sh          # demo: building the module and the main job
#   bash scripts/setup.sh test     # demo + what the tests, tools and benchmark use
#   bash scripts/setup.sh bench    # test + the benchmark's peer loaders (bench.txt)
#
# Debian packages go through apt (only those missing are fetched). Python
# packages go into the project's own virtual environment, .venv at the
# project root, from the pinned lists in scripts/requirements/; nothing is
# installed into the system interpreter. Every script that runs Python
# (demo, tests, benchmark, examples) runs it from .venv (scripts/venv.sh).
#
# With CI=true the environment is made anew for the run, so a package that
# a developer installed by hand cannot hide a missing line here (pip's
# download cache is kept). Otherwise an existing .venv is reused and pip
# installs only what it lacks.
set -euo pipefail
cd "$(dirname "$0")/.."

level=${1:-demo}
case "$level" in
  demo | test) ;;
  # The benchmark's peers stand on the test level.
  bench) ;;
  *) echo "usage: $0 [demo|test|bench]" >&2; exit 2 ;;
esac

# The compiler, the build tools and the libraries the module links.
APT_DEMO=(
  build-essential cmake ninja-build pkg-config ccache
  libopencv-dev libjpeg62-turbo-dev libtinyxml2-dev libsimdjson-dev
  libcurl4-openssl-dev
)
# GoogleTest, the viewer's virtual screen, clang for the sanitizer, fuzzer
# and thread-safety builds, the aarch64 compile check, and nginx serving
# byte ranges to the remote-source tests (run as the current user on
# 127.0.0.1 with a configuration of their own; the package's own service
# is not used).
APT_TEST=(
  libgtest-dev xvfb xauth clang libclang-rt-14-dev g++-aarch64-linux-gnu nginx-light
)

apt_packages=("${APT_DEMO[@]}")
[ "$level" != demo ] && apt_packages+=("${APT_TEST[@]}")

missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interpreter the environment is made from: the one on PATH, never a
# venv's own (a venv made from another venv's python is tied to that one).
base_python=$(env -u VIRTUAL_ENV python3 -c "import sys; print(getattr(sys, '_base_executable', sys.executable))")
if [ "${CI:-}" = true ] && [ -d .venv ]; then
  echo "setup: CI=true: making .venv anew"
  rm -rf .venv
fi
if [ ! -x .venv/bin/python ]; then
  echo "setup: making the project's environment .venv ($base_python)"
  "$base_python" -m venv .venv
fi

requirements=scripts/requirements/$level.txt
[ "$level" = bench ] && requirements=scripts/requirements/test.txt
# pip checks every pin against what is there and fetches only what differs.
.venv/bin/python -m pip install -q --disable-pip-version-check -r "$requirements"
if [ "$level" = bench ]; then
  # --no-deps: see the file (its list is complete).
  .venv/bin/python -m pip install -q --disable-pip-version-check --no-deps -r scripts/requirements/bench.txt
fi
