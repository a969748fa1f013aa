"""The upload demo runs against the stand-in and its second upload sends nothing."""

import importlib.util
from pathlib import Path


def test_demo_upload(bed, capsys):
    path = Path(__file__).resolve().parents[2] / "examples" / "demo_upload.py"
    spec = importlib.util.spec_from_file_location("demo_upload", path)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    demo.main(bed.api_url, bed.api_key, service=bed.service, data_mib=12)
    out = capsys.readouterr().out
    assert "sent 6 blob(s)" in out and "sent 0 blob(s), 0 bytes: the service already holds all 6" in out
    assert len(bed.service.calls("mp_create")) == 1 and len(bed.service.calls("uploads_complete")) == 2
