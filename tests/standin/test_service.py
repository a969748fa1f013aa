"""The stand-in service against the real store, through the fault proxy."""

import base64
import hashlib
import io
import os
import signal
import subprocess
import sys
import time
import zipfile
from urllib.parse import parse_qs, urlsplit

import httpx
import pytest

from standin.service import encode_segment

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def b64sha(data: bytes) -> str:
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


def auth(bed, key=None):
    return {"Authorization": "Bearer " + (key or bed.api_key)}


def manifest(bed, job, blobs, key=None):
    files = [{"relpath": f"f{i}", "sha256": sha(b), "size": len(b), "mode": 420, "to": None} for i, b in enumerate(blobs)]
    return httpx.post(
        f"{bed.api_url}/v1/jobs/{encode_segment(job)}/workspace/manifest",
        json={"workspace_root": "/w", "files": files},
        headers=auth(bed, key),
    )


def complete(bed, job):
    return httpx.post(f"{bed.api_url}/v1/jobs/{encode_segment(job)}/workspace/uploads/complete", headers=auth(bed))


def signed_headers(url):
    return parse_qs(urlsplit(url).query)["X-Amz-SignedHeaders"][0].split(";")


# -- uploads must really be in the store --------------------------------------


def test_uploads_complete_names_every_missing_or_wrong_blob(bed):
    good, wrong, missing = b"good bytes", b"right bytes", b"never sent"
    r = manifest(bed, "job-1", [good, wrong, missing])
    assert r.status_code == 200
    urls = r.json()["put_urls"]
    assert set(urls) == {sha(good), sha(wrong), sha(missing)}
    assert httpx.put(urls[sha(good)], content=good).status_code == 200
    assert httpx.put(urls[sha(wrong)], content=b"wrong bytes").status_code == 200

    r = complete(bed, "job-1")
    assert r.status_code == 409
    detail = r.json()["detail"]
    assert sha(wrong) in detail and sha(missing) in detail
    assert sha(good) not in detail
    assert r.json()["blobs"] == {sha(wrong): f"content hashes to {sha(b'wrong bytes')}", sha(missing): "missing"}

    # Mended, the same job completes and the service then holds the blobs.
    httpx.put(urls[sha(wrong)], content=wrong).raise_for_status()
    httpx.put(urls[sha(missing)], content=missing).raise_for_status()
    assert complete(bed, "job-1").status_code == 200
    r = manifest(bed, "job-2", [good, b"new"])
    assert r.json()["skip"] == [sha(good)] and list(r.json()["put_urls"]) == [sha(b"new")]


def test_reset_leaves_nothing_a_later_test_could_pass_on(bed):
    data = b"uploaded by an earlier test"
    r = manifest(bed, "j", [data])
    httpx.put(r.json()["put_urls"][sha(data)], content=data).raise_for_status()
    assert complete(bed, "j").status_code == 200

    bed.reset()
    r = manifest(bed, "j", [data])
    assert list(r.json()["put_urls"]) == [sha(data)]
    assert complete(bed, "j").status_code == 409


# -- authentication, organisations, unknown ids ---------------------------------


