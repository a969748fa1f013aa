"""What a library does for itself inside an offloaded call is not the
program's effect, whoever's library it is.

Each program runs its heavy function, in a helper module, twice: parallel
work inside it (joblib, scikit-learn's n_jobs, a process pool, torch's
data loader workers), a library that sets its own variable and makes its
own cache folder as it lazily imports a part of itself, or one that runs
processes for its own work (a tool it asks, a build in a scratch folder of
its own, a worker or a pool of threads or processes it keeps), installed into a
folder Python finds through PYTHONPATH or a .pth file. Run without
`overflow()` and under "always" with the stand-in client, it prints the
same, says nothing more, and every call runs where it was sent.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import uuid

import pytest

from .test_writeback_reach import run_script, with_header

HELPER = """
    import math
    import os
    import sys

    import numpy as np


    def tag(name):
        sys.stderr.write("PID %s %d\\n" % (name, os.getpid()))
        sys.stderr.flush()


    def compute_joblib(x):
        import joblib
        tag("compute_joblib")
        parts = joblib.Parallel(n_jobs=2)(joblib.delayed(math.sqrt)(v) for v in x[:, 0])
        return round(float(np.sum(x @ x.T)) + sum(parts), 6)


    def compute_pool(x):
        import multiprocessing
        tag("compute_pool")
        with multiprocessing.Pool(2) as pool:
            parts = pool.map(math.sqrt, list(x[:, 0]))
        return round(float(np.sum(x @ x.T)) + sum(parts), 6)


    def compute_cv(x):
        from sklearn.linear_model import LinearRegression
        from sklearn.model_selection import cross_val_score
        tag("compute_cv")
        y = x @ np.array([1.0, 2.0])
        return cross_val_score(LinearRegression(), x, y, cv=3, n_jobs=2).round(3).tolist()


    def compute_grid(x):
        from sklearn.linear_model import Ridge
        from sklearn.model_selection import GridSearchCV
        tag("compute_grid")
        y = x @ np.array([1.0, 2.0])
        search = GridSearchCV(Ridge(), {"alpha": [0.1, 1.0]}, cv=3, n_jobs=2).fit(x, y)
        return search.best_params_


    def compute_loader(x):
        import torch
        from torch.utils.data import DataLoader, TensorDataset
        tag("compute_loader")
        data = TensorDataset(torch.tensor(x))
        return float(sum(b[0].sum() for b in DataLoader(data, batch_size=5, num_workers=2)))


    def compute_tiny(x):
        import tinylib
        tag("compute_tiny")
        return tinylib.step(float(np.sum(x @ x.T)))


    def compute_probe(x):
        import kinlib
        tag("compute_probe")
        return [kinlib.probe(), float(np.sum(x))]


    def compute_build(x):
        import kinlib
        tag("compute_build")
        return kinlib.build(float(np.sum(x @ x.T)))


    def compute_served(x):
        import kinlib
        tag("compute_served")
        return kinlib.served(float(np.sum(x @ x.T)))


    def compute_pooled(x):
        import kinlib
        tag("compute_pooled")
        return kinlib.pooled(float(np.sum(x @ x.T)))


    def compute_mapped(x):
        import kinlib
        tag("compute_mapped")
        return kinlib.mapped(float(np.sum(x @ x.T)))


    def compute_started(x):
        import kinlib
        tag("compute_started")
        kinlib.start()
        return float(np.sum(x @ x.T))


    def compute_registered(x, name):
        import kinlib
        tag("compute_registered")
        return kinlib.register(name, float(np.sum(x @ x.T)))
