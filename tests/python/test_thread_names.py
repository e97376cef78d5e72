"""The names of vintrel's threads, as the system shows them
(/proc/<pid>/task/<tid>/comm): a producer and its workers while a pass
runs, none once it is over. Each case runs in its own interpreter, so the
threads seen are that case's alone."""

import textwrap

import pytest

from conftest import loader_source, result_line, run_loader_script

pytestmark = pytest.mark.sanitize

# Polls the names of this process's threads starting "vintrel-" until they
# are `wanted` (a helper names itself in its first line, so a moment after
# it starts it still carries its creator's name) or 20 s have passed;
# prints the last count seen under `tag`.
NAMES_HELPER = '''
import collections, glob

def vintrel_threads():
    names = collections.Counter()
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as comm:
                name = comm.read().strip()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        if name.startswith("vintrel"):
            names[name] += 1
    return dict(names)

def report_threads(tag, wanted):
    deadline = time.monotonic() + 20
    seen = vintrel_threads()
    while seen != wanted and time.monotonic() < deadline:
        time.sleep(0.01)
        seen = vintrel_threads()
    print(tag, json.dumps(seen))
'''


def expected(producer, workers):
    return {producer: 1, **({"vintrel-work": workers} if workers else {})}


# (threads, batch_size, helper threads): a producer works itself and starts
# min(threads, batch_size) - 1 helpers.
POOLS = [(1, 4, 0), (3, 4, 2), (4, 2, 1)]


@pytest.mark.parametrize("threads, batch_size, workers", POOLS)
def test_a_loader_epoch_runs_on_named_threads(make_dataset, threads, batch_size, workers):
    data = make_dataset(40)
    wanted = expected("vintrel-loader", workers)
    result = run_loader_script(NAMES_HELPER + textwrap.dedent(f"""
        loader = {loader_source(data, threads=threads, batch_size=batch_size, prefetch=2)}
        iterator = iter(loader)
        next(iterator)  # the producer now waits for room: the pass runs on
        report_threads("RUNNING", {wanted!r})
        print("MAIN", json.dumps(open("/proc/self/comm").read().strip()))
        loader.close()
        report_threads("CLOSED", {{}})
    """))
    assert result_line(result, "RUNNING") == wanted
    assert not result_line(result, "MAIN").startswith("vintrel")  # the caller's own thread keeps its name
    assert result_line(result, "CLOSED") == {}


@pytest.mark.parametrize("threads, batch_size, workers", POOLS)
def test_a_module_function_pass_runs_on_named_threads(make_dataset, threads, batch_size, workers):
    data = make_dataset(40)
    wanted = expected("vintrel-prod", workers)
    result = run_loader_script(NAMES_HELPER + textwrap.dedent(f"""
        vintrel.start_producer({data.loader_source(batch_size, thread_num=threads)})
        vintrel.next_batch_detection()  # 9 batches to go, 5 fit in the queue
        report_threads("RUNNING", {wanted!r})
        take_all()
        report_threads("ENDED", {{}})
    """))
    assert result_line(result, "RUNNING") == wanted
    assert result_line(result, "ENDED") == {}