@pytest.mark.parametrize(
    "method, path, headers, status, words",
    [
        ("POST", "/v1/jobs/j/workspace/uploads/complete", {}, 401, "Not authenticated"),
        ("POST", "/v1/jobs/j/workspace/uploads/complete", {"Authorization": "Bearer nope"}, 401, "Invalid"),
        ("GET", "/v1/corporate/environments", {"Authorization": "Basic abc"}, 401, "Not authenticated"),
        ("POST", "/v1/data/upload-init", {"Authorization": "Bearer"}, 401, "Not authenticated"),
        ("POST", "/v1/jobs/theirs/workspace/uploads/complete", None, 403, "another organization"),
        ("GET", "/v1/jobs/theirs/outputs/manifest", None, 403, "another organization"),
        ("GET", "/v1/corporate/data-pool?org_id=org-other", None, 403, "org-other"),
        ("POST", "/v1/jobs/unknown/workspace/uploads/complete", None, 404, "not found"),
        ("GET", "/v1/jobs/unknown/outputs/manifest", None, 404, "not found"),
        ("GET", "/v1/corporate/data-pool/datasets/ds-none", None, 404, "not found"),
        ("GET", "/v1/corporate/environments/none", None, 404, "not found"),
        ("DELETE", "/v1/data/dk-none", None, 404, "not found"),
        ("GET", "/v1/data/dk-none", {}, 404, "not found"),
        ("DELETE", "/v1/corporate/data-pool/blobs/" + "0" * 64, None, 404, "not in the team pool"),
        ("GET", "/v1/nowhere", None, 404, "Not Found"),
        ("GET", "/v1/jobs/j/workspace/manifest", None, 405, "Method Not Allowed"),
    ],
)
def test_errors_answer_status_and_detail(bed, method, path, headers, status, words):
    bed.service.add_job("theirs", org="org-other")
    r = httpx.request(method, bed.api_url + path, headers=auth(bed) if headers is None else headers)
    assert r.status_code == status
    assert words.lower() in r.json()["detail"].lower()
    if status == 401:
        assert r.headers["www-authenticate"] == "Bearer"


def test_key_of_another_organisation_is_refused_for_our_job_and_data(bed):
    bed.service.add_key("other-key", "org-other")
    assert manifest(bed, "ours", [b"x"]).status_code == 200
    key = bed.service.put_data(b"ours")
    other = {"Authorization": "Bearer other-key"}
    assert complete_with(bed, "ours", other).status_code == 403
    assert httpx.delete(f"{bed.api_url}/v1/data/{key}", headers=other).status_code == 403
    # The data GET needs no key at all.
    assert httpx.get(f"{bed.api_url}/v1/data/{key}").content == b"ours"


def complete_with(bed, job, headers):
    return httpx.post(f"{bed.api_url}/v1/jobs/{encode_segment(job)}/workspace/uploads/complete", headers=headers)


@pytest.mark.parametrize(
    "job_id", ["a/b", ".", "..", "x?y#z", "100%", "sp ace", "ünï/../c", "a%2Fb"]
)
def test_job_ids_travel_as_one_percent_encoded_segment(bed, job_id):
    data = b"payload"
    r = manifest(bed, job_id, [data])
    assert r.status_code == 200, r.text
    assert r.json()["job_id"] == job_id
    # The endpoints named in the reply lead back to the same job.
    bed.service.set_policy(True)
    r = manifest(bed, job_id, [data])
    ep = r.json()["multipart"]["presign_endpoint"]
    r = httpx.post(bed.api_url + ep, json={"shas": [sha(data)]}, headers=auth(bed))
    assert r.status_code == 200 and list(r.json()["urls"]) == [sha(data)]
    assert {c.params["job"] for c in bed.service.calls(job_id=job_id)} == {job_id}
    assert [c.endpoint for c in bed.service.log] == ["manifest", "manifest", "presign"]


def test_an_unencoded_slash_is_a_different_path(bed):
    manifest(bed, "a/b", [b"x"])
    r = httpx.post(bed.api_url + "/v1/jobs/a/b/workspace/uploads/complete", headers=auth(bed))
    assert r.status_code == 404


# -- presigned URLs -------------------------------------------------------------


def test_presigned_url_expires_at_the_store(bed):
    bed.service.set_url_expiry(2)
    data = b"expiring"
    url = manifest(bed, "j", [data]).json()["put_urls"][sha(data)]
    assert urlsplit(url).netloc == urlsplit(bed.proxy.url).netloc
    assert httpx.put(url, content=data).status_code == 200
    time.sleep(3.5)
    r = httpx.put(url, content=data)
    assert r.status_code == 403 and "request has expired" in r.text.lower()


