"""An upload still running on a daemon thread when the interpreter exits ends cleanly."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SCRIPT = textwrap.dedent("""
    import hashlib, os, sys, threading, time
    import kestrin.workspace as ws
    from tests.workspace.transfer_fakes import ENDPOINTS, FakeBed

    fake = FakeBed()
    fake.fail = lambda r: time.sleep(3) if r.url.host == "store.test" else None
    f = os.path.join(os.environ["KESTRIN_CACHE_DIR"], "blob")
    os.makedirs(os.path.dirname(f), exist_ok=True)
    with open(f, "wb") as fh:
        fh.write(os.urandom(5000))
    sha = hashlib.sha256(open(f, "rb").read()).hexdigest()
    client = fake.attach(ws.WorkspaceClient("http://api.test", "k"))

    def run():
        if sys.argv[1] == "multipart":
            client.upload_blob_multipart(sha, ws.Path(f), 5000, 1000, dict(ENDPOINTS))
        else:
            mf = ws.ManifestFile(relpath="blob", sha256=sha, size=5000, mode=0o644, local_path=ws.Path(f))
            built = ws.BuiltManifest(workspace_root="/w", files=[mf], outputs=[], auto_outputs=True, ignore=[],
                                     total_size_bytes=5000, pool_datasets=[])
            fake.manifest_reply = {"put_urls": {sha: "http://store.test/blob/" + sha},
                                   "multipart": dict(enabled=True, upload_protocol=2, threshold_bytes=100,
                                                     part_size_bytes=1000, **ENDPOINTS)}
            ws.upload_workspace("j", built, client)

    threading.Thread(target=run, daemon=True).start()
    time.sleep(0.5)
""")


@pytest.mark.parametrize("entry", ["multipart", "upload_workspace"])
def test_daemon_upload_at_exit(tmp_path, entry):
    root = Path(__file__).resolve().parents[2]
    env = {"KESTRIN_CACHE_DIR": str(tmp_path), "PYTHONPATH": str(root), "PATH": "/usr/bin:/bin"}
    r = subprocess.run([sys.executable, "-c", SCRIPT, entry], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "Fatal Python error" not in r.stderr
