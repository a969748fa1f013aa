"""scripts/setup.sh (behind scripts/test.sh, run.sh and demo.sh) builds and
installs kestrin only when what it is built from changed, and setups started
at once in one checkout take turns.

The checkout's own venv is the one this suite runs from, so nothing here may
rebuild it: the tests that use it only find that nothing changes, or wait. The
rebuilds happen in a copy of the checkout whose venv borrows this one's
packages (a .pth file) and so only builds kestrin itself; that first build
takes minutes, so it runs on the default python3 only.
"""

import contextlib
import fcntl
import http.server
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
VERSION = "%d.%d" % sys.version_info[:2]
VENV = ROOT / f".venv-{VERSION}"

own_venv = pytest.mark.skipif(
    pathlib.Path(sys.prefix).resolve() != VENV.resolve(),
    reason=f"the suite does not run from the checkout's own {VENV.name}")

# The tests that start the checkout's own scripts and hold, or must not
# meet, a setup of its venv (which a full setup started by another test,
# scripts/test.sh, holds for a while) run one after another in one process.
CHECKOUT_LOCK = "checkout-venv-lock"


def run(root, *args, **kwargs):
    """scripts/run.sh of the checkout at `root` with this interpreter's version."""
    env = dict(os.environ, PYTHON=sys.executable)
    return subprocess.run([str(root / "scripts" / "run.sh"), *args], env=env, capture_output=True,
                          text=True, **kwargs)


