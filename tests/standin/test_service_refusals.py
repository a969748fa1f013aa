"""The stand-in refuses what a client must never send, so that a client breaking
a rule of the service fails here as it would there."""

import os

import httpx
import pytest

from tests.standin.test_service import auth, b64sha, complete, manifest, sha

OTHER_KEY = "key-of-org-other"
PART = 5 * 1024 * 1024  # the store's smallest part but the last


@pytest.fixture
def other(bed):
    """The API key of a second organisation."""
    bed.service.add_key(OTHER_KEY, "org-other")
    return OTHER_KEY


def post(bed, path, body, key=None):
    return httpx.post(bed.api_url + path, json=body, headers=auth(bed, key), timeout=60)


def upload_parts(bed, job, data, *, key=None, checksum=False):
    """A blob multipart upload of `data` with every part sent; returns
    (multipart endpoints, upload id, the completion list with bare ETags)."""
    mp = manifest(bed, job, [data], key).json()["multipart"]
    up = post(bed, mp["create_endpoint"], {"sha": sha(data)}, key).json()
    chunks = [data[i:i + PART] for i in range(0, len(data), PART)]
    body = {"sha": sha(data), "upload_id": up["upload_id"], "part_numbers": list(range(1, len(chunks) + 1))}
    if checksum:
        body["checksums"] = {str(n): b64sha(c) for n, c in enumerate(chunks, 1)}
    urls = post(bed, mp["presign_parts_endpoint"], body, key).json()["urls"]
    parts = []
    for n, chunk in enumerate(chunks, 1):
        headers = {"x-amz-checksum-sha256": b64sha(chunk)} if checksum else {}
        r = httpx.put(urls[str(n)], content=chunk, headers=headers, timeout=60)
        r.raise_for_status()
        parts.append({"PartNumber": n, "ETag": r.headers["etag"].strip('"')})
        if checksum:
            parts[-1]["ChecksumSHA256"] = b64sha(chunk)
    return mp, up["upload_id"], parts


def data_upload_parts(bed, data):
    init = post(bed, "/v1/data/upload-init-multipart", None).json()
    chunks = [data[i:i + PART] for i in range(0, len(data), PART)]
    body = {"data_key": init["data_key"], "upload_id": init["upload_id"],
            "part_numbers": list(range(1, len(chunks) + 1))}
    urls = post(bed, "/v1/data/upload-presign-parts", body).json()["urls"]
    parts = []
    for n, chunk in enumerate(chunks, 1):
        r = httpx.put(urls[str(n)], content=chunk, timeout=60)
        r.raise_for_status()
        parts.append({"PartNumber": n, "ETag": r.headers["etag"].strip('"')})
    return init["data_key"], init["upload_id"], parts


# -- the completion list --------------------------------------------------------


def quoted(parts):
    return [{**parts[0], "ETag": '"' + parts[0]["ETag"] + '"'}, *parts[1:]]


def repeated(parts):
    return [parts[0], *parts]


def skipped(parts):
    return parts[1:]


def gap(parts):
    return [parts[0], {**parts[1], "PartNumber": 3}]


@pytest.mark.parametrize("checksum", [False, True])
@pytest.mark.parametrize("wrong, words", [
    (quoted, "InvalidPart: the ETag of part 1 is sent with its quotes"),
    (repeated, "InvalidPartOrder: part 1 is listed more than once"),
    (skipped, "InvalidPart: part 1 is missing"),
    (gap, "InvalidPart: part 2 is missing"),
])
def test_blob_completion_list_must_be_bare_and_whole(bed, wrong, words, checksum):
    data = os.urandom(PART + 100)
    bed.service.set_policy(True, part_size=PART, checksum_parts=checksum)
    mp, upload_id, parts = upload_parts(bed, "j", data, checksum=checksum)
    r = post(bed, mp["complete_endpoint"], {"sha": sha(data), "upload_id": upload_id, "parts": wrong(parts)})
    assert r.status_code == 400 and r.json()["detail"].startswith(words)
    # Refused before the store saw it: the right list still completes.
    r = post(bed, mp["complete_endpoint"], {"sha": sha(data), "upload_id": upload_id, "parts": parts})
    assert r.status_code == 200, r.text
    assert complete(bed, "j").status_code == 200
    assert bed.service.stored_blob(sha(data)) == data


