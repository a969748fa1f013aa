"""The README's usage blocks, each run as it stands against the test bed.

Every `### ` section of the README's "Usage" holds one python block. A
harness per section gives it what a user's machine would: the service's URL
and key in the environment, a project directory as the current directory and
the job or data it talks about on the service. It then runs the block
unchanged (in this process, or as a script of its own where the block must be
one) and checks that it did what the README says, including any output the
README shows.

The architecture page (docs/architecture.md) is held to the code the same
way: every file it names exists, and every name in its table is defined by
the module it is listed under.
"""

import contextlib
import io
import os
import pathlib
import queue
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
MiB = 1 << 20


def usage_sections():
    """{section title: [(fence language, code), ...]} of the README's Usage."""
    text = README.read_text(encoding="utf-8")
    match = re.search(r"^## Usage\n(.*?)(?=^## |\Z)", text, flags=re.M | re.S)
    assert match, "the README has no Usage section"
    sections = {}
    for part in re.split(r"^### ", match.group(1), flags=re.M)[1:]:
        title, body = part.split("\n", 1)
        sections[title.strip()] = re.findall(r"^```(\w*)\n(.*?)^```$", body, flags=re.M | re.S)
    return sections


def fence(title, lang):
    """The one block of the given language in a section."""
    [code] = [code for kind, code in usage_sections()[title] if kind == lang]
    return code


def write(root, files):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())


@pytest.fixture
def project(bed, tmp_path, monkeypatch):
    """An empty project directory as the current directory, with the bed's
    URL and key in the environment and the caches outside the project."""
    root = tmp_path / "project"
    root.mkdir()
    monkeypatch.chdir(root)
    for var in [v for v in os.environ if v.startswith(("KESTRIN_", "ORRISK_"))]:
        monkeypatch.delenv(var)
    monkeypatch.setenv("KESTRIN_API_URL", bed.api_url)
    monkeypatch.setenv("KESTRIN_API_KEY", bed.api_key)
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "cache"))
    return root


def run_here(title):
    """Runs a section's python block in this process; returns its namespace."""
    namespace = {"__name__": "__readme__"}
    exec(compile(fence(title, "python"), f"README.md: {title}", "exec"), namespace)
    return namespace


def run_script(root, code):
    """Starts a section's python block as a script in `root`, with this
    process's environment (the `project` fixture set it up)."""
    script = root / "readme_block.py"
    script.write_text(code, encoding="utf-8")
    return subprocess.Popen([sys.executable, str(script)], cwd=root, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, encoding="utf-8")


# ---------------------------------------------------------------------------
# One harness per section
# ---------------------------------------------------------------------------


def offload(bed, project):
    title = "Offload a script's heavy calls"
    proc = run_script(project, fence(title, "python"))
    out, err = proc.communicate(timeout=240)
    assert proc.returncode == 0, out + err
    # Exactly what the README shows: the announcement, then the caller's own
    # list and array as the remote run left them.
    assert out == fence(title, "text")
    assert "running locally" not in err, err


def workspace_round_trip(bed, project):
    title = "Upload a workspace and download a job's outputs"
    code = fence(title, "python")
    [job_id] = re.findall(r'^job_id = "([^"]+)"$', code, flags=re.M)
    # One file above the multipart threshold, so both upload paths run.
    bed.service.set_policy(True, threshold=8 * MiB, part_size=5 * MiB, checksum_parts=True)
    write(project, {
        "train.py": "import model.net\n",
        "model/net.py": "def forward(x):\n    return x * 2\n",
        "data/features.bin": os.urandom(12 * MiB),
        "__pycache__/net.cpython-311.pyc": b"ignored by the default rules",
    })
    model = bed.service.add_artifact(job_id, "model.bin", os.urandom(3 * MiB))
    results = {"metrics.json": b'{"loss": 0.04}\n', "plots/loss.svg": b"<svg/>\n"}
    bed.service.add_artifact(job_id, "results", files=results)

    with contextlib.redirect_stdout(io.StringIO()) as said:
        ns = run_here(title)
    # One line per output, counted in the order they arrived.
    lines = said.getvalue().splitlines()
    assert sorted(re.sub(r" \(\d of 2\)$", "", line) for line in lines) == [
        "downloaded model.bin", "downloaded results"], lines
    assert sorted(re.search(r"\((\d) of 2\)$", line)[1] for line in lines) == ["1", "2"], lines

    sent = {f.relpath: f.sha256 for f in ns["built"].files}
    assert sorted(sent) == ["data/features.bin", "model/net.py", "train.py"]
    for rel, sha in sent.items():
        assert bed.service.stored_blob(sha) == (project / rel).read_bytes()
    assert bed.service.job_state(job_id)["completed"]
    assert len(bed.service.calls("mp_create")) == 1

    outputs = project / "outputs"
    assert sorted(ns["paths"]) == [pathlib.Path("outputs/model.bin"), pathlib.Path("outputs/results")]
    assert (outputs / "model.bin").read_bytes() == model.data
    for rel, data in results.items():
        assert (outputs / "results" / rel).read_bytes() == data
    assert not list(outputs.rglob("*.part"))
    assert bed.service.calls("outputs_ack", job_id=job_id)


