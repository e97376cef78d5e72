"""Loaders under torchrun: two ranks on this machine (CPU, gloo, loopback)
share each epoch between them, and the DDP training example runs."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import open_loader

pytestmark = pytest.mark.slow  # torchrun subprocesses: scripts/test.sh runs them

torch = pytest.importorskip("torch")

HERE = Path(__file__).resolve().parent
REPO_ROOT = HERE.parents[1]
TORCHRUN_TIMEOUT = 180


def torchrun(*args, timeout=TORCHRUN_TIMEOUT):
    """Runs torchrun with two processes on this machine, over loopback only."""
    command = shutil.which("torchrun")
    launcher = [command] if command else [sys.executable, "-m", "torch.distributed.run"]
    env = {**os.environ, "GLOO_SOCKET_IFNAME": "lo", "MASTER_ADDR": "127.0.0.1", "OMP_NUM_THREADS": "1",
           "PYTHONUNBUFFERED": "1"}
    return subprocess.run([*launcher, "--standalone", "--nproc_per_node=2", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env, cwd=REPO_ROOT)


def test_two_ranks_under_torchrun_share_every_epoch(make_dataset):
    data = make_dataset(23)  # not a multiple of two ranks: one entry of padding
    options = dict(image_type=".png", batch_size=4, size=(16, 20), seed=31, drop_last=False, threads=1)
    config = dict(list_file=data.list_file, class_file=data.class_file, image_dir=data.image_dir,
                  label_dir=data.label_dir, options=options)
    result = torchrun(HERE / "distributed_worker.py", json.dumps(config))
    assert result.returncode == 0, result.stdout + result.stderr
    line = next(l for l in result.stdout.splitlines() if l.startswith("RESULT "))
    report = json.loads(line[len("RESULT "):])
    failed = [name for name, ok in report["checks"].items() if not ok]
    assert not failed and len(report["checks"]) == 11, report["checks"]
    # Each rank got what a loader of that rank gives in this process.
    for rank, got in enumerate(report["ranks"]):
        assert got["rank"] == rank
        for epoch in (0, 1):
            with open_loader(data, seed=31, batch_size=4, drop_last=False, rank=rank, world_size=2) as loader:
                loader.set_epoch(epoch)
                assert got["epochs"][epoch] == [n for batch in loader for n in batch.names]


STEP = re.compile(r"^epoch (\d+) step +(\d+)  loss +(\d+\.\d+)$", re.MULTILINE)


def test_the_ddp_example_trains_under_torchrun(tmp_path):
    sys.path.insert(0, str(REPO_ROOT / "tools"))
    import make_sample_data

    make_sample_data.ensure_dataset(tmp_path, count=40, quiet=True)
    result = torchrun(REPO_ROOT / "examples" / "train_ddp.py", "--root", tmp_path, "--epochs", 2, "--steps", 2,
                      "--size", 64, "--batch-size", 4)
    assert result.returncode == 0, result.stdout + result.stderr
    steps = [(int(e), int(s), float(loss)) for e, s, loss in STEP.findall(result.stdout)]
    # Rank 0 alone prints, two steps an epoch.
    assert [(e, s) for e, s, _ in steps] == [(0, 1), (0, 2), (1, 1), (1, 2)], result.stdout
    assert all(loss > 0 for _, _, loss in steps)
    assert "2 ranks" in result.stdout
