"""One loader, several Python threads: starting, restoring and closing epochs
at the same moment; an epoch ended under a thread that was iterating it; a
daemon thread inside a Loader call when the interpreter exits; and an exit
while a loading thread is stuck in a read. Whatever may abort or hang runs
in a fresh interpreter."""

import fcntl
import json
import os
import signal
import textwrap
import threading
import time

import pytest

from conftest import assert_no_crash_report, loader_source, open_loader, result_line, run_loader_script


# ---- starting, restoring and closing from two threads at once ----------------

# What each of the two threads does in every round (the loader is made once;
# "close" gets a fresh loader every round).
RACES = [("iter", "iter"), ("iter", "load_state_dict"), ("load_state_dict", "load_state_dict"),
         ("iter", "close")]


@pytest.mark.slow  # a subprocess per case
@pytest.mark.parametrize("first,second", RACES, ids=[f"{a}-{b}" for a, b in RACES])
def test_two_threads_starting_or_ending_epochs_at_once_never_abort(detection_data, first, second):
    result = run_loader_script(f"""
        def make():
            return {loader_source(detection_data, batch_size=2, threads=2, prefetch=2)}

        import random
        import time

        random.seed(7)
        loader = make()
        state = loader.state_dict()
        outcomes = set()

        def act(what, target):
            try:
                if what == "iter":
                    next(iter(target))
                elif what == "load_state_dict":
                    target.load_state_dict(state)
                else:
                    target.close()
                outcomes.add(what + ": ok")
            except StopIteration:  # the other thread closed the loader
                outcomes.add(what + ": StopIteration")
            except RuntimeError as error:  # iter() after close(), or an epoch ended by the other thread
                outcomes.add(what + ": " + str(error).split(";")[0])

        for round in range(300):
            if {second!r} == "close":
                loader.close()
                loader = make()
            barrier = threading.Barrier(2)
            def run(what):
                barrier.wait()
                if what == "close":
                    # A close() right at the barrier wins nearly every round
                    # on a loaded machine (an iter() needs its first batch
                    # before it counts as ok): spread it over the time the
                    # first batch takes, so both orders happen.
                    time.sleep(random.random() * 0.05)
                act(what, loader)
            threads = [threading.Thread(target=run, args=(w,)) for w in ({first!r}, {second!r})]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        loader.close()
        print("OUTCOMES", json.dumps(sorted(outcomes)))
    """, timeout=240)
    assert result.returncode == 0, result.stderr[-3000:]
    assert_no_crash_report(result)
    outcomes = result_line(result, "OUTCOMES")
    assert f"{first}: ok" in outcomes and f"{second}: ok" in outcomes
    allowed = {"iter: ok", "load_state_dict: ok", "close: ok"}
    if second == "close":
        allowed |= {"iter: the loader is closed", "iter: StopIteration"}
    # A next() whose epoch the other thread's iter() or load_state_dict()
    # ended before its first batch says so.
    assert all(o in allowed or ("was ended by" in o and "on another thread" in o) for o in outcomes), outcomes


# ---- an epoch ended by another thread -----------------------------------------


def end_by_iter(loader, state):
    iter(loader)


def end_by_load_state_dict(loader, state):
    loader.load_state_dict(state)


def end_by_close(loader, state):
    loader.close()


def next_outcome(iterator) -> str:
    try:
        next(iterator)
        return "batch"
    except StopIteration:
        return "StopIteration"
    except RuntimeError as error:
        return "RuntimeError: " + str(error)


# (who ends the epoch, on which thread, taken before, outcome of the next next())
ENDINGS = [
    (end_by_iter, "other", 9, "RuntimeError: iter(loader)"),
    (end_by_load_state_dict, "other", 9, "RuntimeError: load_state_dict()"),
    (end_by_iter, "same", 9, "StopIteration"),
    (end_by_load_state_dict, "same", 9, "StopIteration"),
    (end_by_close, "other", 9, "StopIteration"),  # close() is how a waiting thread is told to stop
    (end_by_iter, "other", 16, "StopIteration"),  # every batch was handed out: the epoch was over
]


@pytest.mark.parametrize("ending,thread,taken,outcome", ENDINGS,
                         ids=[f"{e.__name__}-{t}-thread-after-{n}" for e, t, n, _ in ENDINGS])
def test_an_epoch_ended_by_another_thread_raises_there(make_dataset, ending, thread, taken, outcome):
    data = make_dataset(32)
    loader = open_loader(data, batch_size=2, shuffle=False)
    state = loader.state_dict()
    iterator = iter(loader)
    assert len(iterator) == 16
    for _ in range(taken):
        next(iterator)
    if thread == "same":
        ending(loader, state)
    else:
        other = threading.Thread(target=ending, args=(loader, state))
        other.start()
        other.join()
    got = next_outcome(iterator)
    if outcome.startswith("RuntimeError"):
        assert got.startswith("RuntimeError") and outcome.split(": ")[1] in got, got
        assert "another thread" in got and f"{taken} of 16 batches" in got, got
    else:
        assert got == outcome
    loader.close()