def large_argument(bed, project):
    ns = run_here("Send a large argument through the data store")
    samples = ns["samples"]
    assert ns["args"] == (None,) and len(ns["keys"]) == 1
    # The array reached the function through the data store, whole.
    assert np.array_equal(ns["means"], samples.mean(axis=0))
    assert bed.service.calls("data_get")
    assert bed.service.data_keys() == {}


def team_pool(bed, project):
    title = "Share data and environments with the team"
    code = fence(title, "python")
    [prep_job] = re.findall(r'pool\.share\(job_id="([^"]+)"', code)
    from kestrin import workspace

    # The directory the README names: the requirements, the folder to share
    # and a project that has its own copy of one of the shared files.
    write(project, {
        "requirements.txt": "numpy==1.26.4\npandas>=2.1  # data frames\n--extra-index-url https://example.invalid/simple\n",
        "prep/images/cat.txt": "a picture of a cat\n",
        "prep/images/dog.txt": "a picture of a dog\n",
        "train/train.py": "print('training')\n",
        "train/images/cat.txt": "our own cat\n",
    })

    ns = run_here(title)

    saved = bed.service.environments()["training"]
    assert saved["pip_packages"] == ["numpy==1.26.4", "pandas>=2.1"] and saved["python_version"] == "3.11"
    pooled = bed.service.job_state(prep_job)["manifest"]["files"]
    assert sorted(f["relpath"] for f in pooled) == ["images/cat.txt", "images/dog.txt"]
    # The workspace the block built takes the dataset in when it is uploaded.
    with workspace.WorkspaceClient(bed.api_url, bed.api_key) as client:
        workspace.upload_workspace("train-43", ns["built"], client)
    manifest = {f["relpath"]: f["sha256"] for f in bed.service.job_state("train-43")["manifest"]["files"]}
    local = {f.relpath: f.sha256 for f in workspace.build_manifest(workspace.Workspace(root="train")).files}
    assert manifest["images/cat.txt"] == local["images/cat.txt"]
    [dog] = [f["sha256"] for f in pooled if f["relpath"] == "images/dog.txt"]
    assert manifest["images/dog.txt"] == dog
    assert dog not in bed.service.job_state("train-43")["requested"]


def session(bed, project):
    title = "Serve an interactive session"
    path = project / "session_input.jsonl"
    # The block runs unchanged; only its input file is moved out of /tmp's
    # shared default.
    prelude = ("import functools, kestrin.serve\n"
               f"kestrin.serve.INPUT_PATH = {str(path)!r}\n"
               f"kestrin.serve.serve_loop = functools.partial(kestrin.serve.serve_loop, input_path={str(path)!r})\n")
    proc = run_script(project, prelude + fence(title, "python"))
    lines = queue.Queue()

    def read():
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    seen = []

    def until(marker):
        deadline = time.monotonic() + 60
        while True:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            assert line is not None, f"output ended before {marker}: {seen}"
            if line.startswith("ORRISK_HEARTBEAT"):
                continue
            seen.append(line)
            if line.startswith(marker):
                return

    try:
        until("ORRISK_SESSION_READY")
        with open(path, "a", encoding="utf-8") as f:
            f.write(fence(title, "json"))
        until("ORRISK_TURN_END")
        with open(path, "a", encoding="utf-8") as f:
            f.write("__STOP__\n")
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert seen == fence(title, "text").splitlines()
    # Nothing of the session is left behind.
    assert sorted(p.name for p in project.iterdir()) == ["readme_block.py"]


HARNESSES = {
    "Offload a script's heavy calls": offload,
    "Upload a workspace and download a job's outputs": workspace_round_trip,
    "Send a large argument through the data store": large_argument,
    "Share data and environments with the team": team_pool,
    "Serve an interactive session": session,
}


def test_every_usage_block_has_a_harness():
    sections = usage_sections()
    assert set(sections) == set(HARNESSES)
    for title, fences in sections.items():
        assert [lang for lang, _ in fences].count("python") == 1, title


@pytest.mark.parametrize("title", list(HARNESSES))
def test_usage_block_runs(title, bed, project):
    HARNESSES[title](bed, project)


def test_a_download_with_nothing_to_download_says_why(bed, project):
    # As against the local stand-in, which runs no jobs: the upload goes
    # through, and the job has no outputs.
    write(project, {"train.py": "print('training')\n"})
    with contextlib.redirect_stdout(io.StringIO()) as said:
        ns = run_here("Upload a workspace and download a job's outputs")
    assert ns["paths"] == []
    assert said.getvalue() == f"nothing to download: job {ns['job_id']} has written no outputs (yet)\n"