def start(root, *args):
    env = dict(os.environ, PYTHON=sys.executable)
    return subprocess.Popen([str(root / "scripts" / "run.sh"), *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def installed(venv):
    """{path: (inode, mtime)} of every file of the installed kestrin in `venv`."""
    [site] = venv.glob("lib/python*/site-packages")
    files = {}
    for top in [site / "kestrin", *site.glob("kestrin-*.dist-info")]:
        for path in top.rglob("*"):
            if path.is_file() and "__pycache__" not in path.parts:
                st = path.stat()
                files[str(path.relative_to(site))] = (st.st_ino, st.st_mtime_ns)
    return files


@pytest.mark.xdist_group(CHECKOUT_LOCK)
@own_venv
def test_a_second_run_installs_nothing():
    first = run(ROOT, "-c", "import kestrin.pool")
    assert first.returncode == 0, first.stderr
    before = installed(VENV)
    assert any(name.startswith("kestrin/pool.") for name in before)
    second = run(ROOT, "-c", "import kestrin.pool")
    assert second.returncode == 0, second.stderr
    assert installed(VENV) == before
    assert "building" not in second.stderr


@pytest.mark.xdist_group(CHECKOUT_LOCK)
@own_venv
def test_a_setup_waits_for_another_in_the_same_checkout():
    with open(ROOT / f".venv-{VERSION}.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # as a setup in progress holds it
        proc = start(ROOT, "-c", "print('ran')")
        try:
            assert "waiting for another setup" in proc.stderr.readline()
            time.sleep(1)
            assert proc.poll() is None
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out) == (0, "ran\n"), err


def _default_python3():
    found = shutil.which("python3")
    if not found:
        return None
    return subprocess.run([found, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True).stdout.strip()


def first_build(test):
    """For the tests that use the copy, whose first build takes minutes:
    with the suite spread over several processes they all run in the one
    that made it."""
    for mark in (pytest.mark.timeout(1800), pytest.mark.xdist_group("setup-copy"),
                 pytest.mark.skipif(_default_python3() != VERSION,
                                    reason="the copy's first build runs on the default python3 only"),
                 own_venv):
        test = mark(test)
    return test

WHERE = "import kestrin.pool, kestrin; print(kestrin.__file__)"
COPIED_MODULES = ("common", "_proact", "pool", "serve")


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """A copy of the checkout whose venv borrows this one's packages (a .pth
    file naming a folder of links to them) but not kestrin nor pip: as a venv whose
    making was cut short, it has a python and no pip. Its first setup run,
    whose result this returns with the copy, makes it again and builds and
    installs kestrin; the tests here share that one first build, each
    leaving the copy built."""
    top = tmp_path_factory.mktemp("copy")
    copy = top / "checkout"
    ignore = shutil.ignore_patterns("__pycache__", "*.pyc")
    for name in ("python", "scripts", "cmake"):
        shutil.copytree(ROOT / name, copy / name, ignore=ignore)
    # The modules these tests build, change and import, and what they are
    # made from: setup treats every module alike, and the others would
    # triple the first build's minutes for nothing these tests look at.
    (copy / "src").mkdir()
    for name in COPIED_MODULES:
        shutil.copytree(ROOT / "src" / name, copy / "src" / name, ignore=ignore)
    for name in ("CMakeLists.txt", "pyproject.toml", "README.md"):
        shutil.copy2(ROOT / name, copy / name)
    venv = copy / VENV.name
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    [site] = venv.glob("lib/python*/site-packages")
    borrowed = top / "borrowed"
    borrowed.mkdir()
    for entry in pathlib.Path(sysconfig.get_paths()["purelib"]).iterdir():
        if entry.name.split("-")[0] not in ("pip", "kestrin"):
            (borrowed / entry.name).symlink_to(entry)
    (site / "borrowed.pth").write_text(f"{borrowed}\n")
    (venv / "bin" / "weed").symlink_to(VENV / "bin" / "weed")
    # The packages are this venv's, and so is what was done to install them;
    # kestrin itself is still to be built.
    if (VENV / ".kestrin-setup").is_dir():
        shutil.copytree(VENV / ".kestrin-setup", venv / ".kestrin-setup", ignore=shutil.ignore_patterns("kestrin"))
    first = run(copy, "-c", WHERE, timeout=1500)
    assert "building the C++ modules" in first.stderr, first.stderr
    return copy, first


@pytest.fixture
def copy(made):
    return made[0]


def _site(copy):
    [site] = (copy / VENV.name).glob("lib/python*/site-packages")
    return site


@first_build
def test_setup_rebuilds_what_changed_and_only_that(copy):
    venv, site = copy / VENV.name, _site(copy)

    def setup(expect_build):
        done = run(copy, "-c", WHERE, timeout=1500)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.startswith(str(site)), done.stdout
        assert ("building the C++ modules" in done.stderr) == expect_build, done.stderr
        return installed(venv)

    built = setup(False)
    assert setup(False) == built

    # A change of content, not just of time, is what counts.
    init = copy / "python" / "kestrin" / "__init__.py"
    os.utime(init)
    assert setup(False) == built
    init.write_text(init.read_text() + "# changed\n")
    rebuilt = setup(True)
    assert (site / "kestrin" / "__init__.py").read_text().endswith("# changed\n")
    assert rebuilt["kestrin/__init__.py"] != built["kestrin/__init__.py"]

    source = sorted((copy / "src" / "_proact").glob("*.cpp"))[0]
    source.write_text(source.read_text() + "// changed\n")
    proc = start(copy, "-c", WHERE)
    out, err = proc.communicate(timeout=1500)
    assert proc.returncode == 0, out + err
    assert f"compiling src/_proact/{source.name}" in err
    assert setup(False) != rebuilt

    # Two at once after a change: the second waits for the first, then finds
    # nothing left to do.
    init.write_text(init.read_text() + "# again\n")
    both = [start(copy, "-c", WHERE) for _ in range(2)]
    results = [proc.communicate(timeout=1500) + (proc.returncode,) for proc in both]
    for out, err, code in results:
        assert code == 0 and out.startswith(str(site)), out + err
    errs = sorted((err for _, err, _ in results), key=lambda e: "waiting" in e)
    assert "building the C++ modules" in errs[0] and "waiting" not in errs[0]
    assert "waiting for another setup" in errs[1] and "building" not in errs[1]


def _remove_kestrin_files(venv, site):
    for path in (site / "kestrin").glob("*.so"):
        path.unlink()


def _uninstall_kestrin(venv, site):
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "uninstall", "-y", "-q", "kestrin"], check=True)


@first_build
@pytest.mark.parametrize("remove", [_uninstall_kestrin, _remove_kestrin_files], ids=lambda f: f.__name__[1:])
def test_setup_installs_kestrin_again_when_it_is_gone(copy, remove):
    venv, site = copy / VENV.name, _site(copy)
    remove(venv, site)
    done = run(copy, "-c", WHERE, timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(str(site)), done.stdout
    assert "building the C++ modules" in done.stderr, done.stderr


@first_build
def test_setup_installs_a_dependency_again_when_its_files_are_gone(copy):
    # The copy's own tqdm, found before the borrowed one, with its files gone.
    venv, site = copy / VENV.name, _site(copy)
    import tqdm

    theirs = pathlib.Path(tqdm.__file__).parent
    [meta] = theirs.parent.glob("tqdm-*.dist-info")
    shutil.copytree(meta, site / meta.name)
    done = run(copy, "-c", "import tqdm; print(tqdm.__file__)", timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(str(site / "tqdm")), done.stdout
    # It says what it installs, as it goes.
    assert "no longer installed completely: tqdm" in done.stderr, done.stderr
    assert "installing tqdm" in done.stderr, done.stderr


def _other_interpreter():
    """An interpreter of this version other than the one the checkout's venv was made from."""
    cfg = dict(line.split(" = ", 1) for line in (VENV / "pyvenv.cfg").read_text().splitlines() if " = " in line)
    made_from = os.path.realpath(cfg.get("executable", os.path.join(cfg.get("home", ""), f"python{VERSION}")))
    candidates = [f"/usr/bin/python{VERSION}", f"/usr/local/bin/python{VERSION}"]
    candidates += [str(p) for p in pathlib.Path(os.path.expanduser("~/.pyenv/versions")).glob(f"{VERSION}*/bin/python{VERSION}")]
    for path in candidates:
        if os.path.exists(path) and os.path.realpath(path) != made_from:
            version = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                     capture_output=True, text=True).stdout.strip()
            if version == VERSION:
                return made_from, os.path.realpath(path)
    return made_from, None


@own_venv
def test_a_venv_serves_only_the_interpreter_it_was_made_from():
    made_from, other = _other_interpreter()
    if other is None:
        pytest.skip(f"no second python{VERSION} on this machine")
    before = installed(VENV)
    env = dict(os.environ, PYTHON=other)
    done = subprocess.run([str(ROOT / "scripts" / "run.sh"), "-c", "import sys; print(sys.executable)"],
                          env=env, capture_output=True, text=True)
    assert done.returncode != 0 and done.stdout == "", done.stdout
    assert made_from in done.stderr and other in done.stderr, done.stderr
    assert installed(VENV) == before


@first_build
def test_a_venv_whose_making_was_cut_short_is_made_again(made):
    copy, first = made
    assert first.returncode == 0, first.stdout + first.stderr
    assert first.stdout.startswith(str(_site(copy))), first.stdout
    assert f"{VENV.name} was not made completely" in first.stderr, first.stderr
    assert (copy / VENV.name / "bin" / "activate").exists()


def _no_index(tmp_path):
    """The environment of a run whose pip can reach no index and install nothing."""
    links = tmp_path / "no-links"
    links.mkdir(exist_ok=True)
    return dict(os.environ, PYTHON=sys.executable, PIP_NO_INDEX="1", PIP_FIND_LINKS=str(links))


def _pip_runs(venv):
    done = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "--version"], capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.startswith("pip "), done.stdout + done.stderr


def _empty(site, rel):
    (site / rel).write_text("")


@first_build
@pytest.mark.parametrize("entry, fault", [
    ("pip/__main__.py", "its pip does not run"),
    ("pip/_internal/cli/main.py", "its pip does not run"),
    ("pip/_internal/commands/install.py", "its pip is damaged"),  # runs, but installs nothing
])
def test_a_venv_whose_pip_does_not_run_is_mended_first(copy, entry, fault):
    # As a hard kill while pip updated itself leaves it: pip still imports,
    # and the step that updates it is still to be done.
    venv, site = copy / VENV.name, _site(copy)
    _empty(site, entry)
    (venv / ".kestrin-setup" / "pip").unlink(missing_ok=True)
    done = run(copy, "-c", WHERE, timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(str(site)), done.stdout
    assert f"{VENV.name} was not made completely or was damaged since ({fault}" in done.stderr, done.stderr
    assert done.stderr.index(fault) < done.stderr.index("updating pip"), done.stderr
    ok, said = _pip_runs(venv)
    assert ok, said


@first_build
def test_a_venv_without_its_pyvenv_cfg_is_made_again_before_any_install(copy, tmp_path):
    # Its python then runs as the interpreter it was made from: nothing may be
    # installed there (the run's pip could not anyway: no index, dry run).
    venv, site = copy / VENV.name, _site(copy)
    cfg = venv / "pyvenv.cfg"
    saved = cfg.read_text()
    cfg.unlink()
    env = dict(_no_index(tmp_path), PIP_DRY_RUN="1")
    try:
        done = subprocess.run([str(copy / "scripts" / "run.sh"), "-c", WHERE], env=env, capture_output=True,
                              text=True, timeout=1500)
    finally:
        # Should setup not have made it again, the copy's next setup must not
        # install into the base interpreter.
        if not cfg.exists():
            cfg.write_text(saved)
    said = done.stderr.index(f"{VENV.name} was not made completely or was damaged since (its python runs as")
    for step in ("updating pip", "installing", "building"):
        assert step not in done.stderr[:said], done.stderr
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(str(site)), done.stdout
    assert (venv / "pyvenv.cfg").exists()
    prefix = subprocess.run([str(venv / "bin" / "python"), "-c", "import sys; print(sys.prefix)"],
                            capture_output=True, text=True).stdout.strip()
    assert pathlib.Path(prefix).resolve() == venv.resolve()


def _damage_own_tqdm(copy, whole_package=False):
    """Gives the copy a tqdm of its own (found before the borrowed one) and
    deletes one file inside its package, as a cut install or a stray rm
    leaves it: its folder and metadata are still there (or, with
    `whole_package`, its whole folder, the metadata left). Returns the
    copy's site-packages."""
    site = _site(copy)
    import tqdm

    theirs = pathlib.Path(tqdm.__file__).parent
    [meta] = theirs.parent.glob("tqdm-*.dist-info")
    if not (site / meta.name).exists():
        shutil.rmtree(site / "tqdm", ignore_errors=True)
        for d in site.glob("tqdm-*.dist-info"):
            shutil.rmtree(d)
        shutil.copytree(theirs, site / "tqdm", ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copytree(meta, site / meta.name)
    if whole_package:
        shutil.rmtree(site / "tqdm", ignore_errors=True)
    else:
        (site / "tqdm" / "std.py").unlink(missing_ok=True)
    return site


@first_build
def test_setup_installs_a_dependency_again_when_a_file_inside_it_is_gone(copy):
    site = _damage_own_tqdm(copy)
    done = run(copy, "-c", "import tqdm; print(tqdm.__file__)", timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(str(site / "tqdm")), done.stdout
    assert "no longer installed completely: tqdm" in done.stderr, done.stderr
    assert (site / "tqdm" / "std.py").exists()


@first_build
def test_a_failing_install_step_shows_pips_error_and_how_to_retry(copy, tmp_path):
    site = _damage_own_tqdm(copy, whole_package=True)
    done = subprocess.run([str(copy / "scripts" / "run.sh"), "-c", "print('ran')"], env=_no_index(tmp_path),
                          capture_output=True, text=True, timeout=1500)
    assert done.returncode == 1 and done.stdout == "", done.stdout
    # pip's own words, what setup ran, and what to do next.
    assert "No matching distribution found for tqdm" in done.stderr, done.stderr
    assert "pip install --force-reinstall --no-deps tqdm==" in done.stderr, done.stderr
    assert "run the same command again" in done.stderr, done.stderr
    # Nothing of it is lost: with the index back the same command mends it.
    again = run(copy, "-c", "import tqdm; print(tqdm.__file__)", timeout=1500)
    assert again.returncode == 0 and again.stdout.startswith(str(site / "tqdm")), again.stdout + again.stderr


def _stamp(copy, step):
    return copy / VENV.name / ".kestrin-setup" / step


@contextlib.contextmanager
def _kept(path):
    """`path` as it is now, put back afterwards: the test changes what a step
    recorded, not what it installed."""
    saved = path.read_bytes()
    try:
        yield
    finally:
        path.write_bytes(saved)


@contextlib.contextmanager
def _slow_links(delay):
    """The URL of a find-links page that answers only after `delay` seconds,
    and offers nothing."""

    class Slow(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            time.sleep(delay)
            body = b"<html><body></body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command == "GET":
                self.wfile.write(body)

        do_HEAD = do_GET

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_port}/"
    finally:
        server.shutdown()
        server.server_close()


@first_build
def test_a_silent_step_says_every_few_seconds_that_it_is_still_at_it(copy):
    # pip waits for an index that takes its time, saying nothing: setup says
    # what it is still at, and for how long.
    with _kept(_stamp(copy, "pip")), _slow_links(12) as links:
        _stamp(copy, "pip").unlink()
        env = dict(os.environ, PYTHON=sys.executable, PIP_NO_INDEX="1", PIP_FIND_LINKS=links)
        done = subprocess.run([str(copy / "scripts" / "run.sh"), "-c", "print('ran')"], env=env,
                              capture_output=True, text=True, timeout=1500)
    assert done.returncode == 0 and done.stdout == "ran\n", done.stdout + done.stderr
    step = done.stderr[done.stderr.index("setup: updating pip\n"):]
    assert re.search(r"^setup:   \.\.\. still updating pip, \d+ s so far$", step, re.M), done.stderr


def _pyproject_deps():
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    return project["dependencies"] + project["optional-dependencies"]["test"]


@first_build
@pytest.mark.parametrize("step, words", [
    ("tools", lambda copy: ["scikit-build-core>=0.10", "pybind11>=3.0,<4", "ninja", "cmake"]),
    ("deps", lambda copy: _pyproject_deps()),  # "torch==...; python_version == '3.11'" among them
    ("kestrin", lambda copy: ["-v", "--no-build-isolation", f"--config-settings=build-dir={_build_tree(copy)}",
                              f"{copy}[test]"]),
])
def test_a_failing_steps_command_pasted_into_a_shell_runs_as_it_ran(copy, tmp_path, step, words):
    # Each step's pip fails at once (its constraints file is not there): the
    # command setup shows is what bash reads back as the same words, and it
    # does nothing else (no file made by a ">", none read by a "<").
    with _kept(_stamp(copy, step)):
        _stamp(copy, step).unlink()
        env = dict(os.environ, PYTHON=sys.executable, PIP_CONSTRAINT=str(tmp_path / "no-such-constraints.txt"))
        done = subprocess.run([str(copy / "scripts" / "run.sh"), "-c", "print('ran')"], env=env,
                              capture_output=True, text=True, timeout=1500)
    assert done.returncode == 1 and done.stdout == "", done.stdout + done.stderr
    [shown] = re.findall(r"^setup: (.*) failed \(the lines above are its output\)$", done.stderr, re.M)
    paste = tmp_path / "paste"
    paste.mkdir()
    read = subprocess.run(["bash", "-c", f"set -- {shown}\nprintf '%s\\0' \"$@\""], cwd=paste, capture_output=True)
    assert read.returncode == 0 and read.stderr == b"", read.stderr
    python = str(copy / VENV.name / "bin" / "python")
    assert read.stdout.decode().split("\0")[:-1] == [python, "-m", "pip", "install", *words(copy)]
    assert list(paste.iterdir()) == []


def _build_tree(copy):
    """This interpreter's build tree in the copy, as setup names it."""
    return subprocess.run([sys.executable, "-I", str(ROOT / "scripts" / "snapshot.py"), "build-dir", str(copy)],
                          capture_output=True, text=True, check=True).stdout.strip()


@first_build
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL], ids=lambda sig: sig.name)
def test_a_setup_stopped_by_a_signal_leaves_no_log_and_tells_no_failure(copy, tmp_path, sig):
    # Stopped while pip builds, as Ctrl-C in a terminal or a kill of the
    # whole group stops it.
    init = copy / "python" / "kestrin" / "__init__.py"
    init.write_text(init.read_text() + f"# stopped by {sig.name}\n")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = dict(os.environ, PYTHON=sys.executable, TMPDIR=str(tmp))
    proc = subprocess.Popen([str(copy / "scripts" / "run.sh"), "-c", "print('ran')"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    said = []
    try:
        for line in proc.stderr:
            said.append(line)
            # The first line of the build's own output.
            if len(said) > 1 and "building the C++ modules" in said[-2]:
                os.killpg(proc.pid, sig)
                break
        out, rest = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    said = "".join(said) + rest
    assert proc.returncode == -sig and out == "", said
    # Setup's log (made by mktemp, "tmp." and ten characters) is left
    # nowhere; what pip or the build tools cut short leave is theirs.
    assert [p.name for p in tmp.iterdir() if p.name.startswith("tmp.")] == [], said
    if sig == signal.SIGINT:
        assert said.splitlines()[-1] == "setup: interrupted; run the same command again to go on where it stopped", said
        assert "failed" not in said, said


@first_build
def test_a_setup_started_with_ctrl_c_ignored_stops_at_it_as_interrupted(copy):
    # Started as a shell starts a background job, with Ctrl-C ignored, which
    # bash cannot trap; the build tool stops at Ctrl-C whatever it inherits.
    # Stopped once the build's first step is done: a source every module is
    # linked with changed, so the build tool is at work, with steps to go.
    source = copy / "src" / "common" / "common.cpp"
    kept = source.read_text()
    source.write_text(kept + "// stopped by Ctrl-C\n")
    env = dict(os.environ, PYTHON=sys.executable)
    proc = subprocess.Popen(["bash", "-c", 'trap "" INT; exec "$@"', "-", str(copy / "scripts" / "run.sh"), "-c",
                             "print('ran')"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    said = []
    try:
        for line in proc.stderr:
            said.append(line)
            if re.match(r"setup:   \[\d+/\d+\] ", line):
                os.killpg(proc.pid, signal.SIGINT)
                break
        out, rest = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        source.write_text(kept)
    said = "".join(said) + rest
    # run.sh, still ignoring it, ends as its setup did.
    assert proc.returncode == 128 + signal.SIGINT and out == "", said
    assert said.splitlines()[-1] == "setup: interrupted; run the same command again to go on where it stopped", said
    assert "failed" not in said, said


def _pip_leftovers(site):
    """What kills of pip during two repairs leave: stashed copies of a
    distribution under names that begin with "~"."""
    import tqdm

    theirs = pathlib.Path(tqdm.__file__).parent
    [meta] = theirs.parent.glob("tqdm-*.dist-info")
    made = {"~qdm": theirs, "~" + meta.name[1:]: meta, "~~dm": theirs}
    for name, source in made.items():
        shutil.copytree(source, site / name, ignore=shutil.ignore_patterns("__pycache__"))
    return sorted(made)


@first_build
def test_what_an_interrupted_pip_left_is_removed(copy):
    venv, site = copy / VENV.name, _site(copy)
    left = _pip_leftovers(site)
    done = run(copy, "-c", "print('ran')", timeout=1500)
    assert done.returncode == 0 and done.stdout == "ran\n", done.stdout + done.stderr
    assert f"removing what an interrupted pip left in site-packages: {' '.join(left)}" in done.stderr, done.stderr
    assert not [p.name for p in site.iterdir() if p.name.startswith("~")]
    listed = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "list"], capture_output=True, text=True)
    assert listed.returncode == 0 and "Ignoring invalid distribution" not in listed.stderr, listed.stderr


def _tqdm_dir():
    import tqdm

    return pathlib.Path(tqdm.__file__).parent


def _own_tqdm(copy):
    """The copy's own whole tqdm, found before the borrowed one."""
    site = _damage_own_tqdm(copy)
    shutil.copy2(_tqdm_dir() / "std.py", site / "tqdm" / "std.py")
    return site


def _no_own_tqdm(copy):
    site = _site(copy)
    shutil.rmtree(site / "tqdm", ignore_errors=True)
    for d in site.glob("tqdm-*.dist-info"):
        shutil.rmtree(d)
    return site


def _flip_a_byte_of_kestrin(site):
    # Same size, same modification time.
    path = site / "kestrin" / "__init__.py"
    st = path.stat()
    data = bytearray(path.read_bytes())
    data[-1] = ord(" ") if data[-1] != ord(" ") else ord("\n")
    path.write_bytes(bytes(data))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return "no longer installed completely: kestrin"


def _remove_a_file_deep_in_a_dependency(site):
    (site / "tqdm" / "contrib" / "concurrent.py").unlink()
    return "no longer installed completely: tqdm"


def _add_a_distribution_without_its_files(site):
    [meta] = _tqdm_dir().parent.glob("tqdm-*.dist-info")
    shutil.copytree(meta, site / meta.name)
    return "no longer installed completely: tqdm"


def _empty_a_file_of_pip(site):
    _empty(site, "pip/__main__.py")
    return "its pip does not run"


@first_build
@pytest.mark.parametrize("before, damage", [
    (_site, _flip_a_byte_of_kestrin),
    (_own_tqdm, _remove_a_file_deep_in_a_dependency),
    (_no_own_tqdm, _add_a_distribution_without_its_files),
    (_site, _empty_a_file_of_pip),
], ids=lambda f: f.__name__[1:])
def test_a_run_after_a_complete_setup_still_finds_damage(copy, before, damage):
    # A run after a complete setup that finds the venv as that setup left it
    # checks no more; the damage that follows is found all the same.
    venv, site = copy / VENV.name, before(copy)
    assert run(copy, "-c", WHERE, timeout=1500).returncode == 0
    quiet = run(copy, "-c", WHERE, timeout=1500)
    assert quiet.returncode == 0 and quiet.stderr == "", quiet.stderr
    assert (venv / ".kestrin-setup" / "snapshot").exists()
    said = damage(site)
    done = run(copy, "-c", WHERE, timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(str(site)), done.stdout
    assert said in done.stderr, done.stderr
    again = run(copy, "-c", WHERE, timeout=1500)
    assert again.returncode == 0 and again.stderr == "", again.stderr


@first_build
def test_a_full_setup_finds_a_dependency_file_cut_short_in_place(copy):
    # What a run after a complete setup does not look at (a file rewritten
    # where it is, its folder unchanged), setup by itself does.
    site = _own_tqdm(copy)
    assert run(copy, "-c", "pass", timeout=1500).returncode == 0
    with open(site / "tqdm" / "std.py", "r+b") as f:
        f.truncate(100)
    env = dict(os.environ)
    done = subprocess.run([str(copy / "scripts" / "setup.sh"), sys.executable], env=env, capture_output=True,
                          text=True, timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "no longer installed completely: tqdm" in done.stderr, done.stderr
    assert (site / "tqdm" / "std.py").read_bytes() == (_tqdm_dir() / "std.py").read_bytes()


def _can_mount_read_only(path):
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"', str(path)],
                          capture_output=True).returncode == 0


@first_build
def test_a_read_only_venv_that_needs_mending_is_named_in_one_line(copy):
    venv, site = copy / VENV.name, _site(copy)
    if shutil.which("unshare") is None or not _can_mount_read_only(venv):
        pytest.skip("no mount namespace to make the venv read-only in")
    with _kept(site / "pip" / "__main__.py"):
        _empty(site, "pip/__main__.py")
        # The venv read-only in a mount namespace of the run's own.
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && shift && exec "$@"',
                               str(venv), "-", str(copy / "scripts" / "run.sh"), "-c", "print('ran')"],
                              env=dict(os.environ, PYTHON=sys.executable), capture_output=True, text=True,
                              timeout=1500)
    assert done.returncode == 1 and done.stdout == "", done.stdout + done.stderr
    said = done.stderr.splitlines()
    assert not [line for line in said if "cannot remove" in line], done.stderr
    assert f"{venv} cannot be written (Read-only file system)" in said[-1], done.stderr
    assert "run the same command again" in said[-1], done.stderr


@first_build
def test_pip_counts_as_brought_up_to_date_only_once_an_index_said_so(copy, tmp_path):
    # pip made again from the interpreter's own copy while no index answers:
    # the step that brings it up to date is left to the next full setup.
    venv, site = copy / VENV.name, _site(copy)
    _empty(site, "pip/__main__.py")
    done = subprocess.run([str(copy / "scripts" / "run.sh"), "-c", WHERE], env=_no_index(tmp_path),
                          capture_output=True, text=True, timeout=1500)
    assert done.returncode == 0 and done.stdout.startswith(str(site)), done.stdout + done.stderr
    assert "updating pip" in done.stderr and "pip could not be brought up to date" in done.stderr, done.stderr
    assert not _stamp(copy, "pip").exists()
    bundled = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "--version"], capture_output=True,
                             text=True).stdout.split()[1]
    again = subprocess.run([str(copy / "scripts" / "setup.sh"), sys.executable], capture_output=True, text=True,
                           timeout=1500)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "updating pip" in again.stderr and _stamp(copy, "pip").exists(), again.stderr
    now = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "--version"], capture_output=True,
                         text=True).stdout.split()[1]
    assert now != bundled


