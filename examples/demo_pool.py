"""kestrin team data pool demo.

Against a running service (here the local stand-in), the script:

1. turns a requirements text into package specifiers, saves them as a team
   environment, lists the team's environments, fetches the saved one back
   and merges extra packages into it;
2. uploads a small data folder as a job's workspace (the pool takes only
   what the team's uploads hold), shares its files into a team-pool dataset,
   resolves the dataset (by name, in any case) into manifest entries, and
   merges them into the manifest of another project, where a local file with
   the same path wins over the pool's copy;
3. cleans up what it created.

Run it with the stand-in started by hand:

    python -m standin > /tmp/standin.env &
    . /tmp/standin.env
    python examples/demo_pool.py
"""

import os
import tempfile
from pathlib import Path
from unittest import mock

from kestrin import pool, workspace

REQUIREMENTS = """\
# what the training jobs need
numpy==1.26.4
pandas>=2.1      # data frames
scikit-learn
--extra-index-url https://example.invalid/simple
"""

DATA = {
    "labels.csv": "id,label\n1,cat\n2,dog\n",
    "images/cat.txt": "a picture of a cat\n",
    "images/dog.txt": "a picture of a dog\n",
}

PROJECT = {
    "train.py": "print('training')\n",
    "labels.csv": "id,label\n1,cat\n",  # the project's own copy
}


def _write(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def main(api_url: str, api_key: str) -> None:
    auth = {"api_url": api_url, "api_key": api_key}

    print("== saved environments")
    specs, options = pool.parse_requirements_text(REQUIREMENTS)
    print(f"requirements: {len(specs)} package(s), option lines left aside: {options}")
    saved = pool.save_environment("demo-training", pip_packages=specs, python_version="3.11",
                                  description="what the training jobs need", **auth)
    print(f"saved environment {saved['name']!r} (id {saved['id']})")
    names = [env["name"] for env in pool.list_environments(**auth)["environments"]]
    print(f"the team's environments: {', '.join(names)}")
    env = pool.get_environment("demo-training", **auth)
    merged, python = pool.merge_environment(env, ["torch", "numpy==1.26.4"])
    print(f"fetched it back and added torch: {', '.join(merged)} (python {python})")

    print("== team data pool")
    # Hash caches of these throw-away folders go with them, not into ~/.
    with tempfile.TemporaryDirectory(prefix="kestrin-pool-demo-") as tmp, \
            mock.patch.dict(os.environ, KESTRIN_CACHE_DIR=str(Path(tmp) / "cache")):
        data, project = Path(tmp) / "data", Path(tmp) / "project"
        _write(data, DATA)
        _write(project, PROJECT)

        shared = workspace.build_manifest(workspace.Workspace(root=str(data)))
        job_id = "demo-pool-" + os.urandom(3).hex()
        with workspace.WorkspaceClient(api_url, api_key) as client:
            workspace.upload_workspace(job_id, shared, client)
        print(f"uploaded {len(shared.files)} file(s) as the workspace of job {job_id}")
        reply = pool.share(shas=[f.sha256 for f in shared.files], relpaths=[f.relpath for f in shared.files],
                           dataset="demo-images", **auth)
        print(f"shared {reply['added']} file(s) into dataset {reply['dataset']['name']!r}")
        sets = pool.list_datasets(**auth)["datasets"]
        print("the team's datasets: " + ", ".join(f"{d['name']} ({d['blob_count']} files)" for d in sets))

        entries = pool.fetch_dataset_entries("DEMO-IMAGES", **auth)
        print(f"dataset 'DEMO-IMAGES' resolves to {len(entries)} entries:")
        for entry in entries:
            print(f"  {entry['relpath']:<16} sha256 {entry['sha256'][:12]}")

        built = workspace.build_manifest(workspace.Workspace(root=str(project)))
        local = len(built.files)
        added = workspace.merge_pool_entries(built, entries)
        print(f"project manifest: {local} local file(s), {added} added from the pool "
              f"({len(entries) - added} kept local)")
        for f in built.files:
            origin = "team pool" if f.from_pool else "local"
            print(f"  {f.relpath:<16} {origin}")

        print("== cleaning up")
        pool.delete_environment("demo-training", **auth)
        for f in shared.files:
            pool.remove(f.sha256, **auth)
        print(f"deleted environment 'demo-training' and removed {len(shared.files)} file(s) from the pool")


if __name__ == "__main__":
    main(os.environ["KESTRIN_API_URL"], os.environ["KESTRIN_API_KEY"])