def test_ignore_rules_as_the_readme_says(tmp_path, monkeypatch):
    """A negation re-includes what the default rules leave out below the
    directory it matches; the README's list, which names them again, keeps
    them out."""
    from kestrin import workspace

    rules = fence("Upload a workspace and download a job's outputs", "gitignore").splitlines()
    negation = rules[:2]
    assert negation == ["/*", "!/frontend/"]
    frontend = ["frontend/.git/HEAD", "frontend/.venv/lib/site.py", "frontend/__pycache__/app.cpython-311.pyc",
                "frontend/node_modules/pkg/index.js", "frontend/src/app.js"]
    root = tmp_path / "project"
    write(root, {rel: "x\n" for rel in frontend + ["backend/main.py", "notes.txt"]})
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "cache"))

    def kept(lines):
        (root / ".gitignore").write_text("\n".join(lines) + "\n")
        return sorted(f.relpath for f in workspace.build_manifest(workspace.Workspace(root=str(root))).files)

    assert kept(negation) == frontend
    assert kept(rules) == ["frontend/src/app.js"]


# ---------------------------------------------------------------------------
# docs/architecture.md
# ---------------------------------------------------------------------------

ARCHITECTURE = README.parent / "docs" / "architecture.md"


def test_architecture_page_names_existing_files():
    root = README.parent
    tracked = [p.relative_to(root).as_posix() for d in ("src", "python", "scripts") for p in (root / d).rglob("*")
               if p.is_file()]
    named = set(re.findall(r"[\w/.]*\w\.(?:cpp|hpp|py)\b", ARCHITECTURE.read_text(encoding="utf-8")))
    assert named
    missing = sorted(n for n in named if not any(t == n or t.endswith("/" + n) for t in tracked))
    assert not missing


def test_architecture_page_names_every_file_of_the_common_glue():
    text = ARCHITECTURE.read_text(encoding="utf-8")
    common = sorted((README.parent / "src" / "common").iterdir())
    assert common
    unnamed = [f.name for f in common if f.name not in text and f"{f.stem}.hpp/.cpp" not in text]
    assert not unnamed


SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".py", ".sh")


def _named_on_the_page(text):
    """The file names the page mentions, "x.hpp/.cpp" read as both."""
    named = set()
    for name in re.findall(r"[\w/.+-]*\w\.(?:cpp|hpp|h|c|py|sh)(?:/\.(?:cpp|hpp))?\b", text):
        if name.endswith(("/.cpp", "/.hpp")):
            first, other = name.rsplit("/.", 1)
            named |= {first, first.rsplit(".", 1)[0] + "." + other}
        else:
            named.add(name)
    return named


def test_architecture_page_names_every_source_file():
    # Every file kestrin is built or set up from, whatever its kind: a new
    # one shows up here until the page says where it belongs. A name two
    # files share counts only with its folder.
    root = README.parent
    files = [p.relative_to(root).as_posix() for d in ("src", "scripts") for p in sorted((root / d).rglob("*"))
             if p.is_file() and p.suffix in SOURCE_SUFFIXES and "__pycache__" not in p.parts]
    assert any(f.startswith("src/") for f in files) and any(f.startswith("scripts/") for f in files)
    named = _named_on_the_page(ARCHITECTURE.read_text(encoding="utf-8"))
    shared = {n for n in (f.rsplit("/", 1)[-1] for f in files) if sum(g.endswith("/" + n) for g in files) > 1}
    unnamed = [f for f in files
               if not any((f == n or f.endswith("/" + n)) and ("/" in n or n not in shared) for n in named)]
    assert not unnamed, "docs/architecture.md does not name: " + ", ".join(unnamed)


def test_architecture_page_names_existing_python_names():
    import importlib

    module = None
    missing = []
    for line in ARCHITECTURE.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[1].startswith("`"):
            continue
        if cells[0]:
            module = importlib.import_module(cells[0].strip("`"))
        # A name may be the module's own or one of its classes'.
        owners = [module] + [v for v in vars(module).values() if isinstance(v, type)]
        for name in re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", cells[1]):
            if name.startswith("ORRISK_"):
                continue
            if not any(hasattr(owner, name) for owner in owners):
                missing.append(f"{module.__name__}.{name}")
    assert module is not None and not missing


def test_architecture_page_gives_a_name_written_in_python_to_its_file():
    # Names defined at the top of one of the Python files compiled into a
    # module are the file's, whichever C++ file loads it.
    src = README.parent / "src"
    defined = {}
    for path in src.rglob("*.py"):
        text = path.read_text(encoding="utf-8")
        for match in re.finditer(r"^(?:def|class)\s+([A-Za-z_]\w*)|^([A-Za-z_]\w*)\s*=", text, flags=re.M):
            defined.setdefault(match.group(1) or match.group(2), set()).add(path.relative_to(src).as_posix())
    text = ARCHITECTURE.read_text(encoding="utf-8")
    table = text[text.index("## Where the Python-visible names are defined"):]
    checked, elsewhere = 0, []
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3:
            continue
        files = _named_on_the_page(cells[2])
        for name in re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`", cells[1]):
            for home in defined.get(name, ()):
                checked += 1
                if not any(home == f or home.endswith("/" + f) for f in files):
                    elsewhere.append(f"{name} ({home}, given to {cells[2]})")
    assert checked and not elsewhere