@pytest.mark.parametrize(
    "checksum_mode, send_checksums, signed",
    [(True, True, True), (False, True, False), (False, False, False), (True, False, False)],
)
def test_part_urls_sign_the_checksum_header_only_in_checksum_mode(bed, checksum_mode, send_checksums, signed):
    data = b"part one"
    bed.service.set_policy(True, checksum_parts=checksum_mode)
    mp = manifest(bed, "j", [data]).json()["multipart"]
    up = httpx.post(bed.api_url + mp["create_endpoint"], json={"sha": sha(data)}, headers=auth(bed)).json()
    body = {"sha": sha(data), "upload_id": up["upload_id"], "part_numbers": [1, 2]}
    if send_checksums:
        body["checksums"] = {"1": b64sha(data), "2": b64sha(b"two")}
    urls = httpx.post(bed.api_url + mp["presign_parts_endpoint"], json=body, headers=auth(bed)).json()["urls"]
    assert set(urls) == {"1", "2"}
    for url in urls.values():
        assert ("x-amz-checksum-sha256" in signed_headers(url)) is signed
    # Small-file presigns sign it always.
    small = httpx.post(bed.api_url + mp["presign_endpoint"], json={"shas": [sha(data)]}, headers=auth(bed))
    assert "x-amz-checksum-sha256" in signed_headers(small.json()["urls"][sha(data)])


def test_checksum_mode_multipart_refuses_wrong_bytes_and_completes_right_ones(bed):
    part1 = os.urandom(5 * 1024 * 1024)
    part2 = b"tail"
    data = part1 + part2
    bed.service.set_policy(True, checksum_parts=True, part_size=len(part1))
    mp = manifest(bed, "j", [data]).json()["multipart"]
    up = httpx.post(bed.api_url + mp["create_endpoint"], json={"sha": sha(data)}, headers=auth(bed)).json()
    assert up["skip"] is False
    cks = {"1": b64sha(part1), "2": b64sha(part2)}
    body = {"sha": sha(data), "upload_id": up["upload_id"], "part_numbers": [1, 2], "checksums": cks}
    urls = httpx.post(bed.api_url + mp["presign_parts_endpoint"], json=body, headers=auth(bed)).json()["urls"]

    bad = httpx.put(urls["2"], content=b"tai!", headers={"x-amz-checksum-sha256": cks["2"]})
    assert bad.status_code == 400 and "BadDigest" in bad.text
    unsigned = httpx.put(urls["2"], content=part2, headers={"x-amz-checksum-sha256": cks["1"]})
    assert unsigned.status_code >= 400

    etags = {}
    for pn, chunk in (("1", part1), ("2", part2)):
        r = httpx.put(urls[pn], content=chunk, headers={"x-amz-checksum-sha256": cks[pn]})
        assert r.status_code == 200
        etags[pn] = r.headers["etag"].strip('"')
    parts = [{"PartNumber": int(pn), "ETag": etags[pn], "ChecksumSHA256": cks[pn]} for pn in ("1", "2")]
    r = httpx.post(
        bed.api_url + mp["complete_endpoint"],
        json={"sha": sha(data), "upload_id": up["upload_id"], "parts": parts},
        headers=auth(bed),
    )
    assert r.status_code == 200, r.text
    assert complete(bed, "j").status_code == 200
    assert bed.service.stored_blob(sha(data)) == data
    assert bed.service.open_uploads() == []


def test_upload_gone_at_the_store_becomes_404_no_such_upload(bed):
    data = b"x" * 10
    bed.service.set_policy(True)
    mp = manifest(bed, "j", [data]).json()["multipart"]
    up = httpx.post(bed.api_url + mp["create_endpoint"], json={"sha": sha(data)}, headers=auth(bed)).json()
    key = bed.service.blob_key(sha(data))
    assert bed.service.open_uploads() == [(key, up["upload_id"])]
    bed.store.client().abort_multipart_upload(Bucket=bed.store.bucket, Key=key, UploadId=up["upload_id"])
    assert bed.service.open_uploads() == []
    body = {"sha": sha(data), "upload_id": up["upload_id"], "parts": [{"PartNumber": 1, "ETag": "0" * 32}]}
    r = httpx.post(bed.api_url + mp["complete_endpoint"], json=body, headers=auth(bed))
    assert r.status_code == 404 and "NoSuchUpload" in r.json()["detail"]
    # And an upload id the service never issued.
    body["upload_id"] = "never-issued"
    r = httpx.post(bed.api_url + mp["presign_parts_endpoint"], json={**body, "part_numbers": [1]}, headers=auth(bed))
    assert r.status_code == 404 and "NoSuchUpload" in r.json()["detail"]


