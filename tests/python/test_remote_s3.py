"""s3:// byte sources against SeaweedFS on 127.0.0.1, which checks every
SigV4 signature: keys from the environment or a profile, path-style
addressing of a custom endpoint, 403 and 404 messages that say what to check
and never hold the secret, and S3's SlowDown retried."""

import random

import pytest

from remote_servers import SLOW_DOWN, FaultProxy, SeaweedServer, child_environment, read_in_child

BUCKET = "shards"
KEY_ID = "AKIDVINTRELTEST"
SECRET = "vintrel-Secret/Key+0123456789abcdefghij"
TOKEN = "vintrel-session-token-ZYXW9876"
DATA = random.Random(11).randbytes(200_000)
KEY = "train/part 0001+a.tar"  # a space and a plus: the signed path is percent-encoded


@pytest.fixture(scope="session")
def seaweed(tmp_path_factory):
    server = SeaweedServer(tmp_path_factory.mktemp("seaweed"), BUCKET, KEY_ID, SECRET)
    server.put(KEY, DATA)
    yield server
    server.stop()


def assert_no_secret(*texts):
    for text in texts:
        assert SECRET not in text and TOKEN not in text, text


def keys_env(home, **extra):
    return child_environment({"AWS_ACCESS_KEY_ID": KEY_ID, "AWS_SECRET_ACCESS_KEY": SECRET, **extra}, home=home)


def write_profile(path, name, key_id, secret):
    path.write_text(f"# test profile\n[{name}]\naws_access_key_id = {key_id}\naws_secret_access_key={secret}\n")


def test_signed_reads_with_keys_from_each_place(seaweed, tmp_path):
    url = f"s3://{BUCKET}/{KEY}"
    aws = tmp_path / ".aws"
    aws.mkdir()
    write_profile(aws / "credentials", "default", KEY_ID, SECRET)
    shared = tmp_path / "elsewhere.ini"
    write_profile(shared, "reader", KEY_ID, SECRET)
    config = tmp_path / "config.ini"
    config.write_text(f"[profile cfg]\nregion = us-east-1\naws_access_key_id = {KEY_ID}\n"
                      f"aws_secret_access_key = {SECRET}\n")
    empty_home = tmp_path / "empty"
    empty_home.mkdir()
    cases = [
        ("environment keys, endpoint option", keys_env(empty_home), {"endpoint_url": seaweed.endpoint}),
        ("environment keys, AWS_ENDPOINT_URL", keys_env(empty_home, AWS_ENDPOINT_URL=seaweed.endpoint + "/"), {}),
        ("~/.aws/credentials default", child_environment({"AWS_ENDPOINT_URL": seaweed.endpoint}, home=tmp_path), {}),
        ("AWS_PROFILE in AWS_SHARED_CREDENTIALS_FILE",
         child_environment({"AWS_PROFILE": "reader", "AWS_SHARED_CREDENTIALS_FILE": str(shared),
                            "AWS_ENDPOINT_URL": seaweed.endpoint}, home=empty_home), {}),
        ("profile option in AWS_CONFIG_FILE",
         child_environment({"AWS_CONFIG_FILE": str(config)}, home=empty_home),
         {"profile": "cfg", "endpoint_url": seaweed.endpoint}),
    ]
    for name, env, options in cases:
        results = read_in_child([(url, 0, None, options), (url, 150_000, 3000, options)], env)
        assert results[0].get("ok") == DATA, (name, results[0])
        assert results[1].get("ok") == DATA[150_000:153_000], (name, results[1])


