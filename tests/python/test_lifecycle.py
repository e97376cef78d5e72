"""Waiting and ending, each in its own interpreter: Ctrl-C during a wait,
other Python threads during a wait, and clean exits while producers run.

The stalling dataset keeps the producer inside its first batch for seconds,
so a next-batch call waits on an empty queue with a producer running."""

import signal

import pytest

from conftest import assert_no_crash_report, run_script


def test_ctrl_c_interrupts_a_wait_for_a_busy_producer(stalling_dataset):
    result = run_script(f"""
        vintrel.start_producer({stalling_dataset.loader_source(2)})
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            vintrel.next_batch_detection()
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            print(f"interrupt latency {{time.monotonic() - start - 0.3:.3f}} s", file=sys.stderr)
        print(take_all())
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    # The interrupted call took nothing: both batches of the pass follow.
    assert result.stdout.splitlines() == ["interrupted", "batch_size:2epoch:4", "[2, 2]"]
    assert_no_crash_report(result)


def test_other_python_threads_run_while_a_call_waits(stalling_dataset):
    result = run_script(f"""
        vintrel.start_producer({stalling_dataset.loader_source(2)})
        ticks = []
        waiting = threading.Event()

        def ticker():
            while not waiting.is_set():
                time.sleep(0.001)
            while waiting.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.01)

        threading.Thread(target=ticker).start()
        waiting.set()
        start = time.monotonic()
        batch = vintrel.next_batch_detection()
        end = time.monotonic()
        waiting.clear()
        print("waited", round(end - start, 2), "s", file=sys.stderr)
        print("ticks during the wait:", sum(start < tick < end for tick in ticks))
        print(len(batch.images), take_all())
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith("batch_size:")]
    # The ticker runs every 10 ms through a wait of one to a few seconds
    # (about 200 ticks here); a wait that kept the GIL let it run fewer
    # than 10 times.
    assert int(lines[0].rsplit(" ", 1)[1]) >= 50, result.stdout + result.stderr
    assert lines[1] == "2 [2]"
    assert_no_crash_report(result)


DATASETS = {"small": "detection_data", "slow": "slow_dataset", "stalling": "stalling_dataset"}

# Each script leaves producers running when the interpreter ends: blocked on
# a full queue (small images), in the middle of augmenting 1000 x 1000
# images (slow), or decoding an image for seconds (stalling).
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
    "Ctrl-C during a wait": ("stalling", 2, -signal.SIGINT, """
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        print("done")
        vintrel.next_batch_detection()
    """),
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
    result = run_script(f"""
        loader = {data.loader_source(batch_size)}
        vintrel.start_producer(loader)
    """ + body, timeout=60)
    assert result.returncode == status, result.stderr
    assert result.stdout.startswith("done\n")
    assert_no_crash_report(result)
    if status == 1:
        assert "RuntimeError: boom" in result.stderr
    if status == -signal.SIGINT:
        assert "KeyboardInterrupt" in result.stderr
