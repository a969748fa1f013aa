"""kestrin.pool against the stand-in service over real HTTP."""

import concurrent.futures
import json

import httpx
import pytest
from starlette.responses import Response

SHA_A = "a" * 64
SHA_B = "b" * 64


@pytest.fixture
def kw(bed):
    return {"api_key": bed.api_key, "api_url": bed.api_url}


def last(bed):
    return bed.service.log[-1]


# ---------------------------------------------------------------------------
# Every endpoint
# ---------------------------------------------------------------------------

def test_environments_round_trip(pool, bed, kw):
    saved = pool.save_environment("ml", pip_packages=["numpy==1.26"], python_version="3.11",
                                  description="training", **kw)
    req = last(bed)
    assert (req.method, req.path, req.endpoint) == ("POST", "/v1/corporate/environments", "env_save")
    assert list(req.json.items()) == [("name", "ml"), ("pip_packages", ["numpy==1.26"]),
                                      ("python_version", "3.11"), ("base_image", None),
                                      ("description", "training")]
    assert req.authorization == "Bearer " + bed.api_key and req.query == {}
    assert saved["name"] == "ml" and saved["pip_packages"] == ["numpy==1.26"]

    assert [e["name"] for e in pool.list_environments(**kw)["environments"]] == ["ml"]
    assert pool.get_environment("ml", **kw) == saved
    assert pool.get_environment(saved["id"], **kw) == saved
    # A saved record is what merge_environment reads.
    assert pool.merge_environment(pool.get_environment("ml", **kw), ["torch"]) == (["numpy==1.26", "torch"], "3.11")

    assert pool.delete_environment("ml", **kw) == {"deleted": "ml", "id": saved["id"]}
    assert bed.service.environments() == {}
    with pytest.raises(RuntimeError) as e:
        pool.get_environment("ml", **kw)
    assert str(e.value) == "Pool request failed (404): Environment 'ml' not found"


def test_data_pool_round_trip(pool, bed, kw):
    bed.service.hold_blobs(SHA_A, size=10)
    bed.service.hold_blobs(SHA_B, size=20)
    reply = pool.share(shas=[SHA_A, SHA_B], relpaths=["img/a.png", "img/b.png"], dataset="images", **kw)
    assert list(last(bed).json) == ["shas", "relpaths", "dataset"]
    assert reply["added"] == 2 and reply["dataset"]["name"] == "images"
    ds_id = reply["dataset"]["id"]

    page = pool.list_items(limit=1, offset=1, sort="largest", kind="blob", **kw)
    assert list(last(bed).query.items()) == [("limit", "1"), ("offset", "1"), ("sort", "largest"), ("kind", "blob")]
    assert [i["sha256"] for i in page["items"]] == [SHA_A] and page["total"] == 2

    assert [(d["id"], d["name"]) for d in pool.list_datasets(**kw)["datasets"]] == [(ds_id, "images")]
    blobs = pool.get_dataset(ds_id, **kw)["blobs"]
    assert [(b["sha256"], b["relpath"], b["size_bytes"]) for b in blobs] == [
        (SHA_A, "img/a.png", 10), (SHA_B, "img/b.png", 20)]

    assert pool.remove(SHA_A, **kw)["removed"] == SHA_A
    assert [b["sha256"] for b in pool.get_dataset(ds_id, **kw)["blobs"]] == [SHA_B]
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(404\): Blob '" + SHA_A):
        pool.remove(SHA_A, **kw)


def test_organisation_and_key(pool, bed, kw):
    pool.list_datasets(org_id=bed.org, **kw)
    assert last(bed).query == {"org_id": bed.org}
    with pytest.raises(RuntimeError) as e:
        pool.list_datasets(org_id="other-org", **kw)
    assert str(e.value) == "Pool request failed (403): Not a member of organization 'other-org'"
    with pytest.raises(RuntimeError) as e:
        pool.list_datasets(api_key="wrong", api_url=bed.api_url)
    assert str(e.value) == "Pool request failed (401): Invalid API key"


def test_credentials_from_the_environment(pool, bed, monkeypatch):
    monkeypatch.setenv("KESTRIN_API_KEY", "")
    monkeypatch.setenv("ORRISK_API_KEY", bed.api_key)
    monkeypatch.setenv("KESTRIN_API_URL", bed.api_url + "//")
    assert pool.list_environments() == {"environments": []}
    assert last(bed).path == "/v1/corporate/environments"
    assert last(bed).authorization == "Bearer " + bed.api_key
    # A path prefix in the base URL stays part of every request path.
    with pytest.raises(RuntimeError, match=r"\(404\)"):
        pool.list_environments(api_url=bed.api_url + "/prefix/")
    assert last(bed).path == "/prefix/v1/corporate/environments"


