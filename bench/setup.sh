#!/usr/bin/env bash
# Installs what the benchmark needs beyond the project's own dependencies:
# PyTorch, for the DataLoader peers and for handing batches to tensors, and
# Pillow, which the classification peers decode with (the DataLoader peer)
# and read JPEG headers with (the thread-pool peer). The module itself never
# depends on either. Idempotent.
set -euo pipefail

TORCH_VERSION="2.13.0"
PILLOW_VERSION="13.0.0"

if ! python3 -c "import PIL, sys; sys.exit(0 if PIL.__version__ == '${PILLOW_VERSION}' else 1)" 2>/dev/null; then
  echo "bench/setup: installing pillow==${PILLOW_VERSION}"
  python3 -m pip install -q --disable-pip-version-check "pillow==${PILLOW_VERSION}"
fi

if python3 -c "import torch, sys; sys.exit(0 if torch.__version__.split('+')[0] == '${TORCH_VERSION}' else 1)" 2>/dev/null; then
  exit 0
fi
echo "bench/setup: installing torch==${TORCH_VERSION}"
python3 -m pip install -q --disable-pip-version-check "torch==${TORCH_VERSION}"
