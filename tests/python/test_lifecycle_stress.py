"""The pipeline over many passes and many callers, each scenario in its own
interpreter with a timeout: four producers feeding one consumer, two Python
threads taking from one queue, and thirty passes in one process with flat
memory, threads and open files.

A batch is recognised by the box counts of its samples: sample i of
producer p's dataset has 1 + 100 * p + i boxes, which no other sample has."""

import json
import os
import sys
from pathlib import Path

import pytest

from conftest import assert_no_crash_report, run_script
from test_bad_inputs import make_data

pytestmark = [pytest.mark.sanitize,
              pytest.mark.slow]  # thirty passes in a subprocess: scripts/test.sh runs them

TIMEOUT = 120
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def datasets(root: Path, producers: int, entries: int, **options):
    return [make_data(root / f"p{p}", names=[f"p{p}s{i:02d}" for i in range(entries)], first_boxes=1 + 100 * p,
                      **options) for p in range(producers)]


def loader_source(data, batch_size: int, thread_num: int = 1) -> str:
    args = list(data.args(batch_size, thread_num))
    args[8] = "vintrel.DETECTION"
    return "vintrel.args_init(" + ", ".join(a if i == 8 else repr(a) for i, a in enumerate(args)) + ")"


def expected_batches(producers: int, entries: int, batch_size: int, bad=()):
    """The box-count signature of every batch of every producer's pass,
    leaving out batches that hold a bad entry."""
    batches = []
    for p in range(producers):
        for begin in range(0, entries - batch_size + 1, batch_size):
            if any((p, i) in bad for i in range(begin, begin + batch_size)):
                continue
            batches.append([1 + 100 * p + i for i in range(begin, begin + batch_size)])
    return sorted(batches)


# Takes batches until StopIteration; records each batch's box counts or
# "DataError", then checks that the pass stays ended.
TAKE = """
import json

def take(outcomes):
    while True:
        try:
            record = vintrel.next_batch_detection()
            outcomes.append([len(boxes) for boxes in record.box_labels])
        except vintrel.DataError as error:
            outcomes.append("DataError " + str(error))
        except StopIteration:
            break
    for _ in range(3):
        try:
            vintrel.next_batch_detection()
            outcomes.append("batch after StopIteration")
        except StopIteration:
            pass
"""


def test_four_producers_and_one_consumer_deliver_every_batch_exactly_once(tmp_path):
    data = datasets(tmp_path, 4, 12)
    (data[1].root / "p1s05.png").unlink()  # producer 1's batch 4..5 becomes an error entry
    starts = "\n".join(f"vintrel.start_producer({loader_source(d, 2, 1 + p % 2)})" for p, d in enumerate(data))
    result = run_script(TAKE + starts + """
outcomes = []
take(outcomes)
print(json.dumps(outcomes))
""", timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert_no_crash_report(result)
    outcomes = json.loads(result.stdout.strip().splitlines()[-1])
    errors = [o for o in outcomes if isinstance(o, str)]
    assert len(errors) == 1 and "p1s05.png: image file missing" in errors[0], errors
    batches = sorted(o for o in outcomes if not isinstance(o, str))
    assert batches == expected_batches(4, 12, 2, bad={(1, 5)})


def test_two_python_threads_taking_at_once_share_the_batches_exactly_once(tmp_path):
    data = datasets(tmp_path, 2, 20)
    (data[0].root / "p0s07.png").unlink()
    result = run_script(TAKE + f"""
vintrel.start_producer({loader_source(data[0], 2, 2)})
vintrel.start_producer({loader_source(data[1], 2, 2)})
taken = [[], []]
threads = [threading.Thread(target=take, args=(taken[k],)) for k in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(90)
    assert not thread.is_alive(), "a taker hangs"
print(json.dumps(taken))
""", timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert_no_crash_report(result)
    taken = json.loads(result.stdout.strip().splitlines()[-1])
    everything = taken[0] + taken[1]
    assert "batch after StopIteration" not in everything
    errors = [o for o in everything if isinstance(o, str)]
    assert len(errors) == 1 and "p0s07.png: image file missing" in errors[0], errors
    assert sorted(o for o in everything if not isinstance(o, str)) == expected_batches(2, 20, 2, bad={(0, 7)})


PASSES = 30

# Runs PASSES passes of one producer each and prints, after each pass, the
# resident memory (kB), the thread count and the number of open files.
REPEATED_PASSES = """
def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
def open_files():
    return len(os.listdir("/proc/self/fd"))
figures = []
for number in range({passes}):
    outcomes = []
    threads_before = status("Threads")
    vintrel.start_producer(loader)
    take(outcomes)
    assert len(outcomes) == {batches} and all(not isinstance(o, str) for o in outcomes), outcomes
    # The producer has unregistered itself; its thread (and the pool's) end
    # right after. Wait for exactly that: the thread count back where it
    # was. The cap only keeps a thread that never ends from hanging the run
    # (the figures then show it).
    deadline = time.monotonic() + 60
    while status("Threads") > threads_before and time.monotonic() < deadline:
        time.sleep(0.01)
    figures.append((status("VmRSS"), status("Threads"), open_files()))
print(json.dumps(figures))
"""


def test_thirty_passes_keep_memory_threads_and_open_files_flat(tmp_path):
    # Images large enough that a batch left behind each pass would show:
    # 10 batches of 4 samples of 300 x 400 pixels per pass.
    data = make_data(tmp_path / "big", names=[f"b{i:02d}" for i in range(40)], shape=(300, 400))
    result = run_script(TAKE + f"loader = {loader_source(data, 4, 2)}\n"
                        + REPEATED_PASSES.format(passes=PASSES, batches=10), timeout=300)
    assert result.returncode == 0, result.stderr
    assert_no_crash_report(result)
    figures = json.loads(result.stdout.strip().splitlines()[-1])
    assert len(figures) == PASSES
    rss, threads, files = zip(*figures)
    print("resident kB per pass:", rss, "\nthreads:", threads, "\nopen files:", files, file=sys.stderr)
    assert set(threads[1:]) == {threads[1]}, threads
    assert set(files[1:]) == {files[1]}, files
    if not UNDER_ASAN:  # ASan holds freed memory back in its quarantine
        # A pass allocates about 25 MB of batches; growth from the second
        # to the last pass stays within a few MB of allocator noise.
        assert max(rss[2:]) - rss[1] < 8 * 1024, rss
