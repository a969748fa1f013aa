"""fetch_dataset_entries against the stand-in service, and its entries merged
into a built manifest."""

import pytest

SHA = [c * 64 for c in "0123456789"]


@pytest.fixture
def kw(bed):
    return {"api_key": bed.api_key, "api_url": bed.api_url}


def dataset_requests(bed):
    return [r.params.get("dataset") for r in bed.service.log if r.endpoint == "pool_dataset"]


def test_match_by_name_or_id(pool, bed, kw):
    blobs = [{"sha256": SHA[1], "relpath": "train/x.csv", "size_bytes": 10}]
    ds_id = bed.service.add_dataset("Alpha", blobs)
    want = [{"relpath": "train/x.csv", "sha256": SHA[1], "size": 10}]
    # By name, whatever the case, and the blob request uses the record's id.
    assert pool.fetch_dataset_entries("ALPHA", **kw) == want
    assert pool.fetch_dataset_entries(ds_id, **kw) == want
    assert dataset_requests(bed) == [ds_id, ds_id]
    req = bed.service.log[-1]
    assert req.authorization == "Bearer " + bed.api_key


def test_first_match_wins_by_either_test(pool, bed, kw):
    bed.service.add_dataset("shared", [{"sha256": SHA[1]}], id="first")
    bed.service.add_dataset("later", [{"sha256": SHA[2]}], id="SHARED")
    assert pool.fetch_dataset_entries("SHARED", **kw)[0]["sha256"] == SHA[1]
    assert dataset_requests(bed) == ["first"]


def test_organisation_and_timeout_reach_both_requests(pool, bed, kw):
    bed.service.add_dataset("d", [{"sha256": SHA[1]}])
    pool.fetch_dataset_entries("d", org_id=bed.org, timeout=5, **kw)
    assert [(r.endpoint, r.query) for r in bed.service.log] == [
        ("pool_datasets", {"org_id": bed.org}), ("pool_dataset", {"org_id": bed.org})]


@pytest.mark.parametrize("setup, available", [
    (lambda s: None, "(none)"),
    (lambda s: s.override("pool_datasets", json={}), "(none)"),
    (lambda s: [s.add_dataset(n, [{"sha256": SHA[1]}]) for n in ("beta", None, "Alpha")], "?, Alpha, beta"),
    # A match whose id is null counts as no match.
    (lambda s: s.add_dataset("wanted", [{"sha256": SHA[1]}], extra={"id": None}), "wanted"),
])
def test_not_found(pool, bed, kw, setup, available):
    setup(bed.service)
    with pytest.raises(RuntimeError) as e:
        pool.fetch_dataset_entries("Wanted", **kw)
    assert str(e.value) == f"Team pool dataset 'Wanted' not found. Available: {available}"
    assert dataset_requests(bed) == []


def test_messages_name_the_dataset_as_given(pool, bed, kw):
    with pytest.raises(RuntimeError) as e:
        pool.fetch_dataset_entries("it's", **kw)
    assert str(e.value) == "Team pool dataset \"it's\" not found. Available: (none)"
    bed.service.add_dataset("empty")
    with pytest.raises(RuntimeError) as e:
        pool.fetch_dataset_entries("EMPTY", **kw)
    assert str(e.value) == "Team pool dataset 'EMPTY' contains no files; contribute data to it first."


def test_blob_records_become_entries(pool, bed, kw):
    bed.service.add_dataset("d", [
        {"sha256": "", "relpath": "skipped.csv", "size_bytes": 5},
        {"relpath": "no-digest.csv"},
        {"sha256": SHA[1], "size_bytes": None},
        {"sha256": SHA[2], "relpath": "b.csv", "size_bytes": "12"},
        {"sha256": SHA[3], "relpath": "c.csv", "size_bytes": 3.9},
        {"sha256": SHA[3], "relpath": "c.csv", "size_bytes": 0},
        {"sha256": "Not-Hex", "relpath": "", "extra": True},
    ])
    entries = pool.fetch_dataset_entries("d", **kw)
    assert entries == [
        {"relpath": SHA[1], "sha256": SHA[1], "size": 0},
        {"relpath": "b.csv", "sha256": SHA[2], "size": 12},
        {"relpath": "c.csv", "sha256": SHA[3], "size": 3},
        {"relpath": "c.csv", "sha256": SHA[3], "size": 0},
        {"relpath": "Not-Hex", "sha256": "Not-Hex", "size": 0},
    ]
    assert all(list(e) == ["relpath", "sha256", "size"] for e in entries)


