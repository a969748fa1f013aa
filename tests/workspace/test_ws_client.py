"""WorkspaceClient: its two pools, the service calls, whole-file uploads and the part PUT (fake peers)."""

import hashlib
import threading

import httpx
import pytest

from tests.workspace.transfer_fakes import Peer, attach, etag_of, sequence, store_ok


@pytest.fixture
def client(ws):
    c = ws.WorkspaceClient("http://api.test/", "key-1")
    yield c
    c.close()


# ---------------------------------------------------------------------------
# Construction and pools
# ---------------------------------------------------------------------------

def test_construction(ws):
    c = ws.WorkspaceClient("http://h/api///", "k", timeout=5)
    assert (c.api_url, c.api_key, c.timeout, c.progress) == ("http://h/api", "k", 5.0, None)
    assert c._transfer_client is None and c._api_client is None
    assert ws.WorkspaceClient("", "k").api_url == ""
    assert ws.WorkspaceClient.__mro__ == (ws.WorkspaceClient, object)


class S(str):
    pass


@pytest.mark.parametrize("args,kwargs", [((None, "k"), {}), ((S("u"), "k"), {}), (("u", 3), {}),
                                         (("u", "k"), {"timeout": "5"}), (("u", "k"), {"timeout": None}),
                                         (("u", "k", 5.0), {})])
def test_construction_refuses_bad_arguments(ws, args, kwargs):
    with pytest.raises(TypeError):
        ws.WorkspaceClient(*args, **kwargs)


def test_pools_are_lazy_shared_and_replaced(ws, client):
    t = client._transfer_http_client()
    a = client._api_http_client()
    assert client._transfer_http_client() is t and client._api_http_client() is a and t is not a
    t.close()
    t2 = client._transfer_http_client()
    assert t2 is not t and not t2.is_closed
    client.close()
    assert client._transfer_client is None and client._api_client is None
    assert t2.is_closed and a.is_closed
    client.close()  # twice: nothing to do
    assert not client._api_http_client().is_closed