# ---------------------------------------------------------------------------
# What is built is what changed, whatever times the files carry
# ---------------------------------------------------------------------------

def _so_of(site, module):
    [path] = (site / "kestrin").glob(f"{module}.*.so")
    return path.read_bytes()


def test_a_fifo_among_the_sources_holds_no_look_at_them(tmp_path):
    # Every source is read for the sources' key; a FIFO, which no build
    # reads, must not hold the look until something writes to it.
    tree = tmp_path / "checkout"
    (tree / "src" / "mod").mkdir(parents=True)
    (tree / "src" / "mod" / "a.cpp").write_text("int a;\n")
    os.mkfifo(tree / "src" / "mod" / "pipe")
    snapshot = [sys.executable, "-I", str(ROOT / "scripts" / "snapshot.py")]
    keys = [subprocess.run([*snapshot, "source-key", str(tree)], capture_output=True, text=True, timeout=60)
            for _ in range(2)]
    assert keys[0].returncode == 0 and keys[0].stdout == keys[1].stdout, keys[0].stderr
    done = subprocess.run([*snapshot, "touch-changed", str(tree), str(tmp_path / "record"), str(tmp_path / "build")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


@first_build
@pytest.mark.parametrize("given_time", [
    "2001-01-01",  # cp -p, rsync -a or tar x of an old copy, or a clock set back
    "as before",  # another version of the file with the time of the one it replaces
])
def test_a_changed_source_is_built_whatever_time_it_carries(copy, given_time):
    site = _site(copy)
    assert run(copy, "-c", "pass", timeout=1500).returncode == 0
    source = copy / "src" / "serve" / "module.cpp"
    st = source.stat()
    mark = f"kestrin-built-{time.time_ns()}"
    # Kept in the module: exported and marked used; the one an earlier case
    # left is replaced.
    text = re.sub(r'\nextern "C" [^\n]* kestrin_built_mark\[\] = [^\n]*\n', "\n", source.read_text())
    source.write_text(text + f'\nextern "C" __attribute__((used, visibility("default"))) '
                             f'const char kestrin_built_mark[] = "{mark}";\n')
    if given_time == "as before":
        os.utime(source, ns=(st.st_atime_ns, st.st_mtime_ns))
    else:
        subprocess.run(["touch", "-d", given_time, str(source)], check=True)
    done = run(copy, "-c", "import kestrin.serve", timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "compiling src/serve/module.cpp" in done.stderr, done.stderr
    assert mark.encode() in _so_of(site, "serve")
    again = run(copy, "-c", "import kestrin.serve", timeout=1500)
    assert again.returncode == 0 and again.stderr == "", again.stderr


@first_build
@pytest.mark.parametrize("name", [".module.cpp.swp", ".module.cpp.swo", "module.cpp~", "#module.cpp#", ".#module.cpp"])
def test_what_an_editor_keeps_beside_a_source_builds_nothing(copy, name):
    assert run(copy, "-c", "pass", timeout=1500).returncode == 0
    kept = copy / "src" / "serve" / name
    kept.write_bytes(b"b0VIM 9.0\0" + os.urandom(64))
    try:
        done = run(copy, "-c", "print('ran')", timeout=1500)
    finally:
        kept.unlink()
    assert done.returncode == 0 and done.stdout == "ran\n", done.stdout + done.stderr
    assert done.stderr == "", done.stderr


def _another_version(copy):
    """(version, executable) of an interpreter of another version than this
    one, as setup finds it, or None."""
    for version in ("3.11", "3.12", "3.13"):
        if version == VERSION:
            continue
        found = subprocess.run([str(copy / "scripts" / "find-python.sh"), "--version", version], capture_output=True,
                               text=True)
        if found.returncode == 0:
            return found.stdout.strip().split(" ", 1)
    return None


def _compiled(stderr):
    """{step: [source, ...]}: the sources each compiling step of the build
    compiled (several, where one unit of the unity build holds them)."""
    steps = {}
    for step, source in re.findall(r"^setup:   \[(\d+)/\d+\] compiling (\S+)$", stderr, re.M):
        steps.setdefault(int(step), []).append(source)
    return steps


@first_build
def test_setting_up_another_interpreter_leaves_this_ones_build_as_it_was(copy, tmp_path):
    # As the README's `scripts/setup.sh 3.12` and CI do after a setup on the
    # default python3: this build then compiles only what changes for it.
    other = _another_version(copy)
    if other is None:
        pytest.skip("no interpreter of another version on this machine")
    version, executable = other
    assert run(copy, "-c", "pass", timeout=1500).returncode == 0
    venv = copy / f".venv-{version}"
    if not venv.exists():
        # Its packages borrowed as the copy's own venv borrows them, and taken
        # for installed: only kestrin's own step is left to it.
        subprocess.run([executable, "-m", "venv", str(venv)], check=True)
        [site] = venv.glob("lib/python*/site-packages")
        (site / "borrowed.pth").write_text(f"{copy.parent / 'borrowed'}\n")
        for step in ("pip", "tools", "deps"):
            (venv / ".kestrin-setup").mkdir(exist_ok=True)
            shutil.copy(_stamp(copy, step), venv / ".kestrin-setup" / step)
    # Its build ends where CMake first tries the compiler: all that setup
    # does to the checkout for another interpreter comes before.
    env = dict(_no_index(tmp_path), CMAKE_ARGS="-DCMAKE_CXX_COMPILER=/bin/false")
    second = subprocess.run([str(copy / "scripts" / "setup.sh"), version], env=env, capture_output=True, text=True,
                            timeout=1500)
    assert "building the C++ modules" in second.stderr, second.stderr
    assert "failed (the lines above are its output)" in second.stderr, second.stderr

    source = copy / "src" / "_proact" / "depth_controller.cpp"
    source.write_text(source.read_text() + "// one line more\n")
    done = run(copy, "-c", WHERE, timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    # One step: the unit of the unity build that holds the file, made of
    # files of its own module only.
    steps = list(_compiled(done.stderr).values())
    assert len(steps) == 1 and "src/_proact/depth_controller.cpp" in steps[0], done.stderr
    assert all(source.startswith("src/_proact/") for source in steps[0]), done.stderr


# ---------------------------------------------------------------------------
# Programs started together
# ---------------------------------------------------------------------------

def _snapshot_seen(venv):
    st = (venv / ".kestrin-setup" / "snapshot").stat()
    return st.st_ino, st.st_mtime_ns


@pytest.mark.xdist_group(CHECKOUT_LOCK)
@own_venv
def test_runs_with_nothing_to_set_up_start_side_by_side():
    assert run(ROOT, "-c", "pass").returncode == 0
    before = _snapshot_seen(VENV)
    # While another run looks whether anything changed (as it holds the lock
    # for that look), a run with nothing to set up starts at once ...
    with open(ROOT / f".venv-{VERSION}.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        proc = subprocess.Popen([str(ROOT / "scripts" / "run.sh"), "-c", "print('ran')"],
                                env=dict(os.environ, PYTHON=sys.executable), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            beside = proc.communicate(timeout=120) + (proc.returncode,)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            beside = proc.communicate() + ("waited",)
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    assert beside == ("ran\n", "", 0), beside
    # ... and so do eight at once: none waits, none checks everything.
    procs = [start(ROOT, "-c", "print('ran')") for _ in range(8)]
    results = [proc.communicate(timeout=300) + (proc.returncode,) for proc in procs]
    for out, err, code in results:
        assert (code, out, err) == (0, "ran\n", ""), err
    assert _snapshot_seen(VENV) == before


# A pyenv of the test's own: its shim for python3 picks one of two
# interpreters by PYENV_VERSION, the nearest .python-version above the
# working directory, then the global version file, as pyenv does, and notes
# each time it runs.
SHIM = """#!/usr/bin/env bash
echo ran >>"$PYENV_ROOT/shim-runs"
v=${PYENV_VERSION:-}
d=$PWD
while [ -z "$v" ]; do
  if [ -f "$d/.python-version" ]; then v=$(head -n 1 "$d/.python-version"); break; fi
  [ "$d" = / ] && break
  d=$(dirname "$d")
done
[ -n "$v" ] || v=$(cat "$PYENV_ROOT/version")
exec "$PYENV_ROOT/versions/$v/bin/python3" "$@"
"""


def _fake_interpreter(path, version):
    # Answers find-python's question as an interpreter of `version` would.
    path.write_text(f'#!/bin/sh\necho "{version} $0"\n')
    path.chmod(0o755)


def test_the_default_interpreter_is_found_again_when_what_pyenv_reads_changes(tmp_path):
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "find-python.sh", checkout / "scripts")
    root = tmp_path / "pyenv"
    for v, version in (("one", "3.41"), ("two", "3.42")):
        (root / "versions" / v / "bin").mkdir(parents=True)
        _fake_interpreter(root / "versions" / v / "bin" / "python3", version)
    (root / "shims").mkdir()
    (root / "shims" / "python3").write_text(SHIM)
    (root / "shims" / "python3").chmod(0o755)
    (root / "version").write_text("one\n")
    project = tmp_path / "project" / "deep"
    project.mkdir(parents=True)
    env = dict(os.environ, PYENV_ROOT=str(root), PATH=f"{root / 'shims'}:/usr/bin:/bin")
    env.pop("PYENV_VERSION", None)

    def found(**extra):
        runs = root / "shim-runs"
        runs.unlink(missing_ok=True)
        done = subprocess.run([str(checkout / "scripts" / "find-python.sh"), "--version"], cwd=project,
                              env=dict(env, **extra), capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        ver, exe = done.stdout.strip().split(" ", 1)
        assert exe == str(root / "versions" / pathlib.Path(exe).parent.parent.name / "bin" / "python3")
        return ver, runs.exists()

    assert found() == ("3.41", True)
    # Nothing changed: the shim is not run again.
    assert found() == ("3.41", False)
    (root / "version").write_text("two\n")
    assert found() == ("3.42", True)
    (project.parent / ".python-version").write_text("one\n")
    assert found() == ("3.41", True)
    assert found(PYENV_VERSION="two") == ("3.42", True)
    assert found() == ("3.41", False)
    # The interpreter the answer names is another file now.
    (root / "versions" / "one" / "bin" / "python3").unlink()
    _fake_interpreter(root / "versions" / "one" / "bin" / "python3", "3.43")
    assert found() == ("3.43", True)
    # It is gone: it is not answered from what was kept.
    (root / "versions" / "one" / "bin" / "python3").unlink()
    gone = subprocess.run([str(checkout / "scripts" / "find-python.sh")], cwd=project, env=env,
                          capture_output=True, text=True, timeout=60)
    assert gone.returncode == 1 and gone.stdout == "", gone.stdout
    _fake_interpreter(root / "versions" / "one" / "bin" / "python3", "3.41")
    # A checkout that cannot be written finds the interpreter all the same,
    # without a word.
    (checkout / ".found-python").unlink()
    if shutil.which("unshare") and _can_mount_read_only(checkout):
        done = _read_only(checkout, str(checkout / "scripts" / "find-python.sh"), cwd=project, env=env, timeout=60)
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        assert done.stdout.strip() == str(root / "versions" / "one" / "bin" / "python3")


def _read_only(path, *command, **kwargs):
    """`command` run with `path` read-only in a mount namespace of its own."""
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && shift && exec "$@"',
                           str(path), "-", *command], capture_output=True, text=True, **kwargs)


@first_build
@pytest.mark.parametrize("lock_file", ["left by a setup", "none"])
@pytest.mark.parametrize("script", ["run.sh", "setup.sh"])
def test_a_read_only_checkout_whose_venv_is_whole_runs(copy, lock_file, script):
    if shutil.which("unshare") is None or not _can_mount_read_only(copy):
        pytest.skip("no mount namespace to make the checkout read-only in")
    assert run(copy, "-c", "pass", timeout=1500).returncode == 0
    lock = copy / f"{VENV.name}.lock"
    if lock_file == "none":
        lock.unlink(missing_ok=True)
    args = ["-c", "print('ran')"] if script == "run.sh" else [sys.executable]
    done = _read_only(copy, str(copy / "scripts" / script), *args, env=dict(os.environ, PYTHON=sys.executable),
                      timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    if script == "run.sh":
        assert (done.stdout, done.stderr) == ("ran\n", ""), done.stderr
    else:
        assert done.stdout.strip() == str(copy / VENV.name / "bin" / "python"), done.stdout
        refused = [line for line in done.stderr.splitlines() if "Read-only" in line and "could not record" not in line]
        assert not refused, done.stderr


@first_build
def test_making_a_venv_again_says_every_few_seconds_that_it_is_still_at_it(copy, tmp_path):
    # Making a venv installs its pip, silently; here it takes its time.
    slow = tmp_path / "slow"
    slow.mkdir()
    (slow / "sitecustomize.py").write_text(
        "import sys, time\n"
        "if sys.orig_argv[1:3] == ['-m', 'venv']:\n"
        "    time.sleep(12)\n")
    venv, site = copy / VENV.name, _site(copy)
    _empty(site, "pip/__main__.py")
    env = dict(os.environ, PYTHON=sys.executable, PYTHONPATH=str(slow))
    done = subprocess.run([str(copy / "scripts" / "run.sh"), "-c", "print('ran')"], env=env, capture_output=True,
                          text=True, timeout=1500)
    assert done.returncode == 0 and done.stdout == "ran\n", done.stdout + done.stderr
    assert re.search(rf"^setup:   \.\.\. still making {re.escape(VENV.name)}, \d+ s so far$", done.stderr,
                     re.M), done.stderr
    ok, said = _pip_runs(venv)
    assert ok, said


# ---------------------------------------------------------------------------
# What is installed is held to what is required
# ---------------------------------------------------------------------------

def _install_fake(site, name, version):
    """A distribution `name` of `version` as pip leaves one it installed from
    a wheel (its files, metadata and RECORD), found before the borrowed one;
    it holds nothing of the real package."""
    package = site / name
    shutil.rmtree(package, ignore_errors=True)
    for old in site.glob(f"{name}-*.dist-info"):
        shutil.rmtree(old)
    package.mkdir()
    (package / "__init__.py").write_text(f"__version__ = {version!r}\n")
    meta = site / f"{name}-{version}.dist-info"
    meta.mkdir()
    (meta / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
    (meta / "INSTALLER").write_text("pip\n")
    rows = [f"{name}/__init__.py,,{(package / '__init__.py').stat().st_size}", f"{meta.name}/METADATA,,",
            f"{meta.name}/INSTALLER,,", f"{meta.name}/RECORD,,"]
    (meta / "RECORD").write_text("\n".join(rows) + "\n")


def _required_by(dist_name, of):
    from importlib.metadata import distribution
    from packaging.requirements import Requirement

    for text in distribution(dist_name).requires or ():
        req = Requirement(text)
        if req.name == of and (req.marker is None or req.marker.evaluate({"extra": ""})):
            return req.specifier
    raise AssertionError(f"{dist_name} does not require {of}")


def _pyproject_floor(name):
    from packaging.requirements import Requirement

    [req] = [Requirement(text) for text in _pyproject_deps() if Requirement(text).name == name]
    return req.specifier


@first_build
@pytest.mark.parametrize("name, version, whose, required, check", [
    # Below the project's own floor.
    ("cloudpickle", "1.6.0", "pyproject.toml", lambda: _pyproject_floor("cloudpickle"),
     "import cloudpickle; print(cloudpickle.__version__)"),
    # Below what the installed pandas needs: `import pandas` breaks.
    ("numpy", "1.26.4", "pandas ", lambda: _required_by("pandas", "numpy"),
     "import pandas, numpy; print(numpy.__version__)"),
])
def test_a_full_setup_installs_again_what_is_not_of_a_required_version(copy, name, version, whose, required, check):
    site = _site(copy)
    spec = required()
    assert version not in spec
    assert run(copy, "-c", "pass", timeout=1500).returncode == 0
    _install_fake(site, name, version)
    done = subprocess.run([str(copy / "scripts" / "setup.sh"), sys.executable], capture_output=True, text=True,
                          timeout=1500)
    assert done.returncode == 0, done.stdout + done.stderr
    said = re.search(rf"^setup: installed in a version not as required: .*\b{name} {re.escape(version)} is installed "
                     rf"where {re.escape(whose)}.*requires {name}", done.stderr, re.M)
    assert said, done.stderr
    now = subprocess.run([str(copy / VENV.name / "bin" / "python"), "-c", check], capture_output=True, text=True)
    assert now.returncode == 0, now.stderr
    assert now.stdout.strip() in spec, now.stdout
