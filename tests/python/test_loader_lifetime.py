"""How loaders end, both kinds: the module functions' (args_init,
start_producer, next_batch_*, one process-wide queue) and vintrel.Loader
objects. Their threads after close(), del, a finished or abandoned epoch;
Ctrl-C, other Python threads and close() while a call waits for a batch; the
process ending while batches are prepared (one table for both kinds); and
thirty epochs of loaders made and closed. Whatever may hang or end the
process runs in a fresh interpreter with a timeout.

The slow dataset (conftest.py) keeps a producer busy: with one loading
thread, a batch of 8 of its samples takes a second or more. The held dataset
keeps the producer inside its first batch until the test lets it go: image 1
is a JPEG with a hole of 2^40 zero bytes after its frame header, which the
decoder reads through (about twenty minutes), and cutting the file there
ends its decoding at once, as an undecodable image. So a next-batch call
waits on an empty queue with a producer running for exactly as long as the
test wants, however fast the machine is.

To act while the main thread waits inside a call, a script raises the
switch interval: another Python thread then gets the GIL only when the main
thread gives it up, which it does in the wait and nowhere before it.

The cases that came with the module functions also run under
AddressSanitizer (the sanitize marker, scripts/sanitize.sh)."""

import gc
import os
import re
import signal
import struct
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Tuple

import cv2
import numpy as np
import pytest

from conftest import Dataset, assert_no_crash_report, run_script
from conftest import loader_source, open_loader, result_line, run_loader_script, task_count

# Subprocesses and tables of process exits: scripts/test.sh runs them,
# scripts/quick_test.sh leaves them out.
SLOW = pytest.mark.slow
SANITIZE = pytest.mark.sanitize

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


# ---- threads of Loader objects, in this process ------------------------------------


@SLOW
def test_a_loader_made_in_the_for_statement_delivers_its_epoch(detection_data):
    # Nothing but the iterator refers to the Loader here.
    names = [n for batch in open_loader(detection_data, batch_size=5) for n in batch.names]
    assert sorted(names) == sorted(detection_data.names)
    iterator = iter(open_loader(detection_data, batch_size=5))
    gc.collect()
    assert len(list(iterator)) == 7


def close_it(loader, iterator):
    loader.close()


def leave_the_with_block(loader, iterator):
    loader.__exit__(None, None, None)


def delete_both(loader, iterator):
    pass  # the test drops its references to both


def finish_the_epoch(loader, iterator):
    for _ in iterator:
        pass


def start_another_and_close(loader, iterator):
    next(iter(loader))
    loader.close()


ENDINGS = [close_it, leave_the_with_block, delete_both, finish_the_epoch, start_another_and_close]


@SLOW
@pytest.mark.parametrize("ending", ENDINGS, ids=[e.__name__ for e in ENDINGS])
def test_no_thread_outlives_the_epoch_or_the_loader(make_dataset, ending):
    data = make_dataset(40)
    before = task_count()
    loader = open_loader(data, threads=3, batch_size=4, prefetch=2)
    iterator = iter(loader)
    next(iterator)
    assert task_count() > before  # the producer and its workers run
    ending(loader, iterator)
    del loader, iterator
    gc.collect()
    assert task_count() == before


@SLOW
def test_close_mid_epoch_in_a_subprocess_leaves_no_thread(slow_dataset):
    result = run_loader_script(f"""
        before = task_count()
        loader = {loader_source(slow_dataset, batch_size=4, threads=2)}
        iterator = iter(loader)
        next(iterator)
        running = task_count()
        loader.close()
        print("TASKS", json.dumps([before, running, task_count()]))
    """)
    before, running, after = result_line(result, "TASKS")
    assert running > before and after == before
    assert_no_crash_report(result)


# ---- a call that waits for a batch -------------------------------------------------


@SLOW
@SANITIZE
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


@SLOW
def test_ctrl_c_while_waiting_raises_keyboard_interrupt_before_the_batch_is_ready(slow_dataset):
    result = run_loader_script(f"""
        loader = {loader_source(slow_dataset, batch_size=8, shuffle=False, threads=1)}
        iterator = iter(loader)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            next(iterator)
            interrupted = None
        except KeyboardInterrupt:
            interrupted = time.monotonic() - start
        batch = next(iterator)  # the interrupted call took nothing
        ready = time.monotonic() - start
        rest = [b.index for b in iterator]
        print("RESULT", json.dumps([interrupted is not None, interrupted is not None and interrupted < ready,
                                    batch.index, rest]))
        print(f"interrupted after {{interrupted}} s, batch 0 after {{ready:.2f}} s", file=sys.stderr)
    """, timeout=90)
    assert result_line(result, "RESULT") == [True, True, 0, [1]], result.stderr
    assert_no_crash_report(result)