def test_held_blobs_are_skipped_everywhere(bed):
    held, new = b"held", b"new"
    bed.service.hold_blobs(sha(held))
    bed.service.set_policy(True)
    r = manifest(bed, "j", [held, new]).json()
    assert r["skip"] == [sha(held)] and list(r["put_urls"]) == [sha(new)]
    mp = r["multipart"]
    assert httpx.post(bed.api_url + mp["create_endpoint"], json={"sha": sha(held)}, headers=auth(bed)).json() == {
        "skip": True
    }
    r = httpx.post(bed.api_url + mp["presign_endpoint"], json={"shas": [sha(held), sha(new)]}, headers=auth(bed))
    assert r.json()["skip"] == [sha(held)] and list(r.json()["urls"]) == [sha(new)]


# -- the override hook ------------------------------------------------------------


def test_override_fixed_replies_times_and_skip(bed):
    bed.service.set_policy(True)
    mp = manifest(bed, "j", [b"a"]).json()["multipart"]
    ov = bed.service.override("presign", status=500, times=2, skip=1)
    statuses = [
        httpx.post(bed.api_url + mp["presign_endpoint"], json={"shas": [sha(b"a")]}, headers=auth(bed)).status_code
        for _ in range(4)
    ]
    assert statuses == [200, 500, 500, 200]
    assert ov.hits == 2
    assert [c.overridden for c in bed.service.calls("presign")] == [False, True, True, False]

    bed.service.override("mp_create", json={"skip": False})
    r = httpx.post(bed.api_url + mp["create_endpoint"], json={"sha": sha(b"a")}, headers=auth(bed))
    assert r.json() == {"skip": False}
    # The key check still comes first.
    assert httpx.post(bed.api_url + mp["create_endpoint"], json={"sha": sha(b"a")}).status_code == 401


def test_override_callable_edits_the_normal_reply(bed):
    bed.service.set_policy(True)
    data = b"abc"
    mp = manifest(bed, "j", [data]).json()["multipart"]
    up = httpx.post(bed.api_url + mp["create_endpoint"], json={"sha": sha(data)}, headers=auth(bed)).json()

    def drop_part_2(call):
        status, body = call.default()
        del body["urls"]["2"]
        return status, body

    bed.service.override("mp_presign_parts", drop_part_2, times=1)
    body = {"sha": sha(data), "upload_id": up["upload_id"], "part_numbers": [1, 2, 3]}
    r = httpx.post(bed.api_url + mp["presign_parts_endpoint"], json=body, headers=auth(bed))
    assert sorted(r.json()["urls"]) == ["1", "3"]
    r = httpx.post(bed.api_url + mp["presign_parts_endpoint"], json=body, headers=auth(bed))
    assert sorted(r.json()["urls"]) == ["1", "2", "3"]
    with pytest.raises(ValueError):
        bed.service.override("no-such-endpoint", status=500)


# -- outputs ----------------------------------------------------------------------


def test_outputs_offer_files_and_zipped_directories(bed, tmp_path):
    (tmp_path / "d" / "sub").mkdir(parents=True)
    (tmp_path / "d" / "sub" / "x.txt").write_bytes(b"x")
    svc = bed.service
    svc.add_artifact("j", "model.bin", b"weights")
    svc.add_artifact("j", "plain.txt", b"p", sha256=False, save_to="renamed.txt")
    svc.add_artifact("j", "d", files=tmp_path / "d")
    svc.add_artifact("j", "e", files={"a/b.txt": b"b"}, sha256="0" * 64, direct=True)
    r = httpx.get(f"{bed.api_url}/v1/jobs/j/outputs/manifest", headers=auth(bed))
    arts = r.json()["artifacts"]
    assert [a["relpath"] for a in arts] == ["model.bin", "plain.txt", "d", "e"]
    assert arts[0]["sha256"] == sha(b"weights") and arts[0]["is_directory"] is False
    assert "sha256" not in arts[1] and arts[1]["save_to"] == "renamed.txt"
    assert arts[2]["is_directory"] is True and arts[3]["sha256"] == "0" * 64
    assert urlsplit(arts[0]["download_url"]).netloc == urlsplit(bed.proxy.url).netloc
    assert urlsplit(arts[3]["download_url"]).netloc == urlsplit(bed.store.endpoint).netloc

    assert httpx.get(arts[0]["download_url"]).content == b"weights"
    ranged = httpx.get(arts[0]["download_url"], headers={"Range": "bytes=3-"})
    assert ranged.status_code == 206 and ranged.content == b"ghts"
    with zipfile.ZipFile(io.BytesIO(httpx.get(arts[2]["download_url"]).content)) as zf:
        assert zf.read("sub/x.txt") == b"x"

    assert httpx.post(f"{bed.api_url}/v1/jobs/j/outputs/ack", headers=auth(bed)).status_code == 200
    assert svc.job_state("j")["acks"] == 1


