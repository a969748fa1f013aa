"""kestrin output download demo.

When a job has run, its outputs wait in storage. Against a running service (here the
local stand-in), the script:

1. lets the stand-in job offer two outputs: a 20 MiB model file and a directory of
   results, delivered as a zip archive (only when the caller passes the in-process
   `Service`; against a service started by hand it downloads what the job offers);
2. downloads them with `download_outputs`, with a progress bar driven by the
   download's `on_progress` callback: each artifact goes to a ".part" file, its
   SHA-256 is checked against the manifest, the directory is unpacked with every
   entry checked, and the outputs are acknowledged;
3. prints what arrived.

Run it with the stand-in started by hand:

    python -m standin > /tmp/standin.env &
    . /tmp/standin.env
    python examples/demo_download.py JOB_ID
"""

import functools
import hashlib
import os
import sys
import tempfile
import time
from pathlib import Path

from tqdm import tqdm

from kestrin import workspace

MiB = 1 << 20

RESULTS = {
    "results/metrics.json": b'{"epoch": 3, "loss": 0.0412, "accuracy": 0.987}\n',
    "results/predictions.csv": b"id,label\n" + b"".join(b"%d,%d\n" % (i, i % 10) for i in range(2000)),
    "results/plots/loss.svg": b"<svg xmlns='http://www.w3.org/2000/svg'><path d='M0 90 L50 40 L100 10'/></svg>\n",
}


def _offer(service, job_id):
    model = os.urandom(20 * MiB)
    service.add_artifact(job_id, "model.bin", model)
    service.add_artifact(job_id, "results", files=RESULTS)
    print(f"the job offers model.bin ({len(model):,} bytes, sha256 {hashlib.sha256(model).hexdigest()[:12]}) "
          f"and results/ ({len(RESULTS)} files, as a zip archive)")


def main(api_url: str, api_key: str, *, service=None, job_id: str = None, output_dir=None) -> None:
    job_id = job_id or "demo-download-" + os.urandom(3).hex()
    if service is not None:
        _offer(service, job_id)
    with tempfile.TemporaryDirectory(prefix="kestrin-download-demo-") as tmp:
        out = Path(output_dir) if output_dir is not None else Path(tmp) / "outputs"
        with workspace.WorkspaceClient(api_url, api_key) as client:
            artifacts = client.get_outputs_manifest(job_id).get("artifacts") or []
            total = sum(int(a.get("size") or 0) for a in artifacts)
            print(f"== downloading {len(artifacts)} output(s) of job {job_id} into {out}")
            bar = tqdm(total=total, unit="B", unit_scale=True, desc="download")
            # Every download reports its chunks to the bar.
            client.download_artifact_to_file = functools.partial(client.download_artifact_to_file,
                                                                 on_progress=bar.update)

            def on_file(art, count, n):
                bar.set_postfix_str(f"{count}/{n} {art.get('save_to') or art.get('relpath')}")

            t = time.perf_counter()
            try:
                paths = workspace.download_outputs(job_id, client, output_dir=out, on_file=on_file)
            finally:
                bar.close()
            seconds = time.perf_counter() - t
        print(f"verified and placed {len(paths)} output(s) in {seconds:.1f} s; outputs acknowledged")
        print("== what arrived")
        for p in sorted(out.rglob("*")):
            if p.is_file():
                print(f"  {p.relative_to(out).as_posix():<28} {p.stat().st_size:>12,} bytes")
        leftovers = [p.name for p in out.rglob("*.part")]
        print("no partial files left" if not leftovers else f"partial files left: {leftovers}")


if __name__ == "__main__":
    main(os.environ["KESTRIN_API_URL"], os.environ["KESTRIN_API_KEY"], job_id=sys.argv[1] if len(sys.argv) > 1 else None)