def test_refusals_say_what_to_check_and_never_the_secret(seaweed, tmp_path):
    endpoint = {"endpoint_url": seaweed.endpoint}
    url = f"s3://{BUCKET}/{KEY}"
    cases = [
        ("wrong secret", keys_env(tmp_path, AWS_SECRET_ACCESS_KEY=SECRET[::-1]), url,
         "DataError", f"{url}: access denied (HTTP 403 SignatureDoesNotMatch",
         f"check the credentials (AWS_ACCESS_KEY_ID), region 'us-east-1', endpoint {seaweed.endpoint}"),
        ("a session token", keys_env(tmp_path, AWS_SESSION_TOKEN=TOKEN), url,
         "DataError", f"{url}: access denied (HTTP 403", "check the credentials (AWS_ACCESS_KEY_ID)"),
        ("wrong key id", keys_env(tmp_path, AWS_ACCESS_KEY_ID="AKIDNOBODY"), url,
         "DataError", "access denied (HTTP 403", "check the credentials (AWS_ACCESS_KEY_ID)"),
        ("anonymous", child_environment(home=tmp_path), url,
         "DataError", "access denied (HTTP 403", "check the credentials (none (unsigned requests))"),
        ("missing key", keys_env(tmp_path), f"s3://{BUCKET}/nothing/here.tar",
         "FileNotFoundError", "here.tar: no such object (HTTP 404 NoSuchKey",
         f"check the bucket '{BUCKET}' and the key 'nothing/here.tar' (endpoint {seaweed.endpoint})"),
        ("unknown profile", child_environment({"AWS_PROFILE": "nobody"}, home=tmp_path), url,
         "ValueError", "AWS profile 'nobody' is in neither", ".aws/credentials"),
        ("key id without secret", child_environment({"AWS_ACCESS_KEY_ID": KEY_ID}, home=tmp_path), url,
         "ValueError", "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not", url),
        ("no key in the URL", keys_env(tmp_path), f"s3://{BUCKET}", "ValueError", "an S3 URL is s3://bucket/key", ""),
    ]
    for name, env, target, kind, words, check in cases:
        result = read_in_child([(target, 0, 10, endpoint)], env)[0]
        assert result.get("error") == kind, (name, result)
        assert words in result["message"] and check in result["message"], (name, result["message"])
        assert_no_secret(result["message"], result["repr"])


def test_slowdown_and_resets_are_retried_with_fresh_signatures(seaweed, tmp_path):
    proxy = FaultProxy(f"127.0.0.1:{seaweed.port}")
    try:
        proxy.plan = ["pass", ("status", 503, SLOW_DOWN), ("reset", 40_000), ("status", 500, b"")]
        options = {"endpoint_url": proxy.url("").rstrip("/"), "first_retry_wait": 0.02, "retry_time": 20}
        result = read_in_child([(f"s3://{BUCKET}/{KEY}", 0, None, options)], keys_env(tmp_path))[0]
        assert result.get("ok") == DATA, result
        assert len(proxy.requests) == 5
        # Path-style, percent-encoded, and every request signed.
        assert all(path == f"/{BUCKET}/train/part%200001%2Ba.tar" for _, path, _ in proxy.requests), proxy.requests
        assert all(headers["authorization"].startswith(f"AWS4-HMAC-SHA256 Credential={KEY_ID}/")
                   for _, _, headers in proxy.requests)
    finally:
        proxy.stop()


def test_a_session_token_is_sent_signed_and_never_shown(seaweed, tmp_path):
    proxy = FaultProxy(f"127.0.0.1:{seaweed.port}")
    try:
        options = {"endpoint_url": proxy.url("").rstrip("/"), "retry_time": 5}
        result = read_in_child([(f"s3://{BUCKET}/{KEY}", 0, 10, options)], keys_env(tmp_path, AWS_SESSION_TOKEN=TOKEN))[0]
        _, _, headers = proxy.requests[0]
        assert headers["x-amz-security-token"] == TOKEN
        signed = headers["authorization"].split("SignedHeaders=")[1].split(",")[0].split(";")
        assert "x-amz-security-token" in signed and "x-amz-content-sha256" in signed, headers["authorization"]
        # SeaweedFS knows no such session; whatever it says, the token is not in it.
        assert_no_secret(*(result.get(k, "") for k in ("message", "repr")))
    finally:
        proxy.stop()


def test_the_cache_keeps_no_secret(seaweed, tmp_path):
    cache = tmp_path / "cache"
    options = {"endpoint_url": seaweed.endpoint, "cache_dir": str(cache), "cache_bytes": 1 << 20}
    env = keys_env(tmp_path, AWS_SESSION_TOKEN="")
    results = read_in_child([(f"s3://{BUCKET}/{KEY}", 1000, 50, options)] * 2, env)
    assert [r.get("ok") for r in results] == [DATA[1000:1050]] * 2, results
    saved = b"".join(path.read_bytes() for path in cache.iterdir())
    assert f"s3://{BUCKET}/{KEY}".encode() in saved
    assert SECRET.encode() not in saved and KEY_ID.encode() not in saved
