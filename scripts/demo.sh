#!/usr/bin/env bash
# The quick start: installs what is missing, builds and installs the module
# when it is absent or older than its sources, makes the built-in sample
# dataset when it is absent, then runs one pass of the detection producer
# from Python and writes a picture of the first batch to out/first_batch.png.
# Arguments are passed on to tools/demo.py (see python3 tools/demo.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The installed module's file, or nothing when it does not import.
module_file=$(python3 -c "import vintrel; print(vintrel.__file__)" 2>/dev/null || true)
if [ -z "$module_file" ] ||
   [ -n "$(find src include CMakeLists.txt pyproject.toml -newer "$module_file" -print -quit)" ]; then
  echo "demo: building and installing the vintrel module"
  python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
fi

python3 tools/make_sample_data.py
python3 tools/demo.py "$@"