@pytest.mark.parametrize("blobs", [[], [{"sha256": None}, {"sha256": ""}, {"relpath": "x"}]])
def test_dataset_without_files(pool, bed, kw, blobs):
    bed.service.add_dataset("d", blobs)
    with pytest.raises(RuntimeError, match="^Team pool dataset 'd' contains no files"):
        pool.fetch_dataset_entries("d", **kw)


@pytest.mark.parametrize("record, blobs, error, fragment", [
    # An id that is not text never equals the argument; matched by name,
    # it is refused by get_dataset.
    ({"id": 7, "name": "7"}, None, TypeError, "Argument 'dataset_id' has incorrect type (expected str, got int)"),
    ({"name": "noid"}, None, KeyError, "id"),
    (None, [{"sha256": SHA[1], "relpath": 5}], TypeError, "int"),
    (None, [{"sha256": SHA[1], "size_bytes": "big"}], ValueError, "big"),
])
def test_malformed_replies(pool, bed, kw, record, blobs, error, fragment):
    if record is not None:
        bed.service.override("pool_datasets", json={"datasets": [record]})
        name = record["name"]
    else:
        bed.service.add_dataset("d", blobs)
        name = "d"
    with pytest.raises(error) as e:
        pool.fetch_dataset_entries(name, **kw)
    assert fragment in str(e.value)


def test_failed_listing_stops_before_the_second_request(pool, bed, kw):
    bed.service.override("pool_datasets", status=500, body=b"down")
    with pytest.raises(RuntimeError) as e:
        pool.fetch_dataset_entries("d", **kw)
    assert str(e.value) == "Pool request failed (500): down"
    assert dataset_requests(bed) == []
    with pytest.raises(RuntimeError, match="^No API key found"):
        pool.fetch_dataset_entries("d")


def test_entries_merge_into_a_built_manifest(pool, bed, kw, tmp_path, monkeypatch):
    import kestrin.workspace as ws

    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "cache"))
    root = tmp_path / "proj"
    (root / "data").mkdir(parents=True)
    (root / "data" / "a.csv").write_text("local rows\n")
    (root / "run.py").write_text("print('hi')\n")

    # Contribute through the pool itself: two blobs into one dataset.
    bed.service.hold_blobs(SHA[1], size=100)
    bed.service.hold_blobs(SHA[2], size=250)
    bed.service.hold_blobs(SHA[3], size=7)
    pool.share(shas=[SHA[1], SHA[2], SHA[3]], relpaths=["data/a.csv", "data\\b.csv", "/models/m.bin"],
               dataset="corpus", **kw)

    built = ws.build_manifest(ws.Workspace(root=str(root)))
    local = {f.relpath: f for f in built.files}
    size_before = built.total_size_bytes

    entries = pool.fetch_dataset_entries("corpus", **kw)
    assert ws.merge_pool_entries(built, entries) == 2
    # The local file keeps its relpath against the pool's.
    assert {f.relpath: f for f in built.files}["data/a.csv"] is local["data/a.csv"]
    added = built.files[len(local):]
    assert [(f.relpath, f.sha256, f.size, f.from_pool, f.local_path) for f in added] == [
        ("data/b.csv", SHA[2], 250, True, ws.POOL_LOCAL_PATH),
        ("models/m.bin", SHA[3], 7, True, ws.POOL_LOCAL_PATH),
    ]
    assert built.total_size_bytes == size_before + 257