# ---------------------------------------------------------------------------
# Error and odd replies
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("status, reply, message", [
    (404, {"json": {"detail": "Not found"}}, "Not found"),
    (500, {"body": b"upstream broke <html>"}, "upstream broke <html>"),
    (400, {"body": b'{"error": "bad", "code": 1}'}, '{"error": "bad", "code": 1}'),
    (422, {"json": {"detail": [{"loc": ["body", "name"], "msg": "required"}]}},
     "[{'loc': ['body', 'name'], 'msg': 'required'}]"),
    (409, {"json": {"detail": None}}, "None"),
    (403, {"body": b"null"}, "null"),
    (418, {"json": {"detail": 7}}, "7"),
    (400, {"json": {"detail": True, "other": 1}}, "True"),
    (503, {"body": b""}, ""),
    (599, {"json": ["a", "list"]}, '["a","list"]'),
])
def test_error_status(pool, bed, kw, status, reply, message):
    bed.service.override("env_list", status=status, **reply)
    with pytest.raises(RuntimeError) as e:
        pool.list_environments(**kw)
    assert str(e.value) == f"Pool request failed ({status}): {message}"


def after_default(value):
    """An override that lets the service act, then replaces its reply."""
    def reply(call):
        call.default()
        return value() if callable(value) else value
    return reply


def test_success_replies_that_are_not_objects(pool, bed, kw):
    bed.service.override("env_save", after_default(lambda: (200, None)), times=1)
    assert pool.save_environment("a", **kw) is None

    bed.service.override("env_save", after_default(lambda: (200, [])), times=1)
    with pytest.raises(TypeError) as e:
        pool.save_environment("b", **kw)
    assert str(e.value) == "Expected dict, got list"

    bed.service.override("env_save", after_default(lambda: (201, "text")), times=1)
    with pytest.raises(TypeError, match="^Expected dict, got str$"):
        pool.save_environment("c", **kw)
    # Each request took effect before the reply was judged.
    assert sorted(bed.service.environments()) == ["a", "b", "c"]


def test_empty_success_body(pool, bed, kw):
    bed.service.add_environment("gone")
    bed.service.override("env_delete", after_default(lambda: Response(status_code=204)))
    with pytest.raises(json.JSONDecodeError):
        pool.delete_environment("gone", **kw)
    assert bed.service.environments() == {}


def test_redirect_is_not_followed(pool, bed, kw):
    bed.service.override("pool_datasets", status=307, json={"moved": True},
                         headers={"location": bed.api_url + "/v1/corporate/environments"})
    assert pool.list_datasets(**kw) == {"moved": True}
    assert [r.endpoint for r in bed.service.log] == ["pool_datasets"]


def test_timeout_applies_to_the_wait(pool, bed, kw):
    import time

    bed.service.override("env_list", lambda call: time.sleep(1.5))
    with pytest.raises(httpx.ReadTimeout):
        pool.list_environments(timeout=0.3, **kw)
    # The service logs the request once its handler is done; wait for that
    # so the entry cannot land in the next test's log.
    deadline = time.monotonic() + 30
    while not bed.service.log and time.monotonic() < deadline:
        time.sleep(0.05)


# ---------------------------------------------------------------------------
# Identifiers in the path
# ---------------------------------------------------------------------------

IDENTIFIERS = [
    ("a/b", "a%2Fb"),
    ("q?x=1&y", "q%3Fx%3D1%26y"),
    ("h#frag", "h%23frag"),
    ("50%", "50%25"),
    ("a b", "a%20b"),
    (".", "%2E"),
    ("..", "%2E%2E"),
    ("../..", "..%2F.."),
    ("é~-._", "%C3%A9~-._"),
    ("Abc_DEF-123", "Abc_DEF-123"),
]

ENDPOINTS = [
    ("remove", "DELETE", "/v1/corporate/data-pool/blobs/", "pool_remove", "sha"),
    ("get_dataset", "GET", "/v1/corporate/data-pool/datasets/", "pool_dataset", "dataset"),
    ("get_environment", "GET", "/v1/corporate/environments/", "env_get", "env"),
    ("delete_environment", "DELETE", "/v1/corporate/environments/", "env_delete", "env"),
]


@pytest.mark.parametrize("name, method, prefix, endpoint, param", ENDPOINTS)
def test_identifier_is_one_escaped_segment(pool, bed, kw, name, method, prefix, endpoint, param):
    for ident, escaped in IDENTIFIERS:
        with pytest.raises(RuntimeError, match=r"^Pool request failed \(404\)"):
            getattr(pool, name)(ident, **kw)
        req = last(bed)
        assert (req.method, req.path, req.endpoint, req.params) == (method, prefix + escaped, endpoint,
                                                                     {param: ident})
        assert req.query == {}


def test_odd_environment_names_round_trip(pool, bed, kw):
    names = [ident for ident, _ in IDENTIFIERS if ident.strip(".")]
    for n in names:
        pool.save_environment(n, pip_packages=[n], **kw)
    for n in names:
        assert pool.get_environment(n, **kw)["pip_packages"] == [n]
        pool.delete_environment(n, **kw)
    assert bed.service.environments() == {}


def test_concurrent_calls(pool, bed, kw):
    names = [f"env-{i}" for i in range(24)]
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        saved = list(ex.map(lambda n: pool.save_environment(n, **kw), names))
        got = list(ex.map(lambda n: pool.get_environment(n, **kw), names))
    assert [s["name"] for s in saved] == names and got == saved
    assert sorted(bed.service.environments()) == sorted(names)