@SLOW
@SANITIZE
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
    stdout = END_OF_PASS.sub("", result.stdout)
    lines = [line for line in stdout.splitlines() if line]
    assert lines == ["DataError", "['other thread ran'] [2]"]
    assert_no_crash_report(result)


@SLOW
def test_close_from_another_thread_ends_a_waiting_next(slow_dataset):
    result = run_loader_script(f"""
        loader = {loader_source(slow_dataset, batch_size=8, shuffle=False, threads=1)}
        iterator = iter(loader)
        outcome = []

        def wait():
            try:
                next(iterator)
                outcome.append("batch")
            except StopIteration:
                outcome.append("StopIteration")

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.3)
        loader.close()
        waiter.join(60)
        try:
            iter(loader)
            reopened = "iterated"
        except RuntimeError as error:
            reopened = str(error)
        print("RESULT", json.dumps([outcome, waiter.is_alive(), reopened, loader.closed]))
    """, timeout=90)
    assert result_line(result, "RESULT") == [["StopIteration"], False, "the loader is closed", True]
    assert_no_crash_report(result)


# ---- the process ends while batches are prepared -----------------------------------

# The module functions' producer prints a line at the end of each pass, from
# its own thread: it may come anywhere in the output.
END_OF_PASS = re.compile(r"batch_size:\d+epoch:\d+\n?")


@dataclass
class Exit:
    """A script that ends its process while a loader prepares batches.

    kind: "functions" starts a producer of args_init(**options) over the
    data (start_producer); "Loader" makes a Loader of the options and its
    iterator (`loader`, `iterator`); LOADER in the body is that Loader's
    source. data: "small" (35 small images; a producer soon waits for room
    in a full queue), "slow" (mid-batch for a second or more) or "held"
    (decoding the held image, released by an exit function that runs before
    the module's own, so that the producer still decodes when the
    interpreter starts to end). The process must end with `status`, print
    "done" and nothing else of its own, and report no crash."""

    kind: str
    data: str
    options: dict
    status: int
    body: str
    marks: Tuple = ()


FUNCTIONS_MARKS = (SANITIZE,)
LOADER_OPTIONS = {"small": dict(batch_size=2, threads=2, prefetch=3), "slow": dict(batch_size=4, threads=2, prefetch=3)}

EXITS = {
    # The module functions' producers.
    "functions: blocked on a full queue": Exit("functions", "small", dict(batch_size=1), 0, """
        vintrel.next_batch_detection()
        time.sleep(0.5)  # the producer refills the queue and waits for room
        print("done")
    """, FUNCTIONS_MARKS),
    "functions: mid-batch, normal end": Exit("functions", "slow", dict(batch_size=8), 0, """
        time.sleep(0.2)
        print("done")
    """, FUNCTIONS_MARKS),
    "functions: mid-batch, two producers": Exit("functions", "slow", dict(batch_size=8), 0, """
        vintrel.start_producer(loader)
        time.sleep(0.2)
        print("done")
    """, FUNCTIONS_MARKS),
    "functions: mid-batch, uncaught exception": Exit("functions", "slow", dict(batch_size=8), 1, """
        time.sleep(0.2)
        print("done")
        raise RuntimeError("boom")
    """, FUNCTIONS_MARKS),
    "functions: Ctrl-C during a wait": Exit("functions", "held", dict(batch_size=2), -signal.SIGINT,
                                            WHEN_WAITING + textwrap.dedent("""
        print("done", flush=True)
        when_waiting(lambda: os.kill(os.getpid(), signal.SIGINT))
        vintrel.next_batch_detection()
    """), FUNCTIONS_MARKS),
    "functions: daemon thread waiting": Exit("functions", "slow", dict(batch_size=8), 0, """
        def consume_for_ever():
            while True:
                try:
                    vintrel.next_batch_detection()
                except StopIteration:
                    pass

        threading.Thread(target=consume_for_ever, daemon=True).start()
        time.sleep(0.2)
        print("done")
    """, FUNCTIONS_MARKS),
    # Loader objects: each script takes one batch of an epoch, and ends the
    # process with more batches queued or being prepared.
    "Loader: batches queued, normal end": Exit("Loader", "small", LOADER_OPTIONS["small"], 0, """
        next(iterator)
        next(iterator)
        time.sleep(0.3)  # the producer fills the queue and waits for room
        print("done")
    """),
    "Loader: sys.exit mid-epoch": Exit("Loader", "slow", LOADER_OPTIONS["slow"], 0, """
        next(iterator)
        print("done")
        sys.exit(0)
    """),
    "Loader: uncaught exception": Exit("Loader", "slow", LOADER_OPTIONS["slow"], 1, """
        next(iterator)
        print("done")
        raise RuntimeError("boom")
    """),
    "Loader: loader dropped, iterator kept": Exit("Loader", "slow", LOADER_OPTIONS["slow"], 0, """
        next(iterator)
        del loader
        print("done")
    """),
    "Loader: two loaders mid-batch": Exit("Loader", "slow", LOADER_OPTIONS["slow"], 0, """
        next(iterator)
        second = LOADER
        next(iter(second))
        print("done")
    """),
    "Loader: daemon thread waiting in next()": Exit("Loader", "slow", LOADER_OPTIONS["slow"], 0, """
        next(iterator)
        def consume():
            for batch in iterator:
                pass
        threading.Thread(target=consume, daemon=True).start()
        time.sleep(0.2)
        print("done")
    """),
    # Python ends on an uncaught KeyboardInterrupt by the signal itself.
    "Loader: Ctrl-C during a wait": Exit("Loader", "slow", dict(batch_size=8, shuffle=False, threads=1),
                                         -signal.SIGINT, """
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        print("done", flush=True)
        next(iterator)
    """),
}