def test_a_child_forked_while_another_thread_waits_for_a_batch_iterates(detection_data):
    # The thread that waits for a batch takes the GIL back through a lock
    # of the module's; a fork() while it held that lock left the child's
    # first call waiting for ever (1 hang in 3 runs of 10 forks).
    result = run_loader_script(f"""
        loader = {loader_source(detection_data, batch_size=2, threads=2, prefetch=2)}
        # One epoch first: OpenCV's own first-use initialisers (its codec
        # list) are not safe to fork in the middle of, and are not the
        # subject here.
        for _ in loader:
            pass
        stop = False
        def spin():
            while not stop:
                for _ in loader:
                    pass
        threading.Thread(target=spin, daemon=True).start()
        statuses = []
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                signal.alarm(30)  # a hang ends the child with SIGALRM
                os._exit(0 if sum(1 for _ in loader) == len(loader) else 3)
            statuses.append(os.waitpid(pid, 0)[1])
        stop = True
        print("STATUSES", json.dumps(statuses))
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result_line(result, "STATUSES") == [0] * 20


def test_a_thread_waiting_for_a_batch_learns_that_another_thread_started_an_epoch(slow_dataset):
    loader = open_loader(slow_dataset, batch_size=8, shuffle=False, threads=1)
    iterator = iter(loader)
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(next_outcome(iterator)))
    waiter.start()
    time.sleep(0.3)  # the waiter waits inside next(): batch 0 takes over a second
    fresh = iter(loader)
    waiter.join(60)
    assert not waiter.is_alive()
    assert len(outcome) == 1 and "iter(loader)" in outcome[0] and "0 of 2 batches" in outcome[0], outcome
    assert next(fresh).index == 0  # the new epoch runs
    loader.close()


# ---- a daemon thread inside a Loader call at interpreter exit ---------------

# Each body runs on a daemon thread, over and over, while the main thread
# ends the interpreter. `make()` builds a loader of the small dataset.
DAEMON_LOOPS = {
    "iter": """
        loader = make()
        while True:
            iter(loader)
    """,
    "load_state_dict": """
        loader = make()
        state = loader.state_dict()
        next(iter(loader))
        while True:
            loader.load_state_dict(state)
            next(iter(loader))
    """,
    "close": """
        while True:
            loader = make()
            next(iter(loader))
            loader.close()
    """,
    "last reference dropped": """
        while True:
            loader = make()
            next(iter(loader))
            del loader
    """,
    "Loader.coco": """
        while True:
            vintrel.Loader.coco(COCO_IMAGES, COCO_JSON)
    """,
}


@pytest.fixture
def coco_json(tmp_path):
    """A COCO file of 20000 images (not on disk: opening the loader does not
    read them) that takes a while to parse."""
    images = [{"id": i, "file_name": f"{i}.jpg", "width": 64, "height": 48} for i in range(20000)]
    annotations = [{"id": i, "image_id": i, "category_id": 1, "bbox": [1, 2, 10, 12], "iscrowd": 0}
                   for i in range(20000)]
    path = tmp_path / "instances.json"
    path.write_text(json.dumps({"images": images, "annotations": annotations,
                                "categories": [{"id": 1, "name": "cat"}]}))
    return path


@pytest.mark.slow  # a subprocess per case
@pytest.mark.parametrize("call", list(DAEMON_LOOPS))
def test_a_daemon_thread_inside_a_loader_call_does_not_abort_the_exit(detection_data, coco_json, call):
    loop = textwrap.indent(textwrap.dedent(DAEMON_LOOPS[call]).strip("\n"), "    ")
    script = "\n".join([
        f"COCO_IMAGES, COCO_JSON = {str(coco_json.parent)!r}, {str(coco_json)!r}",
        "def make():",
        f"    return {loader_source(detection_data, batch_size=2, threads=2, prefetch=2)}",
        "def loop():",
        loop,
        "threading.Thread(target=loop, daemon=True).start()",
        "time.sleep(0.3)",
        'print("done")',
    ])
    for attempt in range(5):
        result = run_loader_script(script, timeout=60)
        assert result.returncode == 0, f"attempt {attempt}: {result.returncode}\n{result.stderr[-3000:]}"
        assert result.stdout.endswith("done\n")
        assert_no_crash_report(result)


# ---- the exit wait --------------------------------------------------------------


def lease_break_seconds():
    try:
        with open("/proc/sys/fs/lease-break-time") as f:
            return int(f.read())
    except OSError:
        return 0


@pytest.mark.slow  # a subprocess per case
@pytest.mark.skipif(lease_break_seconds() < 20, reason="needs file leases held for 20 s or more")
def test_the_exit_does_not_wait_for_a_read_that_does_not_return(detection_data):
    # A write lease on the first image makes the loading thread's open() of
    # it wait until the lease is given up or the kernel breaks it
    # (lease-break-time, 45 s by default): a read stuck as on a network
    # file system that does not answer. The lease holder ignores SIGIO, the
    # kernel's request to give the lease up.
    first_image = str(detection_data.image_path(0))
    result = run_loader_script(f"""
        import fcntl
        signal.signal(signal.SIGIO, signal.SIG_IGN)
        held = os.open({first_image!r}, os.O_RDONLY)
        fcntl.fcntl(held, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        loader = {loader_source(detection_data, batch_size=2, shuffle=False, threads=1)}
        iterator = iter(loader)
        time.sleep(0.5)  # the loading thread is now inside open()
        print("exiting", flush=True)
    """, timeout=35)
    assert result.returncode == 0, result.stderr
    assert_no_crash_report(result)
    # The process ends well before the lease would have been broken.
    assert "left behind" in result.stderr and "s000" in result.stderr, result.stderr
    assert "vintrel-loader" in result.stderr, result.stderr
