"""The workspace record types and the manifest request body."""

import dataclasses
import pickle
from pathlib import Path

import pytest


def test_types_are_plain_dataclasses(ws):
    for cls in (ws.Upload, ws.Output, ws.Workspace, ws.ManifestFile, ws.BuiltManifest):
        assert dataclasses.is_dataclass(cls)
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "kestrin.workspace"
        assert cls.__hash__ is None
    assert [f.name for f in dataclasses.fields(ws.ManifestFile)] == [
        "relpath", "sha256", "size", "mode", "local_path", "to", "from_pool"]
    assert ws.ManifestFile.__annotations__["local_path"] == "Path"
    assert ws.Workspace.__annotations__["outputs"] == "Union[list[Output], str]"
    assert issubclass(ws.WorkspaceTooLargeError, RuntimeError)
    up = ws.Upload("a", to="/x")
    assert pickle.loads(pickle.dumps(up)) == up
    assert repr(up) == "Upload(local='a', to='/x', follow_symlinks=False)"


@pytest.mark.parametrize("kwargs,error", [
    ({}, "Output requires either path= or pattern="),
    ({"path": ""}, "Output requires either path= or pattern="),
    ({"path": "a", "pattern": "*.b"}, "Output cannot have both path= and pattern="),
    ({"path": "", "pattern": "*.b"}, None),
])
def test_output_checks(ws, kwargs, error):
    if error:
        with pytest.raises(ValueError, match=error.replace("(", r"\(")):
            ws.Output(**kwargs)
    else:
        ws.Output(**kwargs)


def test_workspace_defaults_and_inputs(ws):
    a, b = ws.Workspace(), ws.Workspace()
    assert (a.root, a.outputs, a.workspace_root_on_vm) == ("auto", "auto", "/workspace")
    assert a.has_inputs() is True
    assert a.uploads is not b.uploads and a.ignore is not b.ignore and a.pool_datasets is not b.pool_datasets
    assert ws.Workspace(root=None).has_inputs() is False
    assert ws.Workspace(root=None, pool_datasets=["d"]).has_inputs() is True
    with pytest.raises(TypeError):
        a.has_inputs(1)


def mf(ws, rel, digest, **kw):
    return ws.ManifestFile(relpath=rel, sha256=digest, size=1, mode=420, local_path=Path(rel), **kw)


def test_manifest_body(ws):
    out = ws.Output(path="res.txt")
    built = ws.BuiltManifest(
        workspace_root="/workspace",
        files=[mf(ws, "a", "d1"), mf(ws, "b", "d1", to="/abs/b"),
               ws.ManifestFile("p", "d2", 3, 420, ws.POOL_LOCAL_PATH, None, True)],
        outputs=["text", out, ws.Output(pattern="*.png", save_to=Path("o"), required=True)],
        auto_outputs=False, ignore=["*.log"], total_size_bytes=5, pool_datasets=["ds"], share_uploads=True)
    body = built.to_manifest_dict()
    assert list(body) == ["workspace_root", "files", "outputs", "auto_outputs", "ignore", "total_size_bytes",
                          "share_uploads"]
    assert body["files"] == [
        {"relpath": "a", "sha256": "d1", "size": 1, "mode": 420, "to": None},
        {"relpath": "b", "sha256": "d1", "size": 1, "mode": 420, "to": "/abs/b"},
        {"relpath": "p", "sha256": "d2", "size": 3, "mode": 420, "to": None},
    ]
    assert body["outputs"] == [
        {"path": "res.txt", "pattern": None, "save_to": None, "required": False},
        {"path": None, "pattern": "*.png", "save_to": "o", "required": True},
    ]
    body["ignore"].append("x")
    assert built.ignore == ["*.log"]
    blobs = built.unique_blobs()
    assert list(blobs) == ["d1", "d2"] and blobs["d1"] is built.files[0]
    empty = ws.BuiltManifest("/w", [], [], True, [], 0)
    assert empty.to_manifest_dict()["files"] == [] and empty.unique_blobs() == {}


def test_save_to_is_sent_as_its_str(ws):
    class Named(str):
        def __str__(self):
            return "/saved/here"

    built = ws.BuiltManifest("/w", [], [ws.Output(path="p", save_to=Named("ignored"))], False, [], 0)
    save_to = built.to_manifest_dict()["outputs"][0]["save_to"]
    assert type(save_to) is str and save_to == "/saved/here"
