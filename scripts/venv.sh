# Sourced by the scripts that run Python: puts the project's environment
# (.venv, made by scripts/setup.sh) first on PATH, so that `python3` and
# every console script are the environment's, and the tests' subprocesses
# (which start sys.executable) inherit it.
if [ ! -x .venv/bin/python ]; then
  echo "$(basename "$0"): .venv is missing: run bash scripts/setup.sh (or setup.sh test)" >&2
  exit 1
fi
# shellcheck disable=SC1091
source .venv/bin/activate
# The C++ tests that run a tool of the project start this interpreter.
export VINTREL_PYTHON="$PWD/.venv/bin/python"