# -- the data store -----------------------------------------------------------------


@pytest.mark.parametrize("redirect", [False, True])
def test_data_direct_upload_then_unauthenticated_get(bed, redirect):
    bed.service.set_data_redirect(redirect)
    init = httpx.post(bed.api_url + "/v1/data/upload-init", headers=auth(bed)).json()
    key, put_url = init["data_key"], init["put_url"]
    assert bed.service.data_keys() == {key: "pending"}
    r = httpx.put(put_url, content=b"argument", headers={"Content-Type": "application/octet-stream"})
    assert r.status_code == 200
    r = httpx.post(bed.api_url + "/v1/data/upload-complete", json={"data_key": key, "size": 8}, headers=auth(bed))
    assert r.status_code == 200 and bed.service.data_keys() == {key: "stored"}

    r = httpx.get(f"{bed.api_url}/v1/data/{key}", follow_redirects=True)
    assert r.content == b"argument"
    assert [h.status_code for h in r.history] == ([307] if redirect else [])
    assert bed.service.calls("data_get")[-1].authorization is None

    assert httpx.delete(f"{bed.api_url}/v1/data/{key}", headers=auth(bed)).status_code == 200
    assert httpx.get(f"{bed.api_url}/v1/data/{key}").status_code == 404
    assert bed.service.stored_data(key) is None


def test_data_upload_complete_checks_what_was_stored(bed):
    key = httpx.post(bed.api_url + "/v1/data/upload-init", headers=auth(bed)).json()["data_key"]
    body = {"data_key": key, "size": 3}
    r = httpx.post(bed.api_url + "/v1/data/upload-complete", json=body, headers=auth(bed))
    assert r.status_code == 409
    legacy = httpx.post(bed.api_url + "/v1/data/upload", content=b"legacy bytes", headers=auth(bed))
    assert legacy.status_code == 200
    assert httpx.get(f"{bed.api_url}/v1/data/{legacy.json()['data_key']}").content == b"legacy bytes"
    assert bed.service.calls("data_upload")[0].json is None


def test_data_multipart_upload(bed):
    part1, part2 = os.urandom(5 * 1024 * 1024), b"end"
    init = httpx.post(bed.api_url + "/v1/data/upload-init-multipart", headers=auth(bed)).json()
    key, uid = init["data_key"], init["upload_id"]
    urls = httpx.post(
        bed.api_url + "/v1/data/upload-presign-parts",
        json={"data_key": key, "upload_id": uid, "part_numbers": [1, 2]},
        headers=auth(bed),
    ).json()["urls"]
    assert all(signed_headers(u) == ["host"] for u in urls.values())
    parts = []
    for pn, chunk in ((1, part1), (2, part2)):
        r = httpx.put(urls[str(pn)], content=chunk, headers={"Content-Type": "application/octet-stream"})
        parts.append({"PartNumber": pn, "ETag": r.headers["etag"].strip('"')})
    body = {"data_key": key, "upload_id": uid, "parts": parts, "size": len(part1) + len(part2)}
    r = httpx.post(bed.api_url + "/v1/data/upload-complete-multipart", json=body, headers=auth(bed))
    assert r.status_code == 200, r.text
    assert bed.service.stored_data(key) == part1 + part2
    # Completing twice: the store no longer knows the upload.
    r = httpx.post(bed.api_url + "/v1/data/upload-complete-multipart", json=body, headers=auth(bed))
    assert r.status_code == 404 and "NoSuchUpload" in r.json()["detail"]


