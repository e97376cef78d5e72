#!/usr/bin/env bash
# Builds and installs the vintrel module and vintrel-viewer from this tree
# with `pip install .`, only when it is needed: when vintrel does not import,
# when a file under src/, include/, CMakeLists.txt or pyproject.toml is newer
# than the installed module, or when vintrel-viewer is not installed beside
# it. scripts/demo.sh, scripts/quick_test.sh (and through it scripts/test.sh)
# and bench/run.sh share this one step.
#
#   bash scripts/install_module.sh [--force]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

# Asks the interpreter about what is installed, not about a build folder
# that PYTHONPATH may point at; prints nothing when the question fails.
ask_installed() { env -u PYTHONPATH python3 -c "$1" 2>/dev/null || true; }

module_file=$(ask_installed "import vintrel; print(vintrel.__file__)")
viewer="$(ask_installed "import sysconfig; print(sysconfig.get_path('scripts'))")/vintrel-viewer"

reason=""
if [ "${1:-}" = "--force" ]; then
  reason="asked to"
elif [ -z "$module_file" ]; then
  reason="vintrel does not import"
else
  newer=$(find src include CMakeLists.txt pyproject.toml -newer "$module_file" -print -quit)
  if [ -n "$newer" ]; then
    reason="$newer is newer than the installed module"
  elif [ ! -x "$viewer" ]; then
    reason="vintrel-viewer is not installed"
  fi
fi

if [ -n "$reason" ]; then
  echo "install_module: building and installing vintrel ($reason)"
  python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
fi