def test_concurrent_first_use_builds_one_client(ws, client, monkeypatch):
    built = []
    real = httpx.Client

    def counting(*a, **k):
        built.append(1)
        return real(*a, **k)

    monkeypatch.setattr(httpx, "Client", counting)
    barrier = threading.Barrier(8)
    got = []

    def use():
        barrier.wait()
        got.append(client._transfer_http_client())

    threads = [threading.Thread(target=use) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1 and all(g is got[0] for g in got)


def test_close_ignores_ordinary_errors(ws, client):
    class Bad:
        def close(self):
            raise RuntimeError("boom")
    client._transfer_client = Bad()
    client._api_client = Bad()
    client.close()
    assert client._transfer_client is None and client._api_client is None


def test_context_manager_closes_on_error(ws):
    with pytest.raises(KeyError):
        with ws.WorkspaceClient("http://a", "k") as c:
            pool = c._api_http_client()
            raise KeyError("x")
    assert pool.is_closed and c._api_client is None


def test_headers(client):
    client.api_key = "other"
    assert client._headers() == {"Authorization": "Bearer other", "Content-Type": "application/json"}
    with pytest.raises(TypeError):
        client._headers(None)


# ---------------------------------------------------------------------------
# Service calls
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("job_id,path", [
    ("job-1_A", "/v1/jobs/job-1_A/workspace/manifest"),
    ("a/b c", "/v1/jobs/a%2Fb%20c/workspace/manifest"),
    ("..", "/v1/jobs/%2E%2E/workspace/manifest"),
    (".", "/v1/jobs/%2E/workspace/manifest"),
    ("x?y#z%", "/v1/jobs/x%3Fy%23z%25/workspace/manifest"),
    ("a.b~", "/v1/jobs/a.b~/workspace/manifest"),
    ("é", "/v1/jobs/%C3%A9/workspace/manifest"),
])
def test_job_id_is_one_segment(client, job_id, path):
    api = Peer(lambda r: httpx.Response(200, json={"ok": 1}))
    attach(client, api=api)
    assert client.post_manifest(job_id, {"files": []}) == {"ok": 1}
    req = api.requests[0]
    assert req.url.raw_path.decode() == path and req.url.host == "api.test"
    assert req.headers["authorization"] == "Bearer key-1" and req.headers["content-type"] == "application/json"
    assert api.json_bodies() == [{"files": []}]


def test_complete_uploads_sends_no_body(client):
    api = Peer(lambda r: httpx.Response(200, content=b"null"))
    attach(client, api=api)
    assert client.complete_uploads("j") is None
    req = api.requests[0]
    assert req.url.path == "/v1/jobs/j/workspace/uploads/complete" and api.bodies == [b""]
    assert req.headers["content-type"] == "application/json"


def test_reply_must_be_object_or_null(client):
    api = Peer(lambda r: httpx.Response(200, json=[1]))
    attach(client, api=api)
    with pytest.raises(TypeError, match="Expected dict, got list"):
        client.post_manifest("j", {})
    assert len(api.requests) == 1  # the service acted first


def test_status_and_decode_errors_propagate(client):
    attach(client, api=Peer(sequence(httpx.Response(500, json={}), httpx.Response(200, content=b"not json"))))
    with pytest.raises(httpx.HTTPStatusError):
        client.multipart_create("/mp/create", "s")
    with pytest.raises(ValueError):
        client.multipart_create("/mp/create", "s")


def test_service_call_bodies(client):
    api = Peer(lambda r: httpx.Response(200, json={"urls": {"1": "u"}}))
    attach(client, api=api)
    client.presign_blobs("/p", ["a", "b"])
    client.multipart_create("/c", "s")
    client.multipart_presign_parts("/pp", "s", "u", [1, 2], checksums={})
    client.multipart_presign_parts("/pp", "s", "u", [1], None)
    client.multipart_presign_parts("/pp", "s", "u", [1], {"1": "ck"})
    client.multipart_complete("/done", "s", "u", [{"PartNumber": 1, "ETag": "e"}])
    assert client.multipart_abort("/ab", "s", "u") is None
    bodies = api.json_bodies()
    assert bodies[0] == {"shas": ["a", "b"]} and bodies[1] == {"sha": "s"}
    assert list(bodies[2]) == ["sha", "upload_id", "part_numbers"] and list(bodies[3]) == list(bodies[2])
    assert list(bodies[4]) == ["sha", "upload_id", "part_numbers", "checksums"]
    assert bodies[5] == {"sha": "s", "upload_id": "u", "parts": [{"PartNumber": 1, "ETag": "e"}]}
    assert bodies[6] == {"sha": "s", "upload_id": "u"}
    assert [r.url.path for r in api.requests] == ["/p", "/c", "/pp", "/pp", "/pp", "/done", "/ab"]


@pytest.mark.parametrize("reply,result", [(b"{}", {}), (b"null", {}), (b'{"urls": null}', None),
                                          (b'{"urls": {"1": "x"}}', {"1": "x"}), (b"[]", {}), (b"0", {})])
def test_presign_parts_results(client, reply, result):
    attach(client, api=Peer(lambda r: httpx.Response(200, content=reply)))
    assert client.multipart_presign_parts("/pp", "s", "u", [1]) == result


@pytest.mark.parametrize("reply,exc", [({"urls": []}, TypeError), ([1], AttributeError)])
def test_presign_parts_bad_replies(client, reply, exc):
    attach(client, api=Peer(lambda r: httpx.Response(200, json=reply)))
    with pytest.raises(exc):
        client.multipart_presign_parts("/pp", "s", "u", [1])


@pytest.mark.parametrize("endpoint", ["", "p", "//evil.test/x", "/\\evil", "/a b", "/\x00"])
def test_named_endpoints_must_stay_on_the_api(client, endpoint):
    api = Peer()
    attach(client, api=api)
    for call in (lambda: client.presign_blobs(endpoint, ["a"]), lambda: client.multipart_create(endpoint, "s"),
                 lambda: client.multipart_complete(endpoint, "s", "u", [])):
        with pytest.raises(RuntimeError, match="endpoint"):
            call()
    client.multipart_abort(endpoint, "s", "u")  # best effort: nothing raised, nothing sent
    assert api.requests == []


def test_endpoint_with_at_sign_keeps_the_origin(client):
    api = Peer(lambda r: httpx.Response(200, json={}))
    attach(client, api=api)
    client.multipart_create("/@evil.test/x", "s")
    assert api.requests[0].url.host == "api.test"


def test_abort_is_best_effort(ws):
    c = ws.WorkspaceClient("http://127.0.0.1:9", "k", timeout=0.5)  # nothing listens there
    assert c.multipart_abort("/ab", "s", "u") is None
    attach(c, api=Peer(lambda r: httpx.Response(500)))
    assert c.multipart_abort("/ab", "s", "u") is None
    with pytest.raises(TypeError):
        c.multipart_abort("/ab", "s", None)


@pytest.mark.parametrize("call", [
    lambda c: c.post_manifest(None, {}), lambda c: c.post_manifest("j", []), lambda c: c.complete_uploads(1),
    lambda c: c.presign_blobs("/p", ("a",)), lambda c: c.multipart_create("/c", None),
    lambda c: c.multipart_presign_parts("/p", "s", "u", (1,)), lambda c: c.multipart_presign_parts("/p", "s", "u", [1], []),
    lambda c: c.multipart_complete("/p", "s", "u", {}),
])
def test_service_calls_check_types_before_sending(client, call):
    api = Peer()
    attach(client, api=api)
    with pytest.raises(TypeError):
        call(client)
    assert api.requests == []


# ---------------------------------------------------------------------------
# Whole-file uploads
# ---------------------------------------------------------------------------

@pytest.fixture
def blob(tmp_path):
    f = tmp_path / "blob.bin"
    f.write_bytes(b"hello world" * 1000)
    return f


PUT = "http://store.test/b/k?X-Amz-Signature=topsecret"


def test_single_put_streams_the_file_with_headers(client, blob):
    store = Peer(store_ok)
    attach(client, storage=store)
    client.upload_blob_single(PUT, blob, checksum_b64="Q0s=")
    req = store.requests[0]
    assert req.method == "PUT" and store.bodies[0] == blob.read_bytes()
    assert req.headers["x-amz-checksum-sha256"] == "Q0s="
    assert req.headers["content-length"] == str(blob.stat().st_size) and "authorization" not in req.headers
    for ck in (None, ""):
        client.upload_blob_single(PUT, blob, checksum_b64=ck)
        assert "x-amz-checksum-sha256" not in store.requests[-1].headers


def test_single_put_retry_then_renew(client, blob, waits):
    store = Peer(sequence(httpx.Response(503), httpx.Response(403, text="Request has EXPIRED"), store_ok))
    attach(client, storage=store)
    minted = []
    client.upload_blob_single(PUT, blob, remint=lambda: minted.append(1) or "http://store.test/b/k?new=1")
    assert len(waits) == 1 and waits[0] == 0 and minted == [1]
    assert [str(r.url) for r in store.requests][-1] == "http://store.test/b/k?new=1"


def test_single_put_without_remint_raises_expiry(client, blob, waits):
    attach(client, storage=Peer(sequence(httpx.Response(503), httpx.Response(403, text="request has expired"))))
    with pytest.raises(httpx.HTTPStatusError) as ei:
        client.upload_blob_single(PUT, blob)
    assert ei.value.response.status_code == 403 and waits == [0]


def test_single_put_five_failures_raise_the_fifth(client, blob, waits):
    n = iter(range(100))
    store = Peer(lambda r: httpx.Response(503, text=str(next(n))))
    attach(client, storage=store)
    with pytest.raises(httpx.HTTPStatusError) as ei:
        client.upload_blob_single(PUT, blob)
    assert len(store.requests) == 5 and waits == [0, 1, 2, 3] and ei.value.response.text == "4"


@pytest.mark.parametrize("retries", [0, -3, 1])
def test_at_least_one_attempt(ws, client, blob, waits, monkeypatch, retries):
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", retries)
    store = Peer(lambda r: httpx.Response(503))
    attach(client, storage=store)
    with pytest.raises(httpx.HTTPStatusError):
        client.upload_blob_single(PUT, blob)
    assert len(store.requests) == 1 and waits == []


def test_renewal_on_the_last_attempt_raises_the_expiry(ws, client, blob, waits, monkeypatch):
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", 1)
    attach(client, storage=Peer(lambda r: httpx.Response(400)))
    minted = []
    with pytest.raises(httpx.HTTPStatusError) as ei:
        client.upload_blob_single(PUT, blob, remint=lambda: minted.append(1) or PUT)
    assert minted == [1] and ei.value.response.status_code == 400


def test_failing_remint_raises_the_put_error(client, blob, waits):
    attach(client, storage=Peer(lambda r: httpx.Response(400)))

    def remint():
        raise ConnectionError("service down")

    with pytest.raises(httpx.HTTPStatusError):
        client.upload_blob_single(PUT, blob, remint=remint)


@pytest.mark.parametrize("body", ["<Error><Code>BadDigest</Code></Error>", "<Code>XAmzContentSHA256Mismatch</Code>"])
def test_put_refused_for_its_digest_is_a_changed_file(client, blob, waits, body):
    store = Peer(lambda r: httpx.Response(400, text=body))
    attach(client, storage=store)
    with pytest.raises(RuntimeError) as ei:
        client.upload_blob_single(PUT, blob, checksum_b64="x" * 44, remint=lambda: pytest.fail("no renewal"))
    assert str(ei.value) == f"Local file {blob} changed during upload"
    assert len(store.requests) == 1 and waits == [] and isinstance(ei.value.__context__, httpx.HTTPStatusError)


def test_missing_file_raises_at_once(client, tmp_path, waits):
    store = Peer(store_ok)
    attach(client, storage=store)
    with pytest.raises(FileNotFoundError):
        client.upload_blob_single(PUT, tmp_path / "gone", remint=lambda: pytest.fail("no renewal"))
    assert store.requests == [] and waits == []


def test_presigned_query_never_reaches_exception_text(client, blob, waits):
    attach(client, storage=Peer(lambda r: httpx.Response(404)))
    with pytest.raises(httpx.HTTPStatusError) as ei:
        client.upload_blob_single(PUT, blob)
    assert "topsecret" not in str(ei.value) and "http://store.test/b/k" in str(ei.value)
    with pytest.raises(httpx.HTTPStatusError) as ei:
        client._put_part_bytes(PUT, b"x")
    assert "topsecret" not in str(ei.value)


def test_upload_blob_rehashes(client, blob, waits):
    store = Peer(store_ok)
    attach(client, storage=store)
    sha = hashlib.sha256(blob.read_bytes()).hexdigest()
    client.upload_blob(PUT, blob, sha256=sha)
    assert len(store.requests) == 1 and "x-amz-checksum-sha256" not in store.requests[0].headers
    with pytest.raises(RuntimeError) as ei:
        client.upload_blob(PUT, blob, sha256=sha.upper())
    assert str(ei.value) == f"Local file {blob} changed during upload (expected sha256={sha.upper()[:12]}, got {sha[:12]})"
    client.upload_blob(PUT, blob)
    assert len(store.requests) == 2


# ---------------------------------------------------------------------------
# Part PUT
# ---------------------------------------------------------------------------

def test_part_put_returns_unquoted_etag(client):
    store = Peer(store_ok)
    attach(client, storage=store)
    data = b"p" * (3 << 20)
    assert client._put_part_bytes(PUT, data, checksum_b64="ck") == hashlib.md5(data).hexdigest()
    assert store.bodies[0] == data and store.requests[0].headers["x-amz-checksum-sha256"] == "ck"
    assert store.requests[0].headers["content-length"] == str(len(data))
    assert "transfer-encoding" not in store.requests[0].headers
    assert client._put_part_bytes(PUT, b"", checksum_b64="") == hashlib.md5(b"").hexdigest()
    assert "x-amz-checksum-sha256" not in store.requests[1].headers


@pytest.mark.parametrize("etag,result", [
    (lambda d: hashlib.md5(d).hexdigest().upper(), lambda d: hashlib.md5(d).hexdigest().upper()),
    (lambda d: "abc-3", lambda d: "abc-3"),
    (lambda d: "z" * 32, lambda d: "z" * 32),
])
def test_part_put_etag_forms(client, etag, result):
    attach(client, storage=Peer(lambda r: httpx.Response(200, headers={"etag": '"%s"' % etag(r.content)})))
    assert client._put_part_bytes(PUT, b"data") == result(b"data")


def test_part_put_etag_mismatch_is_retried(client, waits):
    bad = httpx.Response(200, headers={"ETag": '"%s"' % ("0" * 32)})
    store = Peer(sequence(bad, store_ok))
    attach(client, storage=store)
    assert client._put_part_bytes(PUT, b"data") == hashlib.md5(b"data").hexdigest() and waits == [0]
    attach(client, storage=Peer(lambda r: bad))
    with pytest.raises(RuntimeError, match=r"Part ETag 0{32} != md5 [0-9a-f]{32} \(4 bytes\)"):
        client._put_part_bytes(PUT, b"data")
    assert waits == [0, 0, 1, 2, 3]


def test_part_put_without_etag_is_a_failed_attempt(client, waits):
    store = Peer(sequence(httpx.Response(200), store_ok))
    attach(client, storage=store)
    assert client._put_part_bytes(PUT, b"data") == hashlib.md5(b"data").hexdigest()
    assert len(store.requests) == 2 and waits == [0]
    attach(client, storage=Peer(lambda r: httpx.Response(200, headers={"ETag": '""'})))
    with pytest.raises(RuntimeError, match="without an ETag"):
        client._put_part_bytes(PUT, b"data")


def test_part_put_renewal_and_refusals(client, waits):
    urls = iter(f"http://store.test/p?n={i}" for i in range(10))
    store = Peer(lambda r: httpx.Response(400))
    attach(client, storage=store)
    with pytest.raises(httpx.HTTPStatusError):
        client._put_part_bytes(PUT, b"d", remint=lambda: next(urls))
    assert len(store.requests) == 5 and waits == []  # renewals take no wait
    attach(client, storage=Peer(lambda r: httpx.Response(403, text="AccessDenied")))
    with pytest.raises(httpx.HTTPStatusError):
        client._put_part_bytes(PUT, b"d", remint=lambda: pytest.fail("403 without expiry is final"))
    for bad in ((PUT, bytearray(b"d")), (PUT, memoryview(b"d")), (None, b"d")):
        with pytest.raises(TypeError):
            client._put_part_bytes(*bad)


def test_part_put_transport_errors_are_transient(client, waits):
    calls = []

    def flaky(request):
        calls.append(1)
        if len(calls) < 3:
            raise httpx.ReadError("reset by peer")
        return store_ok(request)

    attach(client, storage=Peer(flaky))
    assert client._put_part_bytes(PUT, b"abc") == hashlib.md5(b"abc").hexdigest() and waits == [0, 1]
