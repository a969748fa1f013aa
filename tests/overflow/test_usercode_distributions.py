"""Code of an installed distribution is a library wherever it was installed.

A library on PYTHONPATH, installed with `pip install --target` or sitting
beside its own metadata, is never wrapped or offloaded; the user's own
modules beside it, on PYTHONPATH or in a project installed in editable mode,
stay the user's.
"""

import base64
import hashlib
import importlib.util
import os
import subprocess
import sys
import textwrap
import zipfile

import pytest

from .wraphelpers import make_monitor

# The tests share one built and installed wheel: with the suite spread over
# several processes they all run in the same one.
pytestmark = pytest.mark.xdist_group('test_usercode_distributions')


def _record_line(rel, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (rel, digest, len(data))


def write_dist(entry, name, files, *, record=True, top_level=None, version="1.0"):
    """Writes `files` (relative path -> text) into `entry` with a dist-info
    as an installer leaves it: RECORD and/or top_level.txt."""
    meta = entry / ("%s-%s.dist-info" % (name, version))
    meta.mkdir(parents=True)
    lines = []
    for rel, text in files.items():
        path = entry / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        lines.append(_record_line(rel, path.read_bytes()))
    (meta / "METADATA").write_text("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version))
    if top_level is not None:
        (meta / "top_level.txt").write_text("".join(t + "\n" for t in top_level))
    if record:
        lines += ["%s/METADATA,," % meta.name, "%s/RECORD,," % meta.name]
        (meta / "RECORD").write_text("\n".join(lines) + "\n")
    return meta


def write_file(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """Three sys.path entries outside every excluded prefix:

    libs/     tinylib (RECORD only), toplib (top_level.txt only), onefile.py
              (a one-module distribution), the dist-info of an editable
              install of `proj`, and the user's own modules beside them;
    eggs/     a legacy egg-info install of `oldlib` (installed-files.txt);
    project/  the user's `proj` with the egg-info a build leaves in a source
              tree, and a module of the user's own.
    """
    libs, eggs, project = tmp_path / "libs", tmp_path / "eggs", tmp_path / "project"
    write_dist(libs, "tinylib", {"tinylib/__init__.py": "def train(x): return x\n",
                                 "tinylib/core/ops.py": "def fit(x): return x\n"})
    write_dist(libs, "toplib", {"toplib/__init__.py": "", "toplib/deep/mod.py": ""}, record=False,
               top_level=["toplib"])
    write_dist(libs, "onefile", {"onefile.py": "def solve(x): return x\n"})
    write_dist(libs, "proj", {"__editable___proj_0_1_finder.py": "", "__editable__.proj-0.1.pth": "import x\n"},
               top_level=["proj"], version="0.1")
    write_file(libs / "mine.py")
    write_file(libs / "tinylib_extra.py")
    write_file(libs / "mypkg" / "__init__.py")
    write_file(eggs / "oldlib" / "__init__.py")
    egg = eggs / "oldlib-1.0-py3.egg-info"
    egg.mkdir()
    (egg / "PKG-INFO").write_text("Metadata-Version: 1.1\nName: oldlib\nVersion: 1.0\n")
    (egg / "installed-files.txt").write_text("../oldlib/__init__.py\nPKG-INFO\n")
    (egg / "top_level.txt").write_text("oldlib\n")
    write_file(project / "proj" / "__init__.py")
    write_file(project / "proj" / "train.py")
    src_egg = project / "proj.egg-info"
    src_egg.mkdir()
    (src_egg / "PKG-INFO").write_text("Metadata-Version: 2.1\nName: proj\nVersion: 0.1\n")
    (src_egg / "SOURCES.txt").write_text("proj/__init__.py\nproj/train.py\n")
    (src_egg / "top_level.txt").write_text("proj\n")
    write_file(project / "app.py")
    for entry in (libs, eggs, project):
        monkeypatch.syspath_prepend(str(entry))
    return tmp_path


@pytest.mark.parametrize(
    "rel, user",
    [
        ("libs/tinylib/__init__.py", False),       # listed in RECORD
        ("libs/tinylib/core/ops.py", False),       # below a listed package
        ("libs/toplib/deep/mod.py", False),        # named by top_level.txt beside it
        ("libs/onefile.py", False),                # a one-module distribution
        ("libs/mine.py", True),                    # the user's module beside libraries
        ("libs/tinylib_extra.py", True),           # a name that only extends a library's
        ("libs/mypkg/__init__.py", True),
        ("eggs/oldlib/__init__.py", False),        # legacy install, installed-files.txt
        ("project/proj/train.py", True),           # editable: the dist lists only its finder
        ("project/app.py", True),
    ],
)
def test_distribution_files_are_libraries_wherever_installed(layout, rel, user):
    mon = make_monitor(policy="off")
    assert mon._is_user_code(str(layout / rel)) is user


def test_a_distribution_installed_later_counts_in_a_later_monitor(tmp_path, monkeypatch):
    entry = tmp_path / "late"
    write_file(entry / "latelib" / "__init__.py")
    monkeypatch.syspath_prepend(str(entry))
    target = str(entry / "latelib" / "__init__.py")
    assert make_monitor(policy="off")._is_user_code(target) is True
    write_dist(entry, "latelib", {"latelib/extra.py": ""})
    assert make_monitor(policy="off")._is_user_code(target) is False


def test_a_path_entry_that_is_not_a_directory_is_harmless(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(tmp_path / "missing"))
    monkeypatch.syspath_prepend(str(tmp_path / "archive.zip"))
    (tmp_path / "archive.zip").write_bytes(b"PK\x05\x06" + b"\0" * 18)
    write_file(tmp_path / "mine.py")
    assert make_monitor(policy="off")._is_user_code(str(tmp_path / "mine.py")) is True


# -- end to end: a library installed by pip into a PYTHONPATH directory -------

LIBRARY = {
    "tinylib/__init__.py": """
        from tinylib.models import Trainer

        _SEEN = []

        def train_model(data):
            # A library keeps module state: offloading would lose it.
            import numpy as np
            _SEEN.append(len(data))
            a = np.asarray(data, dtype=float)
            return float(a.dot(a)), len(_SEEN)

        def compute_features(values):
            return [v @ v if hasattr(v, "__matmul__") else v * 2 for v in values]
        """,
    "tinylib/models.py": """
        class Trainer:
            def fit(self, data):
                self.seen = getattr(self, "seen", 0) + len(data)
                return sum(data) + self.seen
        """,
}

USER_MODULE = """
    import numpy as np

    def train_local(data):
        a = np.asarray(data, dtype=float)
        return float(a.dot(a + 1))
    """

MAIN = """
    import sys
    import tinylib
    import usermod

    policy = sys.argv[1]
    if policy != "none":
        from kestrin.overflow import overflow
        mon = overflow(policy=policy, verbose=False)

    def wrapped_in(mod):
        names = [n for n, v in vars(mod).items() if getattr(v, "_overflow_wrapped", False)]
        names += ["%s.%s" % (n, a) for n, v in vars(mod).items() if isinstance(v, type)
                  for a, m in vars(v).items() if getattr(m, "_overflow_wrapped", False)]
        return sorted(names)

    print("library", wrapped_in(tinylib), wrapped_in(sys.modules["tinylib.models"]))
    print("user", wrapped_in(usermod))
    print(tinylib.train_model([1, 2, 3]), tinylib.train_model([4]))
    print(tinylib.compute_features([1, 2]), tinylib.Trainer().fit([1, 2]))
    print(usermod.train_local([1, 2, 3]))
    """


def build_wheel(directory, name, version, files):
    """A pure-Python wheel holding `files`, for pip to install."""
    dist_info = "%s-%s.dist-info" % (name, version)
    contents = {rel: textwrap.dedent(text).encode() for rel, text in files.items()}
    contents[dist_info + "/METADATA"] = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)).encode()
    contents[dist_info + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = [_record_line(rel, data) for rel, data in contents.items()] + [dist_info + "/RECORD,,"]
    contents[dist_info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel = directory / ("%s-%s-py3-none-any.whl" % (name, version))
    with zipfile.ZipFile(wheel, "w") as zf:
        for rel, data in contents.items():
            zf.writestr(rel, data)
    return wheel


@pytest.fixture(scope="module")
def pip_target(tmp_path_factory):
    base = tmp_path_factory.mktemp("pipdist")
    wheel = build_wheel(base, "tinylib", "1.0", LIBRARY)
    target = base / "target"
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
                    "--disable-pip-version-check", "--target", str(target), str(wheel)],
                   check=True, capture_output=True, timeout=300)
    assert any(p.name.endswith(".dist-info") for p in target.iterdir())
    return target


def run_main(tmp_path, entries, policy, source=MAIN, timeout=300):
    app = tmp_path / "app"
    app.mkdir(exist_ok=True)
    main = write_file(app / "main.py", source)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(e) for e in entries))
    proc = subprocess.run([sys.executable, str(main), policy], capture_output=True, text=True, env=env,
                          cwd=str(app), timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines(), proc.stderr


@pytest.mark.parametrize("policy", ["off", "auto", "always"])
def test_pip_target_library_beside_user_module(tmp_path, pip_target, policy):
    userdir = tmp_path / "userpath"
    write_file(userdir / "usermod.py", USER_MODULE)
    plain, _ = run_main(tmp_path, [pip_target, userdir], "none")
    out, err = run_main(tmp_path, [pip_target, userdir], policy)
    assert out[0] == "library [] []"
    assert out[1] == "user ['train_local']"
    assert out[2:] == plain[2:]
    assert "Warning" not in err


TORCH_MAIN = """
    import sys
    import numpy as np
    import torch

    policy = sys.argv[1]
    if policy != "none":
        from kestrin.overflow import overflow
        mon = overflow(policy=policy, verbose=False)

    def train_steps(model, data, target, steps):
        opt = torch.optim.SGD(model.parameters(), lr=0.05)
        for _ in range(steps):
            opt.zero_grad()
            loss = ((model(data) - target) ** 2).mean()
            loss.backward()
            opt.step()
        return float(loss)

    torch.manual_seed(0)
    model = torch.nn.Linear(4, 1)
    data = torch.from_numpy(np.linspace(-1, 1, 32, dtype=np.float32).reshape(8, 4))
    target = data.sum(dim=1, keepdim=True)
    for _ in range(5):
        train_steps(model, data, target, 4)
    print([round(float(v), 6) for v in model.weight.detach().flatten()])
    if policy != "none":
        libdir = sys.argv[2]
        inside = [n for _, (f, n, _) in mon._wrapped.items()
                  if getattr(getattr(f, "__code__", None), "co_filename", "").startswith(libdir)]
        print("wrapped inside", len(inside))
    """


def test_torch_and_numpy_on_pythonpath_are_libraries(tmp_path):
    torch_spec = importlib.util.find_spec("torch")
    if torch_spec is None:
        pytest.skip("torch is not installed for this interpreter")
    site_dir = os.path.dirname(os.path.dirname(torch_spec.origin))
    libdir = tmp_path / "pylibs"
    libdir.mkdir()
    # The installed trees, reached through PYTHONPATH ahead of site-packages.
    for name in os.listdir(site_dir):
        base = name.split("-")[0].split(".")[0]
        if base in ("torch", "torchgen", "functorch", "numpy"):
            os.symlink(os.path.join(site_dir, name), libdir / name)
    source = TORCH_MAIN
    plain, _ = run_main(tmp_path, [libdir], "none", source)
    for policy in ("off", "auto", "always"):
        app = tmp_path / "app"
        main = write_file(app / "main.py", source)
        env = dict(os.environ, PYTHONPATH=str(libdir))
        proc = subprocess.run([sys.executable, str(main), policy, str(libdir)], capture_output=True, text=True,
                              env=env, cwd=str(app), timeout=600)
        assert proc.returncode == 0, proc.stderr
        out = proc.stdout.splitlines()
        assert out[0] == plain[0], policy
        assert out[1] == "wrapped inside 0", policy
        assert "FutureWarning" not in proc.stderr


def test_every_file_a_distribution_lists_is_a_library(pip_target, tmp_path, monkeypatch):
    # importlib.metadata is the reference for what a distribution installed.
    import importlib.metadata as md

    entries = [pip_target]
    numpy_spec = importlib.util.find_spec("numpy")
    site_dir = os.path.dirname(os.path.dirname(numpy_spec.origin))
    linked = tmp_path / "linked"
    linked.mkdir()
    for name in os.listdir(site_dir):
        if name.split("-")[0].split(".")[0] in ("numpy", "torch", "torchgen", "functorch"):
            os.symlink(os.path.join(site_dir, name), linked / name)
    entries.append(linked)
    for entry in entries:
        monkeypatch.syspath_prepend(str(entry))
    mon = make_monitor(policy="off")
    checked = 0
    for entry in entries:
        for dist in md.distributions(path=[str(entry)]):
            for listed in dist.files or ():
                path = os.path.normpath(os.path.join(str(entry), str(listed)))
                if path.endswith(".py") and path.startswith(str(entry) + os.sep):
                    assert mon._is_user_code(path) is False, path
                    checked += 1
    assert checked
    assert mon._is_user_code(str(write_file(linked / "numpy_helpers.py"))) is True
