"""The local cache of remote objects: two processes fetch an object once,
the folder never holds more than cache_bytes, the least recently used
object goes first, a corrupted copy is fetched again, a budget too small for
one object is refused at once, and local files are never copied. Requests
are counted at a proxy in front of nginx."""

import json
import random
import subprocess
import sys
import time
from pathlib import Path

import pytest

from remote_servers import CHILD, NginxServer, child_environment, read_in_child
from remote_servers import env, proxy  # noqa: F401 (fixtures)

SIZE = 100_000
OBJECTS = {f"o{k}.tar": random.Random(k).randbytes(SIZE) for k in range(5)}


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    server = NginxServer(tmp_path_factory.mktemp("nginx-cache"))
    for name, data in OBJECTS.items():
        server.put(name, data)
    yield server
    server.stop()


def whole_fetches(proxy, name):
    """Requests of `name` beyond its first byte (the probe): the fetches."""
    return sum(1 for _, path, headers in proxy.requests if path == "/" + name and headers.get("range") != "bytes=0-0")


def cached_bytes(folder: Path):
    return sum(p.stat().st_size for p in folder.iterdir() if p.suffix in (".data", ".part"))


def test_two_processes_fetch_an_object_once(proxy, env, tmp_path):
    cache = tmp_path / "cache"
    options = {"cache_dir": str(cache), "cache_bytes": 10 * SIZE}
    # Requests are slowed, so that the second process asks while the first fetches.
    proxy.plan = [("call", lambda: time.sleep(0.5))] * 3
    reads = json.dumps([(proxy.url("o0.tar"), 0, None, options), (proxy.url("o0.tar"), 500, 100, options)])
    children = [subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, env=env) for _ in range(2)]
    outputs = [child.communicate(reads, timeout=120)[0] for child in children]
    for output in outputs:
        results = json.loads(output)
        assert bytes.fromhex(results[0]["ok"]) == OBJECTS["o0.tar"]
        assert bytes.fromhex(results[1]["ok"]) == OBJECTS["o0.tar"][500:600]
    assert whole_fetches(proxy, "o0.tar") == 1, proxy.requests


def test_the_budget_holds_and_the_least_recently_used_goes_first(proxy, env, tmp_path):
    cache = tmp_path / "cache"
    budget = int(2.5 * SIZE)  # room for two objects
    options = {"cache_dir": str(cache), "cache_bytes": budget}
    order = ["o0.tar", "o1.tar", "o0.tar", "o2.tar", "o0.tar", "o1.tar", "o3.tar", "o4.tar", "o3.tar"]
    for name in order:
        result = read_in_child([(proxy.url(name), 10, 1000, options)], env)[0]
        assert result.get("ok") == OBJECTS[name][10:1010], result
        assert cached_bytes(cache) <= budget
    # o0 was read again before o2 came, so o1 made room for o2; o2 then
    # made room for o1 (o0 was read after o2 was fetched); o0 and o1 for o3
    # and o4; o3's last read was local.
    fetches = {name: whole_fetches(proxy, name) for name in OBJECTS}
    assert fetches == {"o0.tar": 1, "o1.tar": 2, "o2.tar": 1, "o3.tar": 1, "o4.tar": 1}, fetches
    assert cached_bytes(cache) == 2 * SIZE


@pytest.mark.parametrize("damage", ["truncate", "other version", "other bytes of equal size"])
def test_a_damaged_copy_is_fetched_again(proxy, env, tmp_path, damage):
    cache = tmp_path / "cache"
    options = {"cache_dir": str(cache), "cache_bytes": 10 * SIZE}
    url = proxy.url("o1.tar")
    assert read_in_child([(url, 0, 10, options)], env)[0].get("ok") == OBJECTS["o1.tar"][:10]
    data_file = next(cache.glob("*.data"))
    meta_file = data_file.with_suffix(".meta")
    if damage == "truncate":
        data_file.write_bytes(data_file.read_bytes()[:-1])
    elif damage == "other version":
        meta_file.write_text(meta_file.read_text().replace('"', "'"))
    else:
        data_file.write_bytes(bytes(SIZE))
    result = read_in_child([(url, 0, SIZE, options)], env)[0]
    if damage == "other bytes of equal size":
        # Size and version match: the copy is trusted as it is (the cache
        # checks no hash of the bytes); this case pins that down.
        assert result.get("ok") == bytes(SIZE)
        assert whole_fetches(proxy, "o1.tar") == 1
    else:
        assert result.get("ok") == OBJECTS["o1.tar"], result
        assert whole_fetches(proxy, "o1.tar") == 2


def test_a_budget_below_one_object_is_refused_and_local_files_are_not_copied(proxy, env, tmp_path):
    cache = tmp_path / "cache"
    result = read_in_child([(proxy.url("o2.tar"), 0, 10, {"cache_dir": str(cache), "cache_bytes": SIZE - 1})], env)[0]
    assert result.get("error") == "ValueError", result
    assert f"o2.tar: cache_bytes {SIZE - 1} is smaller than the object ({SIZE} bytes)" in result["message"]
    assert whole_fetches(proxy, "o2.tar") == 0
    local = tmp_path / "local.tar"
    local.write_bytes(b"local bytes")
    result = read_in_child([(str(local), 6, 5, {"cache_dir": str(cache), "cache_bytes": 1})], env)[0]
    assert result.get("ok") == b"bytes"
    assert not cache.exists() or not any(cache.iterdir())


def test_the_default_folder_is_under_the_users_cache(proxy, tmp_path):
    cases = [(child_environment(home=tmp_path / "home"), tmp_path / "home" / ".cache" / "vintrel"),
             (child_environment({"XDG_CACHE_HOME": str(tmp_path / "xdg")}, home=tmp_path / "home"),
              tmp_path / "xdg" / "vintrel")]
    for env, folder in cases:
        result = read_in_child([(proxy.url("o3.tar"), 0, 4, {"cache_bytes": SIZE})], env)[0]
        assert result.get("ok") == OBJECTS["o3.tar"][:4]
        assert len(list(folder.glob("*.data"))) == 1, folder