@SLOW
@pytest.mark.parametrize("case", [pytest.param(case, id=name, marks=case.marks) for name, case in EXITS.items()])
def test_the_process_ends_cleanly_while_batches_are_prepared(request, case):
    data = request.getfixturevalue({"small": "detection_data", "slow": "slow_dataset",
                                    "held": "held_dataset"}[case.data])
    if case.kind == "functions":
        start = f"loader = {data.loader_source(**case.options)}\nvintrel.start_producer(loader)\n"
    else:
        start = f"loader = {loader_source(data, **case.options)}\niterator = iter(loader)\n"
    release = f"import atexit\natexit.register(lambda: {data.release})\n" if case.data == "held" else ""
    body = textwrap.dedent(case.body).replace("LOADER", loader_source(data, **case.options))
    result = run_script(release + start + body, timeout=90)
    assert result.returncode == case.status, result.stderr
    assert END_OF_PASS.sub("", result.stdout) == "done\n", result.stdout
    assert_no_crash_report(result)
    if case.status == 1:
        assert "RuntimeError: boom" in result.stderr
    if case.status == -signal.SIGINT:
        assert "KeyboardInterrupt" in result.stderr


# ---- a long run ---------------------------------------------------------------------

SOAK_SCRIPT = """
def rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))

training = {training}
seen = []
for epoch in range(30):
    with {validation} as validation:
        batches = [iter(training), iter(validation)]
        for batch in batches:
            next(batch)
        # Both epochs run (their producers wait for room): every thread
        # of both loaders is alive, and nothing else.
        threads = task_count()
        for batch in batches:
            for _ in batch:
                pass
    seen.append([rss(), threads, len(os.listdir("/proc/self/fd"))])
print("USAGE", json.dumps(seen))
"""


def test_thirty_epochs_with_a_new_validation_loader_each_stay_flat(make_dataset, monkeypatch):
    # One malloc arena: otherwise each new thread may start another arena,
    # and the process grows by a few MB until every arena exists.
    monkeypatch.setenv("MALLOC_ARENA_MAX", "1")
    data = make_dataset(48)
    validation = make_dataset(36)
    # Epochs of 12 and 6 batches, longer than the 2 batches prepared ahead.
    result = run_loader_script(SOAK_SCRIPT.format(
        training=loader_source(data, batch_size=4, size=(64, 64), heatmap=True, threads=2, prefetch=2),
        validation=loader_source(validation, batch_size=6, size=(64, 64), augment=False, threads=2,
                                 prefetch=2)),
        timeout=120)
    usage = result_line(result, "USAGE")
    assert len(usage) == 30
    rss = [u[0] for u in usage]
    # From the second epoch on: the same threads and open files, and memory
    # that grows by less than 2 MB in all, when one batch is 200 to 300 kB.
    assert {u[1] for u in usage[1:]} == {usage[1][1]}, usage
    assert {u[2] for u in usage[1:]} == {usage[1][2]}, usage
    assert max(rss[1:]) - rss[1] < 2048, rss
