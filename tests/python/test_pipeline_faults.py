"""Call sequences that once crashed, hung or handed over the wrong data:
a producer started by an exit handler after the module's own, a child of
fork() waiting for its parent's producer, and a batch taken with the reader
of the other label type. Each runs in a fresh interpreter."""

import subprocess
import sys
import textwrap

import pytest

from conftest import assert_no_crash_report, run_script


def run_bare(source: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """`source` alone in a fresh interpreter: nothing imported before it."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=timeout)


def test_exit_handler_that_starts_a_producer_gets_an_error_not_a_crash(detection_data):
    # atexit runs handlers in reverse order of registration: this one,
    # registered before the import, runs after the module's exit hook.
    result = run_bare(f"""
        import atexit
        def final_pass():
            try:
                vintrel.start_producer(loader)
                print("started")
            except RuntimeError as error:
                print("refused:", error)
        atexit.register(final_pass)
        import vintrel
        loader = {detection_data.loader_source(4)}
        """)
    assert result.returncode == 0, result.stderr
    assert "refused: start_producer: the interpreter is shutting down" in result.stdout
    assert_no_crash_report(result)


def test_exit_handler_that_iterates_a_loader_gets_an_error_not_a_crash(detection_data):
    d = detection_data
    result = run_bare(f"""
        import atexit
        def final_pass():
            try:
                for batch in loader:
                    pass
                print("iterated")
            except RuntimeError as error:
                print("refused:", error)
        atexit.register(final_pass)
        import vintrel
        loader = vintrel.Loader({d.list_file!r}, {d.class_file!r}, {d.image_dir!r}, {d.label_dir!r},
                                image_type=".png", batch_size=4, size=(16, 20))
        """)
    assert result.returncode == 0, result.stderr
    assert "refused: Loader: the interpreter is shutting down" in result.stdout
    assert_no_crash_report(result)


def test_child_of_fork_sees_no_producer_and_exits_at_once(detection_data):
    # The parent's producer has filled the queue and waits for room when the
    # child is forked (so that no image file is open mid-decode: a child
    # that exits normally flushes inherited input streams, which can move a
    # file offset the parent shares). The child must neither wait for that
    # producer nor for the exit hook.
    result = run_script(f"""
        loader = {detection_data.loader_source(5)}
        vintrel.start_producer(loader)
        time.sleep(1.0)
        pid = os.fork()
        if pid == 0:
            try:
                vintrel.next_batch_detection()
                print("child: got a batch")
            except StopIteration:
                print("child: StopIteration")
            sys.stdout.flush()
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", status)
        print("parent took", take_all())
        """, timeout=90)
    assert result.returncode == 0, result.stderr
    assert "child: StopIteration" in result.stdout
    assert "child status 0" in result.stdout
    assert "parent took [5, 5, 5, 5, 5, 5, 5]" in result.stdout
    assert_no_crash_report(result)


def test_loader_epoch_started_before_fork_is_reported_in_the_child(detection_data):
    d = detection_data
    result = run_script(f"""
        loader = vintrel.Loader({d.list_file!r}, {d.class_file!r}, {d.image_dir!r}, {d.label_dir!r},
                                image_type=".png", batch_size=4, size=(16, 20), shuffle=False)
        epoch = iter(loader)
        next(epoch)
        pid = os.fork()
        if pid == 0:
            try:
                next(epoch)
                print("child: old epoch gave a batch")
            except RuntimeError as error:
                print("child: refused:", error)
            fresh = [b.names for b in loader]
            print("child: fresh epoch batches", len(fresh))
            sys.stdout.flush()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", status)
        print("parent rest", sum(1 for _ in epoch))
        """, timeout=90)
    assert result.returncode == 0, result.stderr
    assert "child: refused: this epoch was started before fork()" in result.stdout
    assert "child: fresh epoch batches 8" in result.stdout
    assert "child status 0" in result.stdout
    assert "parent rest 7" in result.stdout


@pytest.mark.parametrize("queued, reader, other", [
    ("detection", "classification", "detection"),
    ("classification", "detection", "classification"),
])
def test_reader_of_the_other_label_type_is_refused_and_the_batch_stays(
        detection_data, classification_data, queued, reader, other):
    data = detection_data if queued == "detection" else classification_data
    result = run_script(f"""
        vintrel.start_producer({data.loader_source(5)})
        while vintrel.__dict__["next_batch_{reader}"] is not None:
            try:
                vintrel.next_batch_{reader}()
                print("taken by the wrong reader")
            except RuntimeError as error:
                print("refused:", error)
            break
        batch = vintrel.next_batch_{other}()
        print("right reader took", len(batch.images))
        """)
    assert result.returncode == 0, result.stderr
    assert (f"refused: the queued batch holds {queued} samples; take it with "
            f"next_batch_{queued}(), not next_batch_{reader}()") in result.stdout
    assert "right reader took 5" in result.stdout
