#!/usr/bin/env bash
# Checks that every C++ source compiles for aarch64: a syntax-only pass
# (-fsyntax-only: parsing, templates, overloads; no code generated, nothing
# linked) of Debian's cross compiler over each .cpp of src/ (the module
# included), tests/, bench/ and fuzz/. Exits 1 naming every file that fails,
# with the compiler's first error lines. CI runs it from scripts/test.sh.
#
#   bash scripts/cross_check.sh [FILE.cpp ...]      default: every source
# CROSS_JOBS sets how many files are checked at once (default: nproc).
#
# Headers: the cross compiler brings its own C and C++ library headers
# (/usr/aarch64-linux-gnu/include). The libraries' headers are the ones
# installed for this machine. OpenCV's (/usr/include/opencv4) choose SSE2 or
# NEON from the compiler's own macros (its arch-specific cvconfig.h is read
# only when OpenCV itself is built); tinyxml2, simdjson, GoogleTest and
# pybind11 hold no arch-specific header; libcurl's choose by macros too. They are reached through a private
# directory of links to exactly those headers, never -I /usr/include, which
# would put x86's C library headers before the cross compiler's own.
# Python's only arch-specific header is pyconfig.h: the interpreter's (x86)
# copy stands in for aarch64's, after a probe confirms that every type size
# it records (SIZEOF_LONG, SIZEOF_VOID_P, ...) is the aarch64 compiler's.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

compiler=aarch64-linux-gnu-g++
if ! command -v "$compiler" >/dev/null; then
  echo "cross_check: $compiler is missing (Debian package g++-aarch64-linux-gnu, see scripts/setup.sh)" >&2
  exit 1
fi

links=$(mktemp -d)
trap 'rm -rf "$links"' EXIT
for header in tinyxml2.h simdjson.h gtest; do
  if [ ! -e "/usr/include/$header" ]; then
    echo "cross_check: /usr/include/$header is missing (see scripts/setup.sh)" >&2
    exit 1
  fi
  ln -s "/usr/include/$header" "$links/$header"
done
# libcurl's headers live under the architecture's folder; they choose their
# type sizes from the compiler's own macros (curl/system.h), so the x86
# ones stand in.
if [ ! -e /usr/include/x86_64-linux-gnu/curl/curl.h ]; then
  echo "cross_check: /usr/include/x86_64-linux-gnu/curl is missing (libcurl4-openssl-dev, see scripts/setup.sh)" >&2
  exit 1
fi
ln -s /usr/include/x86_64-linux-gnu/curl "$links/curl"
# libjpeg's jconfig.h lives under the architecture's folder; Debian's
# libjpeg-turbo writes the same version and feature macros into it on every
# architecture (no type sizes), so the x86 one stands in.
for header in jpeglib.h jmorecfg.h jerror.h x86_64-linux-gnu/jconfig.h; do
  if [ ! -e "/usr/include/$header" ]; then
    echo "cross_check: /usr/include/$header is missing (libjpeg62-turbo-dev, see scripts/setup.sh)" >&2
    exit 1
  fi
  ln -s "/usr/include/$header" "$links/$(basename "$header")"
done
python_include=$(python3 -c "import sysconfig; print(sysconfig.get_paths()['include'])")
pybind11_include=$(python3 -c "import pybind11; print(pybind11.get_include())")

# The tests' build defines VINTREL_SOURCE_DIR (where the kept fuzz findings are).
flags=(-std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic "-DVINTREL_SOURCE_DIR=\"$PWD\""
       -I include -I src -I tests -I fuzz
       -I /usr/include/opencv4 -I "$links" -I "$python_include" -I "$pybind11_include")

# Every SIZEOF_ the x86 pyconfig.h records must hold for aarch64 too.
probe="$links/pyconfig_probe.cpp"
{
  echo "#include <pyconfig.h>"
  echo "#include <cstddef>"
  echo "#include <cstdint>"
  echo "#include <ctime>"
  echo "#include <cstdio>"
  echo "#include <pthread.h>"
  echo "#include <sys/types.h>"
  while read -r macro type; do
    echo "static_assert(sizeof($type) == $macro, \"pyconfig.h: $macro differs on aarch64\");"
  done <<'EOF'
SIZEOF_DOUBLE double
SIZEOF_FLOAT float
SIZEOF_FPOS_T fpos_t
SIZEOF_INT int
SIZEOF_LONG long
SIZEOF_LONG_DOUBLE long double
SIZEOF_LONG_LONG long long
SIZEOF_OFF_T off_t
SIZEOF_PID_T pid_t
SIZEOF_PTHREAD_KEY_T pthread_key_t
SIZEOF_PTHREAD_T pthread_t
SIZEOF_SHORT short
SIZEOF_SIZE_T std::size_t
SIZEOF_TIME_T std::time_t
SIZEOF_UINTPTR_T std::uintptr_t
SIZEOF_VOID_P void*
SIZEOF_WCHAR_T wchar_t
SIZEOF__BOOL bool
EOF
} >"$probe"
if ! "$compiler" "${flags[@]}" "$probe"; then
  echo "cross_check: $python_include/pyconfig.h does not describe aarch64's types; it cannot stand in" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  sources=("$@")
else
  mapfile -t sources < <(find src tests bench fuzz -name '*.cpp' | sort)
fi

# One line per failing file in $links/failed; its errors on stderr.
check_one() {
  local file=$1 log
  log=$(mktemp)
  if ! "$compiler" "${flags[@]}" "$file" >"$log" 2>&1; then
    { echo "cross_check: $file does not compile for aarch64:"; grep -m 8 -E "error|note: +in" "$log" || head -8 "$log"; } >&2
    echo "$file" >>"$links/failed"
  fi
  rm -f "$log"
}
export -f check_one
export compiler links
printf '%s\n' "${flags[@]}" >"$links/flags"

printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "${CROSS_JOBS:-$(nproc)}" bash -c 'mapfile -t flags <"$links/flags"; check_one "$1"' _

if [ -s "$links/failed" ]; then
  echo "cross_check: $(wc -l <"$links/failed") of ${#sources[@]} files fail for aarch64:" >&2
  sort "$links/failed" >&2
  exit 1
fi
echo "cross_check: ${#sources[@]} files compile for aarch64"
