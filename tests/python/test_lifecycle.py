"""Waiting and ending, each in its own interpreter: Ctrl-C during a wait,
other Python threads during a wait, and clean exits while producers run.

The held dataset keeps the producer inside its first batch until the test
lets it go: image 1 is a JPEG with a hole of 2^40 zero bytes after its frame
header, which the decoder reads through (about twenty minutes), and cutting
the file there ends its decoding at once, as an undecodable image. So a
next-batch call waits on an empty queue with a producer running for exactly
as long as the test wants, however fast the machine is.

To act while the main thread waits inside a call, a script raises the
switch interval: another Python thread then gets the GIL only when the main
thread gives it up, which it does in the wait and nowhere before it."""

import os
import re
import signal
import struct
import textwrap
from pathlib import Path

import cv2
import numpy as np
import pytest

from conftest import Dataset, assert_no_crash_report, run_script

pytestmark = [pytest.mark.sanitize,
              pytest.mark.slow]  # a table of process exits, each in its own subprocess: scripts/test.sh runs them

HOLE = 1 << 40


def hold_image(path: Path) -> int:
    """Writes a JPEG whose decoding lasts until the file is cut at the
    returned length (its frame header is complete there, so the header check
    lets it through)."""
    ok, encoded = cv2.imencode(".jpg", np.full((24, 32, 3), 90, np.uint8))
    assert ok
    jpeg, position = encoded.tobytes(), 2
    while jpeg[position + 1] != 0xC0:  # up to the end of the frame header
        position += 2 + struct.unpack(">H", jpeg[position + 2:position + 4])[0]
    position += 2 + struct.unpack(">H", jpeg[position + 2:position + 4])[0]
    with open(path, "wb") as out:
        out.write(jpeg[:position])
        out.seek(HOLE, os.SEEK_CUR)  # a hole: no disk used
        out.write(jpeg[position:])
    return position


@pytest.fixture
def held_dataset(make_dataset) -> Dataset:
    """4 detection samples; image 1 holds the producer in batch 0 until
    RELEASE (a line of script source) runs."""
    data = make_dataset(4)
    cut = hold_image(data.image_path(1))
    data.release = f"os.truncate({str(data.image_path(1))!r}, {cut})"
    return data


# Runs `act` on another thread as soon as the main thread gives up the GIL
# after the call to when_waiting(): with a switch interval of 1000 s that is
# inside the next blocking call, not before it.
WHEN_WAITING = """
sys.setswitchinterval(1000)
def when_waiting(act):
    go = threading.Event()
    def run():
        go.wait()
        act()
    threading.Thread(target=run, daemon=True).start()
    go.set()
"""


def test_ctrl_c_interrupts_a_wait_for_a_busy_producer(held_dataset):
    result = run_script(WHEN_WAITING + textwrap.dedent(f"""
        vintrel.start_producer({held_dataset.loader_source(2)})
        try:
            when_waiting(lambda: os.kill(os.getpid(), signal.SIGINT))
            vintrel.next_batch_detection()
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        {held_dataset.release}
        print(take_all())
    """), timeout=60)
    assert result.returncode == 0, result.stderr
    # The interrupted call took nothing: batch 0, released only afterwards
    # (its held image now cut short, so an error), and batch 1 both follow.
    assert result.stdout.splitlines() == ["interrupted", "batch_size:2epoch:4", "['DataError', 2]"]
    assert_no_crash_report(result)


def test_other_python_threads_run_while_a_call_waits(held_dataset):
    # Only the other thread ends the wait, and it can only run while the main
    # thread waits without the GIL: a wait that kept it would hang until the
    # timeout.
    result = run_script(WHEN_WAITING + textwrap.dedent(f"""
        vintrel.start_producer({held_dataset.loader_source(2)})
        ran = []
        def release():
            ran.append("other thread ran")
            {held_dataset.release}
        when_waiting(release)
        try:
            vintrel.next_batch_detection()
            print("batch")
        except vintrel.DataError as error:
            print("DataError" if "s001.png" in str(error) else error)
        print(ran, take_all())
    """), timeout=60)
    assert result.returncode == 0, result.stderr
    # The producer's own end-of-pass line is printed from its thread and may
    # land inside a line of the script's output.
    stdout = re.sub(r"batch_size:\d+epoch:\d+\n?", "", result.stdout)
    lines = [line for line in stdout.splitlines() if line]
    assert lines == ["DataError", "['other thread ran'] [2]"]
    assert_no_crash_report(result)


DATASETS = {"small": "detection_data", "slow": "slow_dataset", "held": "held_dataset"}

# Each script leaves producers running when the interpreter ends: blocked on
# a full queue (small images), in the middle of augmenting 2000 x 2000
# images (slow), or decoding the held image (held; released by an exit
# function that runs before the module's own, so that the producer is still
# decoding when the interpreter starts to end).
EXIT_SCRIPTS = {
    "blocked on a full queue": ("small", 1, 0, """
        vintrel.next_batch_detection()
        time.sleep(0.5)  # the producer refills the queue and waits for room
        print("done")
    """),
    "mid-batch, normal end": ("slow", 8, 0, """
        time.sleep(0.2)
        print("done")
    """),
    "mid-batch, two producers": ("slow", 8, 0, """
        vintrel.start_producer(loader)
        time.sleep(0.2)
        print("done")
    """),
    "mid-batch, uncaught exception": ("slow", 8, 1, """
        time.sleep(0.2)
        print("done")
        raise RuntimeError("boom")
    """),
    "Ctrl-C during a wait": ("held", 2, -signal.SIGINT, WHEN_WAITING + textwrap.dedent("""
        print("done", flush=True)
        when_waiting(lambda: os.kill(os.getpid(), signal.SIGINT))
        vintrel.next_batch_detection()
    """)),
    "daemon thread waiting": ("slow", 8, 0, """
        def consume_for_ever():
            while True:
                try:
                    vintrel.next_batch_detection()
                except StopIteration:
                    pass

        threading.Thread(target=consume_for_ever, daemon=True).start()
        time.sleep(0.2)
        print("done")
    """),
}


@pytest.mark.parametrize("scenario", list(EXIT_SCRIPTS))
def test_process_ends_cleanly_while_producers_run(request, scenario):
    kind, batch_size, status, body = EXIT_SCRIPTS[scenario]
    data = request.getfixturevalue(DATASETS[kind])
    release = f"import atexit\natexit.register(lambda: {data.release})\n" if kind == "held" else ""
    result = run_script(release + textwrap.dedent(f"""
        loader = {data.loader_source(batch_size)}
        vintrel.start_producer(loader)
    """) + textwrap.dedent(body), timeout=60)
    assert result.returncode == status, result.stderr
    assert result.stdout.startswith("done\n")
    assert_no_crash_report(result)
    if status == 1:
        assert "RuntimeError: boom" in result.stderr
    if status == -signal.SIGINT:
        assert "KeyboardInterrupt" in result.stderr
