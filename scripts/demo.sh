#!/usr/bin/env bash
# The quick start: installs what the main job needs (scripts/setup.sh demo:
# the build and run-time dependencies, not the tests'), builds and installs the module
# when it is absent or older than its sources, makes the built-in sample
# dataset when it is absent, then runs one epoch of a detection Loader from
# Python and writes a picture of the first batch to out/first_batch.png.
# Arguments are passed on to tools/demo.py (see python3 tools/demo.py --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh demo
source scripts/venv.sh
bash scripts/install_module.sh

python3 tools/make_sample_data.py
python3 tools/demo.py "$@"