"""

# The installed library: its import of a part of itself, made on first use,
# sets its own variable and makes its cache folder beside the program; each
# use sets another variable of its own.
TINYLIB = {
    "tinylib/__init__.py": """
        def step(v):
            import os
            from tinylib import _compiled
            os.environ.setdefault("TINYLIB_THREADS", "1")
            return _compiled.scale(v)
    """,
    "tinylib/_compiled.py": """
        import os

        CACHE = os.path.join(os.getcwd(), "tinylib-cache")
        os.environ["TINYLIB_CACHE_DIR"] = CACHE
        os.makedirs(CACHE, exist_ok=True)


        def scale(v):
            return v / 2
    """,
    # A library that runs processes for its own work, as a compiler does:
    # it asks a tool what it is, builds in a scratch folder of its own
    # (removed when done), and keeps a worker that answers it.
    "kinlib/__init__.py": """
        import concurrent.futures
        import os
        import shutil
        import subprocess
        import sys
        import tempfile

        HERE = os.path.dirname(os.path.abspath(__file__))
        _WORKER = []
        _POOLS = {}


        def probe():
            done = subprocess.run([sys.executable, "--version"], capture_output=True, text=True, check=True)
            return done.stdout.split()[0]


        def build(v):
            folder = tempfile.mkdtemp(prefix="kinlib-build-")
            try:
                with open(os.path.join(folder, "kernel.txt"), "w") as fh:
                    fh.write(repr(v))
                subprocess.run([sys.executable, os.path.join(HERE, "_compile.py"), "kernel.txt", "kernel.out"],
                               cwd=folder, check=True)
                with open(os.path.join(folder, "kernel.out")) as fh:
                    return float(fh.read())
            finally:
                shutil.rmtree(folder)


        def served(v):
            if not _WORKER:
                _WORKER.append(subprocess.Popen([sys.executable, "-m", "kinlib._serve"],
                                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
            worker = _WORKER[0]
            worker.stdin.write("%r\\n" % v)
            worker.stdin.flush()
            return float(worker.stdout.readline())


        _STARTED = []


        def start():
            # The worker the program asks for, which its later calls use.
            _STARTED.append(subprocess.Popen([sys.executable, "-m", "kinlib._serve"],
                                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))


        def ask(v):
            worker = _STARTED[0]
            worker.stdin.write("%r\\n" % v)
            worker.stdin.flush()
            return float(worker.stdout.readline())


        def pooled(v):
            if "pool" not in _POOLS:
                _POOLS["pool"] = concurrent.futures.ThreadPoolExecutor(2)
            return _POOLS["pool"].submit(float.__truediv__, v, 2.0).result()


        def mapped(v):
            if "processes" not in _POOLS:
                import multiprocessing
                _POOLS["processes"] = multiprocessing.Pool(2)
            return sum(_POOLS["processes"].map(abs, [v, -v]))


        class Served:
            # What the library hands out later by name: served by a pool of
            # its own.
            def __init__(self, scale):
                self.scale = scale
                self.pool = concurrent.futures.ThreadPoolExecutor(1)
                self.pool.submit(int).result()

            def __call__(self, v):
                return self.pool.submit(float.__mul__, v, self.scale).result()


        _SERVED = {}


        def register(name, scale):
            _SERVED[name] = Served(scale)
            return sorted(_SERVED)


        def served_by(name, v):
            return _SERVED[name](v)


        def convert(source, target):
            subprocess.run([sys.executable, os.path.join(HERE, "_compile.py"), source, target], check=True)
    """,
    "kinlib/_compile.py": """
        import sys

        with open(sys.argv[1]) as fh:
            v = float(fh.read())
        with open(sys.argv[2], "w") as fh:
            fh.write(repr(v * 2))
    """,
    "kinlib/_serve.py": """
        import sys

        for line in sys.stdin:
            print(float(line) / 2, flush=True)
    """,
    "kinlib-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: kinlib\nVersion: 1.0\n",
    "kinlib-1.0.dist-info/RECORD": "kinlib/__init__.py,,\nkinlib/_compile.py,,\nkinlib/_serve.py,,\n",
    "tinylib-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: tinylib\nVersion: 1.0\n",
    "tinylib-1.0.dist-info/RECORD": "tinylib/__init__.py,,\ntinylib/_compiled.py,,\ntinylib-1.0.dist-info/RECORD,,\n",
}

MAIN = """
    import os

    import numpy as np

    import work

    x = np.arange(40.0).reshape(20, 2)
    name = os.environ["KIND"]
    for _ in range(2):
        print(getattr(work, "compute_" + name)(x))
"""

# kind: (function, how the library is found, module it needs)
CASES = {
    "joblib-parallel": ("joblib", None, "joblib"),
    "cross-val-score": ("cv", None, "sklearn"),
    "grid-search": ("grid", None, "sklearn"),
    "process-pool": ("pool", None, None),
    "data-loader": ("loader", None, "torch"),
    "library-on-pythonpath": ("tiny", "pythonpath", None),
    "library-through-pth": ("tiny", "pth", None),
    "tool-probe": ("probe", "pythonpath", None),
    "build-in-own-scratch": ("build", "pythonpath", None),
    "kept-worker": ("served", "pythonpath", None),
    "kept-thread-pool": ("pooled", "pythonpath", None),
    "kept-process-pool": ("mapped", "pythonpath", None),
}


def write_program(folder, found):
    folder.mkdir()
    (folder / "work.py").write_text(textwrap.dedent(HELPER).lstrip("\n"))
    (folder / "main.py").write_text(with_header(textwrap.dedent(MAIN)))
    env = {}
    if found:
        libs = folder / "libs"
        for rel, text in TINYLIB.items():
            path = libs / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text).lstrip("\n"))
        if found == "pythonpath":
            env["PYTHONPATH"] = str(libs)
        else:
            # A site folder whose .pth names the library's folder, added as
            # the interpreter adds its own at start.
            site = folder / "site"
            site.mkdir()
            (site / "tiny.pth").write_text(str(libs) + "\n")
            env["PYTHONPATH"] = str(folder / "boot")
            (folder / "boot").mkdir()
            (folder / "boot" / "sitecustomize.py").write_text("import site\nsite.addsitedir(%r)\n" % str(site))
    return env


# A worker the library keeps in its module's table (a process answering it,
# a pool of threads) outlives the run and cannot travel back: whether the
# library starts one again here when its table lacks it (a cache of its own)
# or the program's later calls need that very one (started on its request,
# see test_a_worker_a_library_keeps_for_later_calls_is_not_lost) is not
# told by anything read before or after the run, so the run is refused
# after it ends, where a library's cache could let it go out.
KEPT_IN_A_TABLE = pytest.mark.xfail(strict=True, reason="a worker kept in a library's table is refused after the run")


@pytest.mark.parametrize("name", [pytest.param(n, marks=KEPT_IN_A_TABLE) if n.startswith("kept-") else n
                                  for n in CASES])
def test_a_librarys_own_work_inside_a_call_lets_it_go_out(tmp_path, name):
    kind, found, needs = CASES[name]
    if needs:
        pytest.importorskip(needs)
    results = {}
    for policy in (None, "always"):
        folder = tmp_path / (policy or "plain")
        env = write_program(folder, found)
        env["KIND"] = kind
        results[policy] = run_script(folder, policy, env=env)
    expected_out, _, expected_other, _ = results[None]
    out, where, other, _ = results["always"]
    assert out == expected_out
    assert other == expected_other
    assert [place for _, place in where] == ["remote"] * 2, where


# A worker the program asks the library to start in a call, which its later
# calls here use: dropping it from the library's table (as a cache) would
# break them; the call runs here.
STARTED = """
    import numpy as np

    import kinlib
    import work

    x = np.arange(40.0).reshape(20, 2)
    print(work.compute_started(x))
    print(kinlib.ask(3.0))
"""


def test_a_worker_a_library_keeps_for_later_calls_is_not_lost(tmp_path):
    results = {}
    for policy in (None, "always"):
        folder = tmp_path / (policy or "plain")
        env = write_program(folder, "pythonpath")
        (folder / "main.py").write_text(with_header(textwrap.dedent(STARTED)))
        results[policy] = run_script(folder, policy, env=env)
    assert results["always"][0] == results[None][0]


# What a library keeps by name for the program's later calls is the library's
# state, even when it holds a pool of its own: it comes back as the local
# call leaves it, or the call runs here.
REGISTERS = """
    import numpy as np

    import kinlib
    import work

    x = np.arange(40.0).reshape(20, 2)
    for name in ("a", "b"):
        print(work.compute_registered(x, name))
    print(kinlib.served_by("a", 2.0), kinlib.served_by("b", 3.0))
"""


def test_a_librarys_object_holding_its_pool_is_not_taken_for_its_worker(tmp_path):
    results = {}
    for policy in (None, "always"):
        folder = tmp_path / (policy or "plain")
        env = write_program(folder, "pythonpath")
        (folder / "main.py").write_text(with_header(textwrap.dedent(REGISTERS)))
        results[policy] = run_script(folder, policy, env=env)
    assert results["always"][0] == results[None][0]


# A library that keeps a cache of what it computes in a folder of its own in
# the temporary folder, named after itself, as a compiler keeps its kernels:
# each use opens its lock file again and writes the entry it misses. Only the
# library finds that folder again, and it fills again what is not there.
KERNLIB = {
    "kernlib/__init__.py": """
        import os
        import tempfile


        def _folder():
            folder = os.path.join(tempfile.gettempdir(), "kernlib_cache_%d" % os.getuid())
            os.makedirs(os.path.join(folder, "locks"), exist_ok=True)
            return folder


        def halved(v):
            folder = _folder()
            key = "k%d" % int(v)
            lock = os.open(os.path.join(folder, "locks", key + ".lock"), os.O_RDWR | os.O_CREAT | os.O_TRUNC)
            try:
                path = os.path.join(folder, key + ".txt")
                if not os.path.exists(path):
                    with open(path + ".part", "w") as fh:
                        fh.write(repr(v / 2))
                    os.replace(path + ".part", path)
                with open(path) as fh:
                    return float(fh.read())
            finally:
                os.close(lock)
    """,
    "kernlib-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: kernlib\nVersion: 1.0\n",
    "kernlib-1.0.dist-info/RECORD": "kernlib/__init__.py,,\n",
}

KERNEL_USER = """
    import os
    import sys

    import numpy as np


    def compute_kernel(x):
        import kernlib
        sys.stderr.write("PID compute_kernel %d\\n" % os.getpid())
        return kernlib.halved(float(np.sum(x @ x.T)))
"""

KERNEL_MAIN = """
    import numpy as np

    import work

    x = np.arange(40.0).reshape(20, 2)
    print([work.compute_kernel(x + i) for i in range(2)])
"""


# "fresh": the run makes the folder and leaves its entries there; "filled":
# the local run made them first, and the run opens its lock files again.
@pytest.mark.parametrize("cache", ["fresh", "filled"])
def test_a_librarys_cache_in_a_temporary_folder_of_its_own_lets_the_call_go_out(tmp_path, cache):
    results = {}
    for policy in (None, "always"):
        folder = tmp_path / (policy or "plain")
        libs = folder / "libs"
        for rel, text in KERNLIB.items():
            path = libs / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text).lstrip("\n"))
        (folder / "work.py").write_text(textwrap.dedent(KERNEL_USER).lstrip("\n"))
        (folder / "main.py").write_text(with_header(textwrap.dedent(KERNEL_MAIN)))
        scratch = tmp_path / ("scratch-" + (policy or "plain") if cache == "fresh" else "scratch")
        scratch.mkdir(exist_ok=True)
        results[policy] = run_script(folder, policy, env={"PYTHONPATH": str(libs), "TMPDIR": str(scratch)})
    out, where, other, _ = results["always"]
    assert out == results[None][0]
    assert other == results[None][2]
    assert [place for _, place in where] == ["remote"] * 2, where


# The program's own lasting effects still keep the call here when a library
# makes them: a file the program names, written by numpy into its working
# folder (stopped before it is written) or into the temporary folder (left
# there when the run ends).
LEAVES = """
    import os

    import numpy as np

    import work

    x = np.arange(40.0).reshape(20, 2)
    for i in range(3):
        print(work.compute_saved(x, os.environ["TARGET"] + "-%d.npy" % i))
    print(sorted(os.path.basename(p) for p in os.listdir(os.path.dirname(os.path.abspath(os.environ["TARGET"])))
                 if p.startswith(os.path.basename(os.environ["TARGET"]))))
"""

SAVER = """
    import os
    import sys

    import numpy as np


    # Reached only as the run goes, so that the call goes out.
    WRITERS = [np.save]


    def compute_saved(x, path):
        sys.stderr.write("PID compute_saved %d\\n" % os.getpid())
        WRITERS[0](path, x @ x.T)
        return float(np.sum(x @ x.T))
"""


# "folder-named-after-the-library": the program's folder in the temporary
# folder bears the name of the library that writes there, as a folder a
# library keeps for itself would.
@pytest.mark.parametrize("where_to", ["working-folder", "temporary-folder", "folder-named-after-the-library"])
def test_a_file_the_program_names_still_keeps_the_call_here(tmp_path, where_to):
    prefix = {"temporary-folder": "kestrin-libwork-", "folder-named-after-the-library": "numpy-saved-"}.get(where_to)
    scratch = tempfile.mkdtemp(prefix=prefix) if prefix else None
    try:
        results = {}
        for policy in (None, "always"):
            folder = tmp_path / (policy or "plain")
            folder.mkdir()
            (folder / "work.py").write_text(textwrap.dedent(SAVER).lstrip("\n"))
            (folder / "main.py").write_text(with_header(textwrap.dedent(LEAVES)))
            base = os.path.join(scratch, (policy or "plain") + uuid.uuid4().hex) if scratch else "saved"
            results[policy] = run_script(folder, policy, env={"TARGET": base})
        expected_out = results[None][0].splitlines()
        out, where, other, _ = results["always"]
        assert out.splitlines()[:3] == expected_out[:3]
        assert out.splitlines()[3] == expected_out[3].replace("plain", "always") or scratch
        places = [place for _, place in where]
        assert places[-3:] == ["local"] * 3 and places.count("remote") <= 1, places
        assert all("cannot come back" in line for line in other if "compute_saved" in line), other
    finally:
        if scratch:
            import shutil
            shutil.rmtree(scratch, ignore_errors=True)


# A library's process told of the program's files (a converter run on a
# file of the working folder) works for the program: the call stays here.
CONVERTS = """
    import numpy as np

    import work

    x = np.arange(40.0).reshape(20, 2)
    for _ in range(2):
        print(work.compute_converted(x))
    print(open("out.txt").read())
"""

CONVERTER = """
    import os
    import sys

    import numpy as np


    def compute_converted(x):
        import kinlib
        sys.stderr.write("PID compute_converted %d\\n" % os.getpid())
        with open("data.txt", "w") as fh:
            fh.write(repr(float(np.sum(x @ x.T))))
        kinlib.convert("data.txt", "out.txt")
        return float(np.sum(x))
"""


def test_a_librarys_process_on_the_programs_file_keeps_the_call_here(tmp_path):
    results = {}
    for policy in (None, "always"):
        folder = tmp_path / (policy or "plain")
        env = write_program(folder, "pythonpath")
        (folder / "work.py").write_text(textwrap.dedent(CONVERTER).lstrip("\n"))
        (folder / "main.py").write_text(with_header(textwrap.dedent(CONVERTS)))
        results[policy] = run_script(folder, policy, env=env)
    out, where, other, _ = results["always"]
    assert out == results[None][0]
    places = [place for _, place in where]
    assert places[-2:] == ["local"] * 2 and places.count("remote") <= 1, places
    assert all("cannot come back" in line for line in other if "compute_converted" in line), other


# A run stopped where it stood may leave its process half done (a library's
# import cut short, say): the process that ran it runs no other call.
STOPPED = """
    import numpy as np

    import work

    x = np.arange(40.0).reshape(20, 2)
    print(work.compute_writes(x))
    print([work.compute_plain(x) for _ in range(2)])
    print(open("out.txt").read())
"""

STOPPER = """
    import os
    import sys

    import numpy as np


    def tag(name):
        sys.stderr.write("PID %s %d\\n" % (name, os.getpid()))
        sys.stderr.flush()


    def _save():
        with open("out.txt", "w") as fh:
            fh.write("written by compute_writes\\n")


    AT_END = [_save]


    def compute_writes(x):
        tag("compute_writes")
        sys.stderr.write("WORKER %d\\n" % os.getpid())
        sys.stderr.flush()
        for fn in AT_END:
            fn()
        return float(np.sum(x @ x.T))


    def compute_plain(x):
        import os
        sys.stderr.write("WORKER %d\\n" % os.getpid())
        tag("compute_plain")
        return float(np.sum(x @ x.T))
"""


def test_the_process_that_ran_a_stopped_run_runs_no_other_call(tmp_path):
    results = {}
    for policy in (None, "always"):
        folder = tmp_path / (policy or "plain")
        folder.mkdir()
        (folder / "work.py").write_text(textwrap.dedent(STOPPER).lstrip("\n"))
        (folder / "main.py").write_text(with_header(textwrap.dedent(STOPPED)))
        results[policy] = run_script(folder, policy)
    out, where, other, _ = results["always"]
    assert out == results[None][0]
    places = [place for _, place in where]
    assert places == ["remote", "local", "remote", "remote"], where
    # The stopped run's process (first) is not the one that ran the later
    # calls.
    workers = [line.split()[1] for line in other if line.startswith("WORKER")]
    assert len(workers) == 4 and workers[0] not in workers[2:], other


# A compiled model handed to a helper that trains it: the compiler asks its
# tools, builds its kernels in its cache in the temporary folder and may keep
# a pool of workers, all for itself. The model is trained twice, the second
# time reusing what the first compiled.
COMPILED = """
    import torch

    import work

    torch.manual_seed(0)
    net = torch.nn.Linear(4, 1)
    model = torch.compile(net)
    x = torch.randn(16, 4)
    y = torch.randn(16, 1)
    print(work.train_steps(model, x, y, 3))
    print(work.train_steps(model, x, y, 2))
    print([round(v, 4) for v in net.weight.detach().flatten().tolist()])
"""

TRAINER = """
    import os
    import sys

    import torch


    def train_steps(model, data, target, steps):
        sys.stderr.write("PID train_steps %d\\n" % os.getpid())
        opt = torch.optim.SGD(model.parameters(), lr=0.1)
        losses = []
        for _ in range(steps):
            opt.zero_grad()
            loss = ((model(data) - target) ** 2).mean()
            loss.backward()
            opt.step()
            losses.append(round(loss.item(), 4))
        return losses
"""

# A program calling a helper's predict, which reads a compiled model: a
# global of the helper's module (PREDICTOR) or a default of the function
# (DEFAULT_PREDICTOR).
COMPILED_GLOBAL = """
    import torch

    import work

    torch.manual_seed(1)
    x = torch.randn(3, 4)
    print(work.predict(x))
    print(work.predict(x * 2))
"""

PREDICTOR = """
    import os
    import sys

    import torch

    torch.manual_seed(0)
    NET = torch.nn.Linear(4, 1)
    MODEL = torch.compile(NET)


    def predict(x):
        sys.stderr.write("PID predict %d\\n" % os.getpid())
        with torch.no_grad():
            return [round(v, 4) for v in MODEL(x).flatten().tolist()]
"""

# A compiled plain function of the helper's module, used by the call.
COMPILED_FUNCTION = """
    import torch

    import work

    torch.manual_seed(0)
    net = torch.nn.Linear(4, 1)
    x = torch.randn(16, 4)
    y = torch.randn(16, 1)
    print(work.train_steps(net, x, y, 3))
    print([round(v, 4) for v in net.weight.detach().flatten().tolist()])
"""

LOSS_TRAINER = """
    import os
    import sys

    import torch


    def _mse(out, target):
        return ((out - target) ** 2).mean()


    MSE = torch.compile(_mse)


    def train_steps(model, data, target, steps):
        sys.stderr.write("PID train_steps %d\\n" % os.getpid())
        opt = torch.optim.SGD(model.parameters(), lr=0.1)
        losses = []
        for _ in range(steps):
            opt.zero_grad()
            loss = MSE(model(data), target)
            loss.backward()
            opt.step()
            losses.append(round(loss.item(), 4))
        return losses
"""

# Where the program's code starts is watched through the interpreter's frame
# evaluator on 3.11. A compiled function puts the compiler's own evaluator in
# front of it while it runs, which hands its frames on to the one it found
# there: the program's code it runs (its own rewrite of the function, the
# rest of the function after a break) is still seen, and the watch says so.
WATCHED_UNDER_COMPILER = """
    import sys

    import torch

    import kestrin.overflow as ko

    seen = set()


    def judge(code, g, *first):
        if g.get("__name__") == "__main__":
            seen.add(code.co_name)
        return 0


    def helper(t):
        return t * 2


    def scaled(t):
        t = t + 1
        print("break", file=sys.stderr)
        return helper(t).sum()


    compiled = torch.compile(scaled, backend="eager")
    if not ko._watch_code_starts(judge):
        print("no watch")
        raise SystemExit
    totals = [float(compiled(torch.ones(3) * i)) for i in range(3)]
    whole = ko._code_starts_whole()
    print(totals, ko._unwatch_code_starts() and whole)
    print("scaled" in seen, any("resume" in name for name in seen))
    print(float(compiled(torch.ones(4))))
"""


def test_the_program_code_a_compiled_function_runs_is_watched(tmp_path):
    pytest.importorskip("torch")
    (tmp_path / "main.py").write_text(textwrap.dedent(WATCHED_UNDER_COMPILER).lstrip("\n"))
    proc = subprocess.run([sys.executable, "main.py"], cwd=tmp_path, capture_output=True, text=True, timeout=240,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-3000:]
    if proc.stdout.strip() == "no watch":
        pytest.skip("this interpreter offers no frame evaluator to watch with")
    assert proc.stdout.splitlines() == ["[6.0, 12.0, 18.0] True", "True True", "16.0"], proc.stdout


# A compiled model handed to a helper that only predicts with it.
COMPILED_PASSED = """
    import torch

    import work

    torch.manual_seed(1)
    model = torch.compile(torch.nn.Linear(4, 1))
    x = torch.randn(3, 4)
    print(work.predict(model, x))
    print(work.predict(model, x * 2))
"""

PREDICTOR_OF = """
    import os
    import sys

    import torch


    def predict(model, x):
        sys.stderr.write("PID predict %d\\n" % os.getpid())
        with torch.no_grad():
            return [round(v, 4) for v in model(x).flatten().tolist()]
"""

# A compiled model the helper's function holds as a default.
DEFAULT_PREDICTOR = """
    import os
    import sys

    import torch

    torch.manual_seed(0)


    def predict(x, model=torch.compile(torch.nn.Linear(4, 1))):
        sys.stderr.write("PID predict %d\\n" % os.getpid())
        with torch.no_grad():
            return [round(v, 4) for v in model(x).flatten().tolist()]
"""

# A compiled model held by an object of the helper's, whose method trains
# it: what the call carries holds it one step down, through the receiver.
COMPILED_HELD = """
    import torch

    import work

    torch.manual_seed(0)
    net = torch.nn.Linear(4, 1)
    trainer = work.Trainer(torch.compile(net), 0.1)
    x = torch.randn(16, 4)
    y = torch.randn(16, 1)
    print(trainer.fit(x, y, 3))
    print(trainer.fit(x, y, 2))
    print([round(v, 4) for v in net.weight.detach().flatten().tolist()])
"""

HOLDING_TRAINER = """
    import os
    import sys

    import torch


    class Trainer:
        def __init__(self, model, lr):
            self.model = model
            self.lr = lr

        def fit(self, data, target, steps):
            sys.stderr.write("PID fit %d\\n" % os.getpid())
            opt = torch.optim.SGD(self.model.parameters(), lr=self.lr)
            losses = []
            for _ in range(steps):
                opt.zero_grad()
                loss = ((self.model(data) - target) ** 2).mean()
                loss.backward()
                opt.step()
                losses.append(round(loss.item(), 4))
            return losses
"""

# A module compiled in place (its own compile()), then trained by a helper.
COMPILED_IN_PLACE = """
    import torch

    import work

    torch.manual_seed(0)
    net = torch.nn.Linear(4, 1)
    net.compile()
    x = torch.randn(16, 4)
    y = torch.randn(16, 1)
    print(work.train_steps(net, x, y, 3))
    print(work.train_steps(net, x, y, 2))
    print([round(v, 4) for v in net.weight.detach().flatten().tolist()])
"""

# A model whose class (the helper's) compiles its forward where it is
# defined: the class binds the compiled function.
COMPILED_METHOD = """
    import torch

    import work

    torch.manual_seed(0)
    net = work.Net()
    x = torch.randn(16, 4)
    y = torch.randn(16, 1)
    print(work.train_steps(net, x, y, 3))
    print(work.train_steps(net, x, y, 2))
    print([round(v, 4) for v in net.lin.weight.detach().flatten().tolist()])
"""

COMPILED_FORWARD = """


    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = torch.nn.Linear(4, 1)

        @torch.compile
        def forward(self, x):
            return self.lin(x)
"""

# The program compiles a model and uses it here; a helper that carries
# nothing compiled still goes out.
COMPILED_ELSEWHERE = """
    import torch

    import work

    torch.manual_seed(1)
    model = torch.compile(torch.nn.Linear(4, 1))
    x = torch.randn(3, 4)
    with torch.no_grad():
        print([round(v, 4) for v in model(x).flatten().tolist()])
    print(work.scale(x))
"""

SCALER = """
    import os
    import sys

    import torch


    def scale(x):
        sys.stderr.write("PID scale %d\\n" % os.getpid())
        with torch.no_grad():
            return [round(v, 4) for v in (x * 2).sum(dim=1).tolist()]
"""

# What torch's compiler makes of code it compiles (its guards, its kernels,
# the operators whose dispatch it cached, its context) stays in the process
# that ran it and cannot come back: a call that carries compiled code runs
# here, decided before it goes, each call once and without a warning.
# name: (program, helper module, where its calls are to run)
COMPILED_PROGRAMS = {
    "model-trained-in-a-helper": (COMPILED, TRAINER, ["local", "local"]),
    "global-model-read-by-the-call": (COMPILED_GLOBAL, PREDICTOR, ["local", "local"]),
    "compiled-function-of-the-helper": (COMPILED_FUNCTION, LOSS_TRAINER, ["local"]),
    "model-passed-to-a-predictor": (COMPILED_PASSED, PREDICTOR_OF, ["local", "local"]),
    "model-as-a-default-of-the-call": (COMPILED_GLOBAL, DEFAULT_PREDICTOR, ["local", "local"]),
    "model-held-by-the-receiver": (COMPILED_HELD, HOLDING_TRAINER, ["local", "local"]),
    "module-compiled-in-place": (COMPILED_IN_PLACE, TRAINER, ["local", "local"]),
    "method-compiled-in-its-class": (COMPILED_METHOD, TRAINER + COMPILED_FORWARD, ["local", "local"]),
    "call-carrying-nothing-compiled": (COMPILED_ELSEWHERE, SCALER, ["remote"]),
}


@pytest.mark.parametrize("name", list(COMPILED_PROGRAMS))
def test_compiled_torch_code_in_a_helper(tmp_path, name):
    pytest.importorskip("torch")
    program, helper, places = COMPILED_PROGRAMS[name]
    results = {}
    for policy in (None, "always"):
        folder = tmp_path / (policy or "plain")
        folder.mkdir()
        (folder / "work.py").write_text(textwrap.dedent(helper).lstrip("\n"))
        (folder / "main.py").write_text(with_header(textwrap.dedent(program)))
        results[policy] = run_script(folder, policy)
    out, where, other, _ = results["always"]
    assert out == results[None][0]
    assert other == results[None][2]
    assert [place for _, place in where] == places, where