@pytest.mark.parametrize("wrong, words", [(quoted, "InvalidPart"), (repeated, "InvalidPartOrder"),
                                          (skipped, "InvalidPart"), (gap, "InvalidPart")])
def test_data_completion_list_must_be_bare_and_whole(bed, wrong, words):
    data = os.urandom(PART + 100)
    key, upload_id, parts = data_upload_parts(bed, data)
    body = {"data_key": key, "upload_id": upload_id, "size": len(data)}
    r = post(bed, "/v1/data/upload-complete-multipart", {**body, "parts": wrong(parts)})
    assert r.status_code == 400 and r.json()["detail"].startswith(words)
    assert post(bed, "/v1/data/upload-complete-multipart", {**body, "parts": parts}).status_code == 200
    assert bed.service.stored_data(key) == data


# -- an upload id opens its own upload only ---------------------------------------


@pytest.mark.parametrize("caller", ["another job", "another organisation"])
@pytest.mark.parametrize("endpoint", ["presign_parts_endpoint", "complete_endpoint", "abort_endpoint"])
def test_upload_id_is_bound_to_its_job_and_organisation(bed, other, caller, endpoint):
    data = os.urandom(PART + 10)
    bed.service.set_policy(True, part_size=PART)
    mp, upload_id, parts = upload_parts(bed, "m1", data)
    # The intruder names the same digest in a manifest of its own job, which
    # gives it endpoints of its own to call.
    key = other if caller == "another organisation" else None
    theirs = manifest(bed, "other", [data], key).json()["multipart"]
    body = {"sha": sha(data), "upload_id": upload_id, "part_numbers": [1, 2], "parts": parts}
    r = post(bed, theirs[endpoint], body, key)
    assert r.status_code == 404 and "NoSuchUpload" in r.json()["detail"]
    # m1's upload is untouched and completes.
    r = post(bed, mp["complete_endpoint"], {"sha": sha(data), "upload_id": upload_id, "parts": parts})
    assert r.status_code == 200, r.text


@pytest.mark.parametrize("path", ["/v1/data/upload-presign-parts", "/v1/data/upload-complete-multipart",
                                  "/v1/data/upload-abort-multipart"])
def test_data_upload_id_is_bound_to_its_organisation(bed, other, path):
    data = os.urandom(100)
    key, upload_id, parts = data_upload_parts(bed, data)
    body = {"data_key": key, "upload_id": upload_id, "part_numbers": [1], "parts": parts, "size": len(data)}
    r = post(bed, path, body, other)
    assert r.status_code == 404 and "NoSuchUpload" in r.json()["detail"]
    assert post(bed, "/v1/data/upload-complete-multipart", body).status_code == 200


# -- blobs are held per organisation -----------------------------------------------


