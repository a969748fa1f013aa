"""upload_workspace: plan, whole-file path, the two tiers and the team-pool merge (in-process service and store)."""

import hashlib
import logging
import sys
import threading
import types

import httpx
import pytest

from tests.workspace.transfer_fakes import ENDPOINTS


def built_of(ws, tmp_path, sizes, pool=()):
    """A manifest of files named f0, f1, ... with the given sizes (and team-pool entries)."""
    files = []
    for i, size in enumerate(sizes):
        p = tmp_path / f"f{i}"
        p.write_bytes(bytes([i % 251]) * size if size else b"")
        files.append(ws.ManifestFile(relpath=f"f{i}", sha256=hashlib.sha256(p.read_bytes()).hexdigest(), size=size,
                                     mode=0o644, local_path=p))
    for relpath, sha in pool:
        files.append(ws.ManifestFile(relpath=relpath, sha256=sha, size=1, mode=0o644, local_path=ws.POOL_LOCAL_PATH,
                                     from_pool=True))
    return ws.BuiltManifest(workspace_root="/workspace", files=files, outputs=[], auto_outputs=True, ignore=[],
                            total_size_bytes=sum(sizes), pool_datasets=[])


def ask_for(fake, built, policy=None, skip=()):
    fake.manifest_reply = {
        "put_urls": {f.sha256: f"http://store.test/blob/{f.sha256}?sig=s3cr3t" for f in built.files},
        "skip": list(skip),
        "multipart": policy or {},
    }


MP = dict(enabled=True, upload_protocol=2, threshold_bytes=3000, part_size_bytes=1000,
          presign_endpoint="/blobs/presign", **ENDPOINTS)


def test_whole_file_path(ws, fake_client, fake, tmp_path):
    built = built_of(ws, tmp_path, [10, 20, 30])
    f1 = built.files[1]
    built.files.append(ws.ManifestFile(relpath="dup", sha256=f1.sha256, size=20, mode=0o644, local_path=f1.local_path))
    ask_for(fake, built)
    plans, files = [], []
    reply = ws.upload_workspace("job/1", built, fake_client, on_plan=lambda *a: plans.append(a),
                                on_file=lambda mf, n, t: files.append((mf.relpath, n, t)))
    assert reply == {"done": True}
    assert plans == [(3, 0, 60)]
    assert sorted(r for r, _, _ in files) == ["f0", "f1", "f2"] and sorted(n for _, n, _ in files) == [1, 2, 3]
    assert {t for _, _, t in files} == {3}
    for f in built.files:
        assert fake.objects[f.sha256] == f.local_path.read_bytes()
    paths = [p for (_, p, _) in fake.log]
    assert paths[0] == "/v1/jobs/job%2F1/workspace/manifest" and paths[-1] == "/v1/jobs/job%2F1/workspace/uploads/complete"


def test_nothing_to_upload(ws, fake_client, fake, tmp_path):
    built = built_of(ws, tmp_path, [10, 20])
    fake.manifest_reply = {"put_urls": {}, "skip": [f.sha256 for f in built.files]}
    plans = []
    ws.upload_workspace("j", built, fake_client, on_plan=lambda *a: plans.append(a), on_file=lambda *a: pytest.fail())
    assert plans == [(0, 2, 0)] and [p for (_, p, _) in fake.log][-1].endswith("/uploads/complete")


def test_put_url_and_skip_means_skip(ws, fake_client, fake, tmp_path):
    built = built_of(ws, tmp_path, [10, 20])
    ask_for(fake, built, skip=[built.files[0].sha256])
    plans = []
    ws.upload_workspace("j", built, fake_client, on_plan=lambda *a: plans.append(a))
    assert plans == [(1, 1, 20)] and built.files[0].sha256 not in fake.objects


@pytest.mark.parametrize("exc,propagates", [(ValueError("x"), False), (KeyboardInterrupt(), True)])
def test_callbacks_are_guarded(ws, fake_client, fake, tmp_path, exc, propagates):
    built = built_of(ws, tmp_path, [10])
    ask_for(fake, built)

    def boom(*a):
        raise exc
    if propagates:
        with pytest.raises(KeyboardInterrupt):
            ws.upload_workspace("j", built, fake_client, on_plan=boom)
    else:
        assert ws.upload_workspace("j", built, fake_client, on_plan=boom, on_file=boom) == {"done": True}


@pytest.mark.parametrize("kwargs,exc", [({"job_id": None}, TypeError), ({"max_workers": "8"}, TypeError),
                                        ({"max_workers": None}, TypeError)])
