"""The download demo runs against the stand-in: both outputs arrive, verified, and are acknowledged."""

import importlib.util
from pathlib import Path


def test_demo_download(bed, capsys, tmp_path):
    path = Path(__file__).resolve().parents[2] / "examples" / "demo_download.py"
    spec = importlib.util.spec_from_file_location("demo_download", path)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    demo.main(bed.api_url, bed.api_key, service=bed.service, job_id="demo-job", output_dir=tmp_path / "out")
    out = capsys.readouterr().out
    assert "verified and placed 2 output(s)" in out and "no partial files left" in out
    assert sorted(p.relative_to(tmp_path / "out").as_posix() for p in (tmp_path / "out").rglob("*") if p.is_file()) == [
        "model.bin", "results/metrics.json", "results/plots/loss.svg", "results/predictions.csv"]
    assert bed.service.job_state("demo-job")["acks"] == 1
