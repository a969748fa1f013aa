"""upload_workspace with team-pool datasets, through the real kestrin.pool
against the local test bed (the other upload tests stand a fake pool module in)."""

import hashlib

import pytest

DATA = {"labels.csv": b"id,label\n1,cat\n2,dog\n", "images/cat.txt": b"a cat\n", "images/dog.txt": b"a dog\n"}
PROJECT = {"train.py": b"print('training')\n", "labels.csv": b"id,label\n1,cat\n"}  # its own labels.csv


def write(root, files):
    root.mkdir()
    (root / "pyproject.toml").write_text("[project]\nname = 'demo'\n")
    for rel, data in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("pool_state", ["held", "dropped since it was shared"])
def test_upload_takes_team_pool_datasets_through_the_real_pool(ws, bed, tmp_path, pool_state):
    svc = bed.service
    # The team's data goes up as one job's workspace and is shared from there.
    write(tmp_path / "data", DATA)
    with ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=30) as client:
        ws.upload_workspace("seed", ws.build_manifest(ws.Workspace(root=str(tmp_path / "data"))), client)
    import kestrin.pool

    shared = kestrin.pool.share(job_id="seed", dataset="images", api_key=bed.api_key, api_url=bed.api_url)
    assert shared["added"] == 4  # pyproject.toml too
    if pool_state != "held":
        svc.drop_blobs(sha(DATA["images/dog.txt"]))

    write(tmp_path / "project", PROJECT)
    built = ws.build_manifest(ws.Workspace(root=str(tmp_path / "project"), pool_datasets=["IMAGES"]))
    svc.clear_log()
    bed.proxy.clear_log()
    with ws.WorkspaceClient(bed.api_url, bed.api_key, timeout=30) as client:
        if pool_state != "held":
            with pytest.raises(RuntimeError, match=r"^Team pool blobs not resolvable for: images/dog\.txt\."):
                ws.upload_workspace("train", built, client)
            assert [c.endpoint for c in svc.log] == ["pool_datasets", "pool_dataset", "manifest"]
            assert bed.proxy.log == []
            return
        reply = ws.upload_workspace("train", built, client)

    assert reply["status"] == "uploaded" and built.pool_datasets == []
    # The pool module asked the service itself, with the client's key.
    calls = svc.log
    assert [c.endpoint for c in calls] == ["pool_datasets", "pool_dataset", "manifest", "uploads_complete"]
    assert {c.authorization for c in calls} == {"Bearer " + bed.api_key}
    # The project's own labels.csv wins over the pool's; the images come from the pool.
    sent = {f["relpath"]: f["sha256"] for f in calls[2].json["files"]}
    assert sent["labels.csv"] == sha(PROJECT["labels.csv"])
    assert sent["images/cat.txt"] == sha(DATA["images/cat.txt"])
    assert sent["images/dog.txt"] == sha(DATA["images/dog.txt"])
    assert [f.relpath for f in built.files if f.from_pool] == ["images/cat.txt", "images/dog.txt"]
    # Only the project's own new files were sent; the pool's were held already.
    put = sorted(r.path.rsplit("/", 1)[1] for r in bed.proxy.log if r.method == "PUT")
    assert put == sorted([sha(PROJECT["train.py"]), sha(PROJECT["labels.csv"])])
    assert svc.job_state("train")["completed"] is True
