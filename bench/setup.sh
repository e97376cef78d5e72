#!/usr/bin/env bash
# Installs what the benchmark needs beyond the project's own dependencies:
# PyTorch, for the DataLoader peer and for handing batches to tensors.
# The module itself never depends on torch. Idempotent.
set -euo pipefail

TORCH_VERSION="2.13.0"

if python3 -c "import torch, sys; sys.exit(0 if torch.__version__.split('+')[0] == '${TORCH_VERSION}' else 1)" 2>/dev/null; then
  exit 0
fi
echo "bench/setup: installing torch==${TORCH_VERSION}"
python3 -m pip install -q --disable-pip-version-check "torch==${TORCH_VERSION}"
