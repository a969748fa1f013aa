"""Hostile uses of the transfer against the stand-in service and the real store."""

import hashlib
import logging
import os
import threading

import pytest

from tests.workspace.test_ws_transfer_bed import project

MiB = 1 << 20
PART = 5 * MiB


@pytest.fixture
def client(ws, bed):
    with ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=10) as c:
        yield c


def test_presigned_queries_reach_no_log_record(ws, bed, client, tmp_path, caplog):
    # Presigned URLs are credentials: whoever reads the logs could use them.
    root, built = project(ws, tmp_path, [2 * PART + 5, 100])
    bed.service.set_policy(True, threshold=PART, part_size=PART, checksum_parts=True)
    bed.service.add_artifact("job-1", "out.bin", b"x" * 1000)
    with caplog.at_level(logging.DEBUG):
        ws.upload_workspace("job-1", built, client)
        ws.download_outputs("job-1", client, output_dir=tmp_path / "out")
    assert (tmp_path / "out" / "out.bin").read_bytes() == b"x" * 1000
    # The client's own records and those of its HTTP stack (the stand-in
    # service signs URLs in this process and logs that itself).
    texts = [r.getMessage() for r in caplog.records if r.name.split(".")[0] in ("kestrin", "httpx", "httpcore")]
    assert any("HTTP Request: PUT" in t for t in texts)  # the requests are still logged
    leaked = [t for t in texts if "x-amz-signature" in t.lower() or "x-amz-credential" in t.lower()]
    assert leaked == []


def test_two_threads_uploading_one_blob_both_succeed(ws, bed, tmp_path, monkeypatch):
    # Two jobs sharing a large file, uploaded at once: they share its journal
    # file, and neither may take the other's parts for its own.
    monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
    monkeypatch.setattr(ws, "_PROACTIVE", False)
    root, built = project(ws, tmp_path, [4 * PART + 3])
    bed.service.set_policy(True, threshold=PART, part_size=PART)
    bed.proxy.add_rule(method="PUT", stall=0.2)
    errors, barrier = [], threading.Barrier(2)

    def run(job):
        try:
            with ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=20) as c:
                barrier.wait()
                ws.upload_workspace(job, built, c)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(job,)) for job in ("job-a", "job-b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    sha = [f.sha256 for f in built.files if f.size > PART][0]
    assert hashlib.sha256(bed.service.stored_blob(sha)).hexdigest() == sha
    assert not (ws._upload_journal_dir() / (sha + ".json")).exists()


@pytest.mark.parametrize("multipart", [True, False])
def test_fifo_put_in_a_files_place_fails_instead_of_hanging(ws, bed, client, tmp_path, multipart):
    root, built = project(ws, tmp_path, [100, 200])
    if multipart:
        bed.service.set_policy(True, threshold=PART, part_size=PART)
    fifo = root / "f0.bin"
    fifo.unlink()
    os.mkfifo(fifo)
    outcome = []

    def run():
        try:
            ws.upload_workspace("job-1", built, client)
        except BaseException as exc:  # noqa: BLE001 - checked below
            outcome.append(exc)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(60)
    if t.is_alive():
        os.close(os.open(fifo, os.O_RDWR))  # lets a reader that waits for a writer go on
        t.join(10)
        pytest.fail("the upload waited for a writer of the FIFO")
    assert len(outcome) == 1 and isinstance(outcome[0], OSError), outcome
    assert outcome[0].filename == str(fifo) or str(fifo) in str(outcome[0])