def test_argument_checks_come_first(ws, fake_client, fake, tmp_path, kwargs, exc):
    args = dict(job_id="j", built=None, fake_client=fake_client)
    max_workers = kwargs.pop("max_workers", 8)
    args.update(kwargs)
    with pytest.raises(exc):
        ws.upload_workspace(args["job_id"], args["built"], args["fake_client"], max_workers=max_workers)
    assert fake.log == []


@pytest.mark.parametrize("max_workers,threads", [(0, 1), (-5, 1), (100, 3), (2.9, 2), (True, 1)])
def test_whole_file_pool_size(ws, fake_client, fake, tmp_path, monkeypatch, max_workers, threads):
    import concurrent.futures as cf
    sizes = []
    real = cf.ThreadPoolExecutor

    class Spy(real):
        def __init__(self, max_workers=None, **kw):
            sizes.append(max_workers)
            super().__init__(max_workers, **kw)
    monkeypatch.setattr(cf, "ThreadPoolExecutor", Spy)
    built = built_of(ws, tmp_path, [1, 2, 3])
    ask_for(fake, built)
    ws.upload_workspace("j", built, fake_client, max_workers=max_workers)
    assert sizes == [threads]


def test_whole_file_failure_sends_no_completion(ws, fake_client, fake, tmp_path, waits):
    built = built_of(ws, tmp_path, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    ask_for(fake, built)
    bad = built.files[3].sha256
    fake.fail = lambda r: httpx.Response(403) if bad in r.url.path and r.url.host == "store.test" else None
    with pytest.raises(httpx.HTTPStatusError):
        ws.upload_workspace("j", built, fake_client)
    assert len([s for s in fake.objects]) == 9
    assert not any(p.endswith("/uploads/complete") for (_, p, _) in fake.log)


def test_file_changed_after_the_manifest_is_not_sent(ws, fake_client, fake, tmp_path):
    built = built_of(ws, tmp_path, [10])
    ask_for(fake, built)
    built.files[0].local_path.write_bytes(b"y" * 10)
    with pytest.raises(RuntimeError, match="changed during upload"):
        ws.upload_workspace("j", built, fake_client)
    assert fake.objects == {}


@pytest.mark.parametrize("policy", [dict(enabled=True), dict(enabled=True, upload_protocol=1),
                                    dict(enabled=False, upload_protocol=2), None])
def test_policy_without_multipart(ws, fake_client, fake, tmp_path, policy):
    built = built_of(ws, tmp_path, [5000])
    ask_for(fake, built, policy=policy)
    ws.upload_workspace("j", built, fake_client)
    assert [p for (_, p, _) in fake.log if p.startswith("/mp")] == []
    assert fake.objects[built.files[0].sha256] == built.files[0].local_path.read_bytes()


def test_tiers(ws, fake_client, fake, tmp_path):
    sizes = [100, 3000, 3001, 7500, 50]  # 3000 sits at the threshold: small
    built = built_of(ws, tmp_path, sizes)
    ask_for(fake, built, policy=MP)
    done = []
    ws.upload_workspace("j", built, fake_client, on_file=lambda mf, n, t: done.append(mf.relpath))
    for f in built.files:
        assert fake.objects[f.sha256] == f.local_path.read_bytes()
    creates = [d["sha"] for (p, d) in fake.api_bodies if p == "/mp/create"]
    assert sorted(creates) == sorted([built.files[2].sha256, built.files[3].sha256])
    presigns = [d["shas"] for (p, d) in fake.api_bodies if p == "/blobs/presign"]
    # Small files go largest first.
    assert presigns == [[built.files[i].sha256 for i in (1, 0, 4)]]
    assert sorted(done) == ["f0", "f1", "f2", "f3", "f4"]


def test_small_tier_checksum_header_on_every_put(ws, fake_client, fake, tmp_path):
    built = built_of(ws, tmp_path, [10, 20])
    ask_for(fake, built, policy=dict(MP, checksum_parts=False))
    seen = []
    fake.fail = lambda r: seen.append(r.headers.get("x-amz-checksum-sha256")) if r.url.host == "store.test" else None
    ws.upload_workspace("j", built, fake_client)
    assert len(seen) == 2 and all(seen)


def test_small_tier_presigns_256_at_a_time(ws, fake_client, fake, tmp_path):
    built = built_of(ws, tmp_path, [1 + i for i in range(257)])
    ask_for(fake, built, policy=MP)
    ws.upload_workspace("j", built, fake_client)
    assert [len(d["shas"]) for (p, d) in fake.api_bodies if p == "/blobs/presign"] == [256, 1]


def test_small_tier_skip_and_missing_urls_count_as_done(ws, fake_client, fake, tmp_path):
    built = built_of(ws, tmp_path, [10, 20, 30])
    ask_for(fake, built, policy=MP)
    a, b, c = (f.sha256 for f in built.files)
    real_api = fake.api

    def api(path, data):
        if path == "/blobs/presign":
            return httpx.Response(200, json={"urls": {a: f"http://store.test/blob/{a}?sig=x", b: "http://x/y"},
                                             "skip": [b]})
        return real_api(path, data)
    fake.api = api
    done = []
    ws.upload_workspace("j", built, fake_client, on_file=lambda mf, n, t: done.append(mf.relpath))
    assert sorted(done) == ["f0", "f1", "f2"] and list(fake.objects) == [a]


@pytest.mark.parametrize("endpoint", [None, ""])
def test_small_tier_without_presign_endpoint_uses_put_urls(ws, fake_client, fake, tmp_path, endpoint):
    built = built_of(ws, tmp_path, [10, 20])
    ask_for(fake, built, policy=dict(MP, presign_endpoint=endpoint))
    ws.upload_workspace("j", built, fake_client)
    assert not any(p == "/blobs/presign" for (p, _) in fake.api_bodies) and len(fake.objects) == 2


def test_small_tier_renewal_falls_back_to_the_first_url(ws, fake_client, fake, tmp_path, waits):
    built = built_of(ws, tmp_path, [10])
    ask_for(fake, built, policy=MP)
    sha = built.files[0].sha256
    calls = []

    def expire_once(r):
        if r.url.host == "store.test":
            calls.append(str(r.url))
            if len(calls) == 1:
                return httpx.Response(403, text="Request has expired")
    fake.fail = expire_once
    real_api = fake.api
    presigns = []

    def api(path, data):
        if path == "/blobs/presign":
            presigns.append(1)
            if len(presigns) > 1:
                return httpx.Response(200, json={"urls": {}})  # the renewal lacks the digest
        return real_api(path, data)
    fake.api = api
    ws.upload_workspace("j", built, fake_client)
    assert len(calls) == 2 and calls[0] == calls[1] and fake.objects[sha]


def test_one_failing_small_file_lets_the_others_finish(ws, fake_client, fake, tmp_path, waits):
    built = built_of(ws, tmp_path, list(range(1, 11)))
    ask_for(fake, built, policy=MP)
    bad = built.files[4].sha256
    fake.fail = lambda r: httpx.Response(401) if r.url.host == "store.test" and bad in r.url.path else None
    done = []
    with pytest.raises(httpx.HTTPStatusError):
        ws.upload_workspace("j", built, fake_client, on_file=lambda mf, n, t: done.append(mf.relpath))
    assert len(done) == 9 and len(fake.objects) == 9
    assert not any(p.endswith("/uploads/complete") for (_, p, _) in fake.log)


def test_small_failure_waits_for_the_large_tier(ws, fake_client, fake, tmp_path, waits):
    built = built_of(ws, tmp_path, [10, 9000])
    ask_for(fake, built, policy=MP)
    fake.fail = lambda r: httpx.Response(500) if r.url.path == "/blobs/presign" else None
    with pytest.raises(httpx.HTTPStatusError):
        ws.upload_workspace("j", built, fake_client)
    assert fake.objects[built.files[1].sha256] == built.files[1].local_path.read_bytes()


@pytest.mark.parametrize("n_large,part_size,conc", [(1, 1000, 1), (5, 1000, 3), (2, 2147483648, 1)])
def test_large_tier_concurrency(ws, fake_client, fake, tmp_path, monkeypatch, n_large, part_size, conc):
    seen = []
    monkeypatch.setattr(ws.WorkspaceClient, "upload_blob_multipart",
                        lambda self, sha, path, size, ps, eps, **kw: seen.append((ps, kw)))
    built = built_of(ws, tmp_path, [5000 + i for i in range(n_large)])
    ask_for(fake, built, policy=dict(MP, part_size_bytes=part_size))
    ws.upload_workspace("j", built, fake_client)
    assert seen and all(kw == {"checksum_parts": False, "concurrency": conc} for (_, kw) in seen)


def test_policy_defaults_come_from_the_module(ws, fake_client, fake, tmp_path, monkeypatch):
    monkeypatch.setattr(ws, "MULTIPART_THRESHOLD_BYTES", 100)
    monkeypatch.setattr(ws, "MULTIPART_PART_SIZE_BYTES", 64)
    seen = []
    monkeypatch.setattr(ws.WorkspaceClient, "upload_blob_multipart",
                        lambda self, sha, path, size, ps, eps, **kw: seen.append((size, ps, eps)))
    built = built_of(ws, tmp_path, [100, 101])
    ask_for(fake, built, policy=dict(enabled=True, upload_protocol=2, threshold_bytes=0, part_size_bytes=None))
    ws.upload_workspace("j", built, fake_client)
    assert seen == [(101, 64, {"create_endpoint": "", "presign_parts_endpoint": "", "complete_endpoint": "",
                               "abort_endpoint": ""})]


@pytest.mark.parametrize("reply,exc", [({"put_urls": [1]}, TypeError), (None, AttributeError),
                                       ({"put_urls": {}, "multipart": {"threshold_bytes": "x"}}, ValueError)])
def test_bad_manifest_replies(ws, fake_client, fake, tmp_path, reply, exc):
    built = built_of(ws, tmp_path, [1])
    fake.manifest_reply = reply
    with pytest.raises(exc):
        ws.upload_workspace("j", built, fake_client)


# ---------------------------------------------------------------------------
# Team-pool datasets
# ---------------------------------------------------------------------------

@pytest.fixture
def fake_pool(monkeypatch):
    calls = []
    datasets = {}

    def fetch_dataset_entries(name, *, api_key=None, api_url=None, org=None, timeout=None):
        calls.append((name, api_key, api_url))
        if name not in datasets:
            raise RuntimeError(f"dataset {name} not found")
        return datasets[name]

    mod = types.ModuleType("kestrin.pool")
    mod.fetch_dataset_entries = fetch_dataset_entries
    import kestrin
    monkeypatch.setitem(sys.modules, "kestrin.pool", mod)
    monkeypatch.setattr(kestrin, "pool", mod, raising=False)
    return types.SimpleNamespace(calls=calls, datasets=datasets)


def test_pool_datasets_are_merged(ws, fake_client, fake, tmp_path, fake_pool, caplog):
    built = built_of(ws, tmp_path, [10])
    built.pool_datasets = ["ds1", "ds2"]
    fake_pool.datasets["ds1"] = [{"relpath": "data/a.csv", "sha256": "a" * 64, "size": 5}]
    fake_pool.datasets["ds2"] = [{"relpath": "data/a.csv", "sha256": "a" * 64, "size": 5}]
    fake.manifest_reply = {"put_urls": {built.files[0].sha256: "http://store.test/blob/x?sig=1"}}
    with caplog.at_level(logging.INFO, logger="kestrin.workspace"):
        ws.upload_workspace("j", built, fake_client)
    assert fake_pool.calls == [("ds1", "key", "http://api.test"), ("ds2", "key", "http://api.test")]
    recs = [r for r in caplog.records if "team pool" in r.msg]
    assert [(r.msg, r.args) for r in recs] == [
        ("workspace: pulled %d file(s) from team pool dataset %r", (1, "ds1")),
        ("workspace: pulled %d file(s) from team pool dataset %r", (0, "ds2"))]
    assert built.pool_datasets == [] and [f.relpath for f in built.files] == ["f0", "data/a.csv"]
    sent = [d for (p, d) in fake.api_bodies if p.endswith("/manifest")][0]
    assert [f["relpath"] for f in sent["files"]] == ["f0", "data/a.csv"]


def test_pool_is_not_imported_without_datasets(ws, fake_client, fake, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "kestrin.pool", None)  # an import would fail
    built = built_of(ws, tmp_path, [10])
    ask_for(fake, built)
    ws.upload_workspace("j", built, fake_client)


def test_failed_dataset_keeps_the_names(ws, fake_client, fake, tmp_path, fake_pool):
    built = built_of(ws, tmp_path, [10])
    built.pool_datasets = ["ds1", "missing"]
    fake_pool.datasets["ds1"] = [{"relpath": "a", "sha256": "a" * 64, "size": 5}]
    with pytest.raises(RuntimeError, match="not found"):
        ws.upload_workspace("j", built, fake_client)
    assert built.pool_datasets == ["ds1", "missing"] and fake.log == []


@pytest.mark.parametrize("n,suffix", [(6, "…"), (5, "")])
def test_pool_blobs_still_requested(ws, fake_client, fake, tmp_path, n, suffix):
    pool = [(f"p{i}", f"{i:064x}") for i in reversed(range(n))]
    built = built_of(ws, tmp_path, [10], pool=pool)
    ask_for(fake, built)
    with pytest.raises(RuntimeError) as ei:
        ws.upload_workspace("j", built, fake_client)
    listed = ", ".join(sorted(r for r, _ in pool)[:5])
    assert str(ei.value) == (f"Team pool blobs not resolvable for: {listed}{suffix}. Either this is not a team run "
                             "(use a team-provisioned API key, or belong to exactly one organization) or the data was "
                             "removed from the pool — re-contribute it or drop pool_datasets.")
    assert fake.objects == {} and not any(p.endswith("/uploads/complete") for (_, p, _) in fake.log)