def test_another_organisations_blobs_are_neither_skipped_nor_overwritten(bed, other):
    data = b"ours alone"
    put_url = manifest(bed, "ours", [data]).json()["put_urls"][sha(data)]
    httpx.put(put_url, content=data).raise_for_status()
    assert complete(bed, "ours").status_code == 200
    assert manifest(bed, "ours-again", [data]).json()["skip"] == [sha(data)]

    # The other organisation learns nothing: it is asked to upload, by every path.
    bed.service.set_policy(True)
    reply = manifest(bed, "theirs", [data], other).json()
    assert reply["skip"] == [] and list(reply["put_urls"]) == [sha(data)]
    mp = reply["multipart"]
    r = post(bed, mp["presign_endpoint"], {"shas": [sha(data)]}, other).json()
    assert r["skip"] == [] and list(r["urls"]) == [sha(data)]
    created = post(bed, mp["create_endpoint"], {"sha": sha(data)}, other).json()
    assert created["skip"] is False
    post(bed, mp["abort_endpoint"], {"sha": sha(data), "upload_id": created["upload_id"]}, other)

    # Whatever it sends lands on its own key.
    httpx.put(reply["put_urls"][sha(data)], content=b"something else").raise_for_status()
    r = httpx.post(f"{bed.api_url}/v1/jobs/theirs/workspace/uploads/complete", headers=auth(bed, other))
    assert r.status_code == 409
    assert bed.service.stored_blob(sha(data)) == data
    assert bed.service.held_blobs() == {sha(data)} and bed.service.held_blobs("org-other") == set()


# -- uploads/complete compares sizes -----------------------------------------------------


@pytest.mark.parametrize("hashing", [True, False])
def test_uploads_complete_compares_the_stored_size_with_the_manifest(bed, hashing):
    data = b"twelve bytes"
    bed.service.set_upload_check(hashing)
    files = [{"relpath": "f", "sha256": sha(data), "size": len(data) + 1, "mode": 420, "to": None}]
    r = httpx.post(f"{bed.api_url}/v1/jobs/j/workspace/manifest", json={"workspace_root": "/w", "files": files},
                   headers=auth(bed))
    httpx.put(r.json()["put_urls"][sha(data)], content=data).raise_for_status()
    r = complete(bed, "j")
    assert r.status_code == 409
    assert r.json()["blobs"] == {sha(data): "12 bytes stored, the manifest says 13"}
    assert bed.service.held_blobs() == set()


# -- contribute ------------------------------------------------------------------------


def contribute(bed, body, key=None):
    return httpx.post(bed.api_url + "/v1/corporate/data-pool/contribute", json=body, headers=auth(bed, key))


@pytest.mark.parametrize("body, words", [
    ({"shas": ["a" * 64]}, "not held"),
    ({"shas": ["b" * 64, "a" * 64], "relpaths": ["b.bin", "a.bin"]}, "not held"),
    ({"shas": ["b" * 64], "relpaths": ["b.bin", "a.bin"]}, "1 shas but 2 relpaths"),
    ({"shas": ["b" * 64, "b" * 64], "relpaths": ["b.bin"]}, "2 shas but 1 relpaths"),
    ({"job_id": "j", "relpaths": ["b.bin"]}, "0 shas but 1 relpaths"),
    ({"job_id": "unfinished"}, "not held"),
])
def test_contribute_refuses_what_the_organisation_does_not_hold(bed, other, body, words):
    bed.service.hold_blobs("b" * 64, size=3)
    bed.service.hold_blobs("a" * 64, size=3, org="org-other")  # someone else's
    manifest(bed, "j", [])
    manifest(bed, "unfinished", [b"never uploaded"])
    r = contribute(bed, body)
    assert r.status_code == 400 and words in r.json()["detail"]
    assert bed.service.pool_items() == []
    # What it holds it may share.
    r = contribute(bed, {"shas": ["b" * 64], "relpaths": ["b.bin"], "dataset": "d"})
    assert r.status_code == 200 and r.json()["added"] == 1


# -- the legacy data upload declares its length --------------------------------------------


def test_legacy_data_upload_without_content_length_is_refused_411(bed):
    url = bed.api_url + "/v1/data/upload"
    r = httpx.post(url, content=iter([b"streamed ", b"bytes"]), headers=auth(bed))
    assert r.request.headers["transfer-encoding"] == "chunked"
    assert r.status_code == 411 and bed.service.data_keys() == {}
    r = httpx.post(url, content=iter([b"streamed ", b"bytes"]), headers={**auth(bed), "Content-Length": "14"})
    assert r.status_code == 200 and bed.service.stored_data(r.json()["data_key"]) == b"streamed bytes"
