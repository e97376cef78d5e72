"""http(s) byte sources against nginx on 127.0.0.1, directly and through a
proxy that injects faults: ranges, refusals, retries that continue from the
byte they reached, the bounded wait, a replaced object, and a read stopped
part-way. Every read runs in a subprocess with a timeout (remote_servers)."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

from remote_servers import SLOW_DOWN, NginxServer, read_in_child
from remote_servers import env, proxy  # noqa: F401 (fixtures)

SIZE = 300_000
DATA = random.Random(7).randbytes(SIZE)
# Short waits so that failing cases end quickly; retry_time bounds each read.
FAST = {"first_retry_wait": 0.02, "max_retry_wait": 0.2, "retry_time": 20}


@pytest.fixture(scope="session")
def nginx(tmp_path_factory):
    server = NginxServer(tmp_path_factory.mktemp("nginx"))
    server.put("shard.tar", DATA)
    server.put("empty.bin", b"")
    server.put("private/secret.tar", b"x" * 10)
    yield server
    server.stop()


def one(url, env, offset=0, length=None, **options):
    return read_in_child([(url, offset, length, options)], env)[0]


def test_ranges_read_as_the_bytes_on_the_server(nginx, env):
    cases = [(0, None), (0, 1), (1234, 5000), (SIZE - 7, 7), (SIZE, 0), (100_000, None), (5, 0)]
    results = read_in_child([(nginx.url("shard.tar"), offset, length, {}) for offset, length in cases], env)
    for (offset, length), result in zip(cases, results):
        end = SIZE if length is None else offset + length
        assert result.get("ok") == DATA[offset:end], (offset, length, result.get("message"))
    assert read_in_child([(nginx.url("empty.bin"), 0, None, {})], env)[0] == {"ok": b""}


def test_refusals_name_the_url_and_what_to_check(nginx, env):
    closed = f"http://127.0.0.1:{nginx.port + 1 if nginx.port < 65535 else 1}/x.tar"
    cases = [
        (nginx.url("missing.tar"), 0, 1, {}, "FileNotFoundError", "missing.tar: no such object (HTTP 404); check the URL"),
        (nginx.url("private/secret.tar"), 0, 1, {}, "DataError", "secret.tar: access denied (HTTP 403); check the URL"),
        (nginx.url("shard.tar"), SIZE - 1, 2, {}, "DataError", "is past its end (300000 bytes)"),
        ("ftp://127.0.0.1/x.tar", 0, 1, {}, "ValueError", "unsupported URL scheme 'ftp'"),
        (nginx.url("shard.tar"), 0, 1, {"retry_time": 0}, "ValueError", "retry_time must be a number of seconds above 0"),
        (nginx.url("shard.tar"), 0, 1, {"cache_bytes": True}, "TypeError", "cache_bytes must be an int"),
        (nginx.url("shard.tar"), 0, 1, {"bogus": 1}, "TypeError", "bogus"),
    ]
    results = read_in_child([case[:4] for case in cases], env)
    for case, result in zip(cases, results):
        assert result.get("error") == case[4], (case, result)
        assert case[5] in result["message"], (case, result)
    # Nothing listens there: retried until retry_time, then named.
    started = time.monotonic()
    refused = one(closed, env, 0, 1, **{**FAST, "retry_time": 1})
    assert refused["error"] == "DataError"
    assert closed in refused["message"] and "gave up after" in refused["message"], refused
    assert time.monotonic() - started < 30


@pytest.mark.parametrize("faults, resumes", [
    ([("status", 503, b"busy")], False),
    ([("status", 503, SLOW_DOWN), ("status", 500, b"")], False),
    ([("reset", 50_000)], True),
    ([("cut", 30_000), ("reset", 20_000)], True),
    ([("stall", 10_000, 30)], True),
])
def test_failures_are_retried_from_the_byte_reached(nginx, proxy, env, faults, resumes):
    # The first request (the size and version) passes; the read meets the faults.
    proxy.plan = ["pass"] + faults
    result = one(proxy.url("shard.tar"), env, 0, None, **FAST, stall_timeout=1)
    assert result.get("ok") == DATA, result
    ranges = proxy.ranges()
    assert len(ranges) == 2 + len(faults), ranges  # the probe, each failure, the last success
    assert ranges[0] == "bytes=0-0" and ranges[1] == f"bytes=0-{SIZE - 1}"
    starts = [int(r.split("=")[1].split("-")[0]) for r in ranges[1:]]
    if resumes:
        # Each later request starts past the previous one, within the bytes
        # the failed response had sent.
        for (fault, before, after) in zip(faults, starts, starts[1:]):
            assert before < after <= before + fault[1], (ranges, faults)
    else:
        assert starts == [0] * len(starts), ranges


def test_a_read_that_keeps_failing_ends_naming_the_url_and_last_status(proxy, env):
    proxy.plan = ["pass"] + [("status", 503, SLOW_DOWN)] * 200
    started = time.monotonic()
    result = one(proxy.url("shard.tar"), env, 0, 100, first_retry_wait=0.05, max_retry_wait=0.2, retry_time=1.5)
    spent = time.monotonic() - started
    assert result["error"] == "DataError"
    message = result["message"]
    assert message.startswith(proxy.url("shard.tar") + ": gave up after "), message
    assert "(retry_time 1.5 s); the last: HTTP 503 SlowDown: Please reduce your request rate." in message, message
    assert 3 <= len(proxy.requests) < 60, len(proxy.requests)
    assert spent < 30


@pytest.mark.parametrize("ignores_if_match", [False, True])
def test_an_object_replaced_while_read_is_an_error_never_a_mix(nginx, proxy, env, ignores_if_match):
    nginx.put("replaced.tar", DATA)
    if ignores_if_match:
        proxy.strip = {"if-match"}  # a server without conditional requests
    # The read is cut part-way; before the rest is asked for, the object is replaced.
    proxy.plan = ["pass", ("cut", 1000), ("call", lambda: nginx.put("replaced.tar", DATA[::-1]))]
    result = one(proxy.url("replaced.tar"), env, 0, None, **FAST)
    assert result.get("error") == "DataError", result
    assert result["message"].startswith(proxy.url("replaced.tar") + ": changed while it was being read"), result
    if ignores_if_match:
        assert "ETag" in result["message"] and "when opened" in result["message"], result
    assert len(proxy.requests) == 3


def test_a_stalled_read_stops_at_ctrl_c(proxy, env):
    proxy.plan = ["pass", ("stall", 1000, 60)]
    code = ("import vintrel, sys\n"
            "try:\n"
            f"    vintrel._read_url({proxy.url('shard.tar')!r}, stall_timeout=60)\n"
            "except KeyboardInterrupt:\n"
            "    sys.exit(42)\n")
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while len(proxy.requests) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(proxy.requests) == 2
        time.sleep(0.5)  # inside the stalled transfer
        stopped_at = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=20) == 42, child.stderr.read()
        assert time.monotonic() - stopped_at < 5
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stderr.close()
