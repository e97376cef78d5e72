"""How Loader objects end: their threads after close(), del, a finished or
abandoned epoch; the process ending mid-epoch; Ctrl-C and close() while a
thread waits for a batch. Whatever may hang or end the process runs in a
fresh interpreter. With one loading thread, a batch of 8 samples of the slow
dataset takes a second or more."""

import gc
import signal

import pytest

from conftest import assert_no_crash_report
from conftest import loader_source, open_loader, result_line, run_loader_script, task_count

pytestmark = pytest.mark.slow  # a table of process exits, each in its own subprocess: scripts/test.sh runs them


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


# Each script takes one batch of an epoch and ends the process with more
# batches queued or being prepared. (kind, status, body)
EXIT_SCRIPTS = {
    "batches queued, normal end": ("small", 0, """
        next(iterator)
        time.sleep(0.3)  # the producer fills the queue and waits for room
        print("done")
    """),
    "sys.exit mid-epoch": ("slow", 0, """
        print("done")
        sys.exit(0)
    """),
    "uncaught exception": ("slow", 1, """
        print("done")
        raise RuntimeError("boom")
    """),
    "loader dropped, iterator kept": ("slow", 0, """
        del loader
        print("done")
    """),
    "two loaders mid-batch": ("slow", 0, """
        second = LOADER
        next(iter(second))
        print("done")
    """),
    "daemon thread waiting in next()": ("slow", 0, """
        def consume():
            for batch in iterator:
                pass
        threading.Thread(target=consume, daemon=True).start()
        time.sleep(0.2)
        print("done")
    """),
}


@pytest.mark.parametrize("scenario", list(EXIT_SCRIPTS))
def test_the_process_ends_cleanly_mid_epoch(request, scenario):
    kind, status, body = EXIT_SCRIPTS[scenario]
    data = request.getfixturevalue({"small": "detection_data", "slow": "slow_dataset"}[kind])
    source = loader_source(data, batch_size={"small": 2, "slow": 4}[kind], threads=2, prefetch=3)
    result = run_loader_script(f"""
        loader = {source}
        iterator = iter(loader)
        next(iterator)
        {body.replace("LOADER", source).strip()}
    """, timeout=90)
    assert result.returncode == status, result.stderr
    assert result.stdout.endswith("done\n")
    assert_no_crash_report(result)
    if status == 1:
        assert "RuntimeError: boom" in result.stderr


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


def test_a_signal_during_a_wait_ends_the_process_cleanly(slow_dataset):
    result = run_loader_script(f"""
        loader = {loader_source(slow_dataset, batch_size=8, shuffle=False, threads=1)}
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        print("done", flush=True)
        next(iter(loader))
    """, timeout=90)
    # Python ends on an uncaught KeyboardInterrupt by the signal itself.
    assert result.returncode == -signal.SIGINT, result.stderr
    assert "KeyboardInterrupt" in result.stderr and result.stdout == "done\n"
    assert_no_crash_report(result)