# -- team pool and environments -------------------------------------------------------


def test_pool_contribute_list_datasets_and_remove(bed):
    data = b"pool blob"
    put_url = manifest(bed, "j", [data]).json()["put_urls"][sha(data)]
    httpx.put(put_url, content=data).raise_for_status()
    assert complete(bed, "j").status_code == 200
    base = bed.api_url + "/v1/corporate"
    r = httpx.post(
        base + "/data-pool/contribute", params={"org_id": "org-test"},
        json={"job_id": "j", "dataset": "train"}, headers=auth(bed),
    )
    assert r.status_code == 200 and r.json()["added"] == 1
    ds = httpx.get(base + "/data-pool/datasets", headers=auth(bed)).json()["datasets"]
    assert [(d["name"], d["blob_count"]) for d in ds] == [("train", 1)]
    blobs = httpx.get(f"{base}/data-pool/datasets/{ds[0]['id']}", headers=auth(bed)).json()["blobs"]
    assert blobs == [{"sha256": sha(data), "relpath": "f0", "size_bytes": len(data)}]
    items = httpx.get(base + "/data-pool", params={"limit": 10, "offset": 0, "sort": "newest"}, headers=auth(bed))
    assert [i["sha256"] for i in items.json()["items"]] == [sha(data)]
    assert httpx.get(base + "/data-pool", params={"sort": "sideways"}, headers=auth(bed)).status_code == 422
    assert httpx.post(base + "/data-pool/contribute", json={}, headers=auth(bed)).status_code == 422

    assert httpx.delete(f"{base}/data-pool/blobs/{sha(data)}", headers=auth(bed)).status_code == 200
    assert httpx.get(f"{base}/data-pool/datasets/{ds[0]['id']}", headers=auth(bed)).json()["blobs"] == []


def test_environments_save_get_list_delete(bed):
    base = bed.api_url + "/v1/corporate/environments"
    body = {"name": "a/..", "pip_packages": ["numpy"], "python_version": "3.12", "base_image": None, "description": None}
    saved = httpx.post(base, json=body, headers=auth(bed)).json()
    assert saved["name"] == "a/.." and saved["pip_packages"] == ["numpy"]
    by_name = httpx.get(f"{base}/{encode_segment('a/..')}", headers=auth(bed)).json()
    by_id = httpx.get(f"{base}/{saved['id']}", headers=auth(bed)).json()
    assert by_name == by_id == saved
    assert [e["name"] for e in httpx.get(base, headers=auth(bed)).json()["environments"]] == ["a/.."]
    bad = httpx.post(base, json={**body, "pip_packages": "numpy"}, headers=auth(bed))
    assert bad.status_code == 422
    assert httpx.delete(f"{base}/{encode_segment('a/..')}", headers=auth(bed)).status_code == 200
    assert httpx.get(f"{base}/{saved['id']}", headers=auth(bed)).status_code == 404


# -- python -m standin ---------------------------------------------------------------


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_python_m_standin_prints_exports_and_stops_cleanly(tmp_path, signum):
    psutil = pytest.importorskip("psutil")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=REPO)
    proc = subprocess.Popen(
        [sys.executable, "-m", "standin"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=REPO, text=True
    )
    try:
        exports = {}
        deadline = time.monotonic() + 120
        while len(exports) < 2 and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            name, _, value = line.strip().removeprefix("export ").partition("=")
            exports[name] = value
        assert set(exports) == {"KESTRIN_API_URL", "KESTRIN_API_KEY"}, proc.stderr.read()
        r = httpx.get(exports["KESTRIN_API_URL"] + "/v1/corporate/environments",
                      headers={"Authorization": "Bearer " + exports["KESTRIN_API_KEY"]})
        assert r.status_code == 200
        children = psutil.Process(proc.pid).children(recursive=True)
        assert children, "the store runs as a child process"
        assert os.listdir(tmp)  # the store's data directory
        proc.send_signal(signum)
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    gone, alive = psutil.wait_procs(children, timeout=10)
    assert alive == []
    assert os.listdir(tmp) == []
