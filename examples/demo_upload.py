"""kestrin workspace upload demo.

Against a running service (here the local stand-in), the script:

1. generates a small project (a few source files and one data file above the
   multipart threshold) and builds its manifest;
2. uploads it for a job with a progress bar driven by the upload's `on_file`
   callback: the small files go by presigned PUT, the data file by resumable
   multipart upload when the service's policy enables it;
3. uploads the same project again and shows that nothing is sent: the
   service already holds every blob.

Run it with the stand-in started by hand:

    python -m standin > /tmp/standin.env &
    . /tmp/standin.env
    python examples/demo_upload.py

The stand-in answers with multipart off until told otherwise; a caller that
runs the stand-in in-process passes its `Service` as `service=` to turn the
policy on (8 MiB threshold, 5 MiB parts with per-part checksums).
"""

import os
import tempfile
import time
from pathlib import Path
from unittest import mock

from tqdm import tqdm

from kestrin import workspace

MiB = 1 << 20

SOURCES = {
    "pyproject.toml": "[project]\nname = 'demo-train'\nversion = '0.1'\n",
    "train.py": "import numpy as np\n\nprint('training on', np.load('data/features.npy').shape)\n",
    "model/__init__.py": "",
    "model/net.py": "def forward(x):\n    return x * 2\n",
    "README.md": "# demo-train\n",
}


def _generate(root: Path, data_mib: int) -> None:
    for rel, text in SOURCES.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (root / "data").mkdir()
    with open(root / "data" / "features.npy", "wb") as fh:
        for _ in range(data_mib):
            fh.write(os.urandom(MiB))


def _upload(job_id, built, client, label):
    plan = {}
    bar = None

    def on_plan(to_send, skipped, nbytes):
        nonlocal bar
        plan.update(to_send=to_send, skipped=skipped, nbytes=nbytes)
        bar = tqdm(total=nbytes, unit="B", unit_scale=True, desc=label, disable=to_send == 0)

    def on_file(mf, count, total):
        bar.update(int(mf.size or 0))
        bar.set_postfix_str(f"{count}/{total} {mf.relpath}")

    t = time.perf_counter()
    try:
        reply = workspace.upload_workspace(job_id, built, client, on_plan=on_plan, on_file=on_file)
    finally:
        if bar is not None:
            bar.close()
    return plan, reply, time.perf_counter() - t


def main(api_url: str, api_key: str, *, service=None, data_mib: int = 24) -> None:
    if service is not None:
        service.set_policy(True, threshold=8 * MiB, part_size=5 * MiB, checksum_parts=True)
        print("service policy: files above 8 MiB go by multipart upload in 5 MiB parts with checksums")
    job_id = "demo-upload-" + os.urandom(3).hex()
    # Hash caches and upload journals of this throw-away project go with it.
    with tempfile.TemporaryDirectory(prefix="kestrin-upload-demo-") as tmp, \
            mock.patch.dict(os.environ, KESTRIN_CACHE_DIR=str(Path(tmp) / "cache")):
        root = Path(tmp) / "project"
        _generate(root, data_mib)

        print("== manifest")
        built = workspace.build_manifest(workspace.Workspace(root=str(root)))
        for f in built.files:
            print(f"  {f.relpath:<22} {f.size:>10,} bytes  sha256 {f.sha256[:12]}")

        with workspace.WorkspaceClient(api_url, api_key) as client:
            print(f"== first upload for job {job_id}")
            plan, reply, seconds = _upload(job_id, built, client, "upload")
            print(f"sent {plan['to_send']} blob(s), {plan['nbytes']:,} bytes in {seconds:.1f} s; "
                  f"service: {reply.get('status')}")

            print("== second upload of the same project")
            plan, reply, seconds = _upload(job_id, built, client, "again")
            print(f"sent {plan['to_send']} blob(s), {plan['nbytes']} bytes: the service already holds "
                  f"all {plan['skipped']}; service: {reply.get('status')}")


if __name__ == "__main__":
    main(os.environ["KESTRIN_API_URL"], os.environ["KESTRIN_API_KEY"])
