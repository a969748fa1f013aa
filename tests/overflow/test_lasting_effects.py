"""What a call does that cannot come back is caught where it runs, before it
happens, whatever code does it.

Each program writes a file, starts a process, installs an exit or a signal
handler, or starts the debugger from code the call reaches only at run time
(a model's forward called by torch, a callback held in a list or a dict, a
handler a helper registers). Run without `overflow()` and under "always" and
"auto" with the stand-in client, it must print the same and leave the same
files; the call that was stopped where it ran runs here, and the function's
later calls run here without going out. Each program reports on stderr which
process ran each call ("PID <name> <pid>").
"""

import textwrap

import pytest

from .test_writeback_reach import run_script, with_header

HELPERS = {
    "tracking.py": """
        import atexit


        def _save(name):
            print("saved run %s at exit" % name)


        def start_run(name):
            atexit.register(_save, name)
    """,
    "hooks.py": """
        import sys


        def stop():
            sys.stdout.write("STOPPED\\n")
    """,
}

DATA = """
        x = np.arange(12.0).reshape(6, 2) / 10
        y = x @ np.array([1.0, -2.0])
"""

# name: main script. Every program calls its one heavy function three times.
PROGRAMS = {
    # A callback held in a list writes a CSV row per epoch.
    "callback-in-list": """
        import numpy as np


        class CSVLogger:
            def __init__(self, path):
                self.path = path

            def on_epoch_end(self, epoch, loss):
                with open(self.path, "a") as fh:
                    fh.write("%d,%.4f\\n" % (epoch, loss))


        CALLBACKS = [CSVLogger("log.csv")]


        def train_model(x, y):
            tag("train_model")
            w = np.zeros(2)
            for epoch in range(3):
                w -= 0.5 * x.T @ (x @ w - y) / len(y)
                for cb in CALLBACKS:
                    cb.on_epoch_end(epoch, float(((x @ w - y) ** 2).mean()))
            return w.round(4).tolist()

        """ + DATA + """        for _ in range(3):
            print(train_model(x, y))
        print(open("log.csv").read())
    """,
    # A callback held in a dict starts a process that writes a file.
    "callback-in-dict-process": """
        import subprocess
        import sys

        import numpy as np


        def _archive(step):
            subprocess.run([sys.executable, "-c", "open('archive.txt', 'a').write('%d\\\\n')" % step], check=True)


        HOOKS = {"end": _archive}


        def compute_scores(x, step):
            tag("compute_scores")
            v = float(np.sum(x @ x.T))
            HOOKS["end"](step)
            return v

        """ + DATA + """        print([compute_scores(x, i) for i in range(3)])
        print(open("archive.txt").read())
    """,
    # A torch model whose forward (called by torch, by value) writes a file.
    "forward-writes": """
        import numpy as np
        import torch


        class Net(torch.nn.Module):
            def __init__(self):
                super().__init__()
                torch.manual_seed(0)
                self.lin = torch.nn.Linear(2, 1)

            def forward(self, v):
                with open("forward.log", "a") as fh:
                    fh.write("rows %d\\n" % len(v))
                return self.lin(v)


        def compute_pred(net, x):
            tag("compute_pred")
            with torch.no_grad():
                return round(float(net(torch.as_tensor(x, dtype=torch.float32)).sum()), 4)

        """ + DATA + """        net = Net()
        print([compute_pred(net, x[: i + 2]) for i in range(3)])
        print(open("forward.log").read())
    """,
    # The debugger started in a torch model's forward.
    "forward-debugger": """
        import numpy as np
        import torch


        class Net(torch.nn.Module):
            def __init__(self):
                super().__init__()
                torch.manual_seed(0)
                self.lin = torch.nn.Linear(2, 1)

            def forward(self, v):
                breakpoint()
                return self.lin(v)


        def compute_pred(net, x):
            tag("compute_pred")
            with torch.no_grad():
                return round(float(net(torch.as_tensor(x, dtype=torch.float32)).sum()), 4)

        """ + DATA + """        net = Net()
        print([compute_pred(net, x) for _ in range(3)])
    """,
    # A helper of another module registers an exit handler that saves.
    "exit-handler": """
        import numpy as np
        import tracking


        def train_model(x, y, name):
            tag("train_model")
            tracking.start_run(name)
            return float(np.sum(x.T @ y))

        """ + DATA + """        print([train_model(x, y, n) for n in "abc"])
    """,
    # A helper installs a signal handler that the program's own signal
    # reaches later.
    "signal-handler": """
        import os
        import signal

        import numpy as np

        SEEN = []


        def _on_usr1(signum, frame):
            SEEN.append(signum)
            print("got SIGUSR1")


        def _listen():
            signal.signal(signal.SIGUSR1, _on_usr1)


        SETUP = [_listen]


        def compute_setup(x):
            tag("compute_setup")
            for fn in SETUP:
                fn()
            return float(np.sum(x @ x.T))

        """ + DATA + """        print([compute_setup(x) for _ in range(3)])
        os.kill(os.getpid(), signal.SIGUSR1)
        print(SEEN)
    """,
    # A callback sets a variable of the environment that the program reads
    # after the call.
    "sets-environment": """
        import os

        import numpy as np


        def _mark(i):
            os.environ["STAGE"] = "trained %d" % i


        HOOKS = {"end": _mark}


        def compute_staged(x, i):
            tag("compute_staged")
            HOOKS["end"](i)
            return float(np.sum(x @ x.T))

        """ + DATA + """        print([compute_staged(x, i) for i in range(3)], os.environ.get("STAGE"))
    """,
}

# Programs whose function only reads or makes nothing that lasts: they still
# go out.
STILL_OUT = {
    "reads-a-file": """
        import numpy as np


        class Source:
            def __init__(self, path):
                self.path = path

            def rows(self):
                with open(self.path) as fh:
                    return len(fh.read().splitlines())


        SOURCES = [Source("main.py")]


        def compute_rows(x):
            tag("compute_rows")
            return float(np.sum(x @ x.T)) + sum(s.rows() for s in SOURCES)

        """ + DATA + """        print([compute_rows(x) for _ in range(3)])
    """,
    # The standard library registers its own exit handler at the first
    # finalizer a process makes.
    "finalizer": """
        import weakref

        import numpy as np


        class Box:
            pass


        def compute_boxed(x):
            tag("compute_boxed")
            box = Box()
            weakref.finalize(box, print, "box gone")
            return float(np.sum(x @ x.T))

        """ + DATA + """
        print([compute_boxed(x) for _ in range(3)])
    """,
}


def write_program(folder, source):
    folder.mkdir()
    for name, text in HELPERS.items():
        (folder / name).write_text(textwrap.dedent(text).lstrip("\n"))
    (folder / "main.py").write_text(with_header(source))


def run(folder, policy):
    stdout, where, other, _ = run_script(folder, policy, env={"PYTHONBREAKPOINT": "hooks.stop"})
    files = {p.name: p.read_text() for p in sorted(folder.iterdir()) if p.suffix == ".txt"}
    return stdout, [place for _, place in where], other, files


@pytest.fixture(scope="module")
def baseline(tmp_path_factory):
    root = tmp_path_factory.mktemp("lasting")
    found = {}

    def get(name, source):
        if name not in found:
            folder = root / ("plain-" + name)
            write_program(folder, source)
            found[name] = run(folder, None)
        return found[name]

    get.root = root
    return get


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_effect_that_cannot_come_back_is_stopped_where_the_call_runs(baseline, name, policy):
    if name.startswith("forward-"):
        pytest.importorskip("torch")
    expected_out, _, expected_other, expected_files = baseline(name, PROGRAMS[name])
    folder = baseline.root / ("%s-%s" % (policy, name))
    write_program(folder, PROGRAMS[name])
    out, where, other, files = run(folder, policy)
    assert out == expected_out
    assert files == expected_files
    # The one call that went out was stopped there and ran here; the
    # function's later calls never go out.
    assert where[-3:] == ["local"] * 3, where
    assert where.count("remote") <= 1, where
    extra = [line for line in other if line not in expected_other]
    assert len(extra) == where.count("remote"), other
    assert all("cannot come back" in line for line in extra), extra


@pytest.mark.parametrize("name", list(STILL_OUT))
def test_a_call_that_leaves_nothing_behind_still_goes_out(baseline, name):
    expected_out, _, expected_other, _ = baseline(name, STILL_OUT[name])
    folder = baseline.root / ("always-" + name)
    write_program(folder, STILL_OUT[name])
    out, where, other, _ = run(folder, "always")
    assert out == expected_out
    assert other == expected_other
    assert where == ["remote"] * 3


# Where the call runs kestrin's audit hook stays for the process's life and
# id() answers without building the audit event nobody asks for: what any
# other hook sees, and what `id` is, must stay as without it.
ID_UNDER_THE_HOOK = textwrap.dedent(
    """
    import builtins, pickle, sys
    from kestrin import overflow as o
    seen = []
    hook = lambda event, args: seen.append(args) if event == "builtins.id" else None
    if sys.argv[1] == "before":
        sys.addaudithook(hook)
    before = (id, hash(id), repr(id), id.__self__, id.__text_signature__)
    got = []
    o._watch_effects(lambda event, args: got.append(args),
                     ["builtins.id"] if sys.argv[1] == "asked" else ["open"])
    o._watch_effects(None)
    if sys.argv[1] == "after":
        sys.addaudithook(hook)
    if sys.argv[1] == "asked":
        o._watch_effects(lambda event, args: got.append(args))
    x = object()
    assert id(x) == int(repr(x).rsplit(" ", 1)[1][:-1], 16)
    assert (builtins.id, hash(id), repr(id), id.__self__, id.__text_signature__) == before
    assert pickle.loads(pickle.dumps(id)) is id
    assert list(map(id, [x])) == [id(x)]
    for bad in [(), (1, 2)]:
        try:
            id(*bad)
        except TypeError as e:
            assert "id() takes exactly one argument" in str(e), e
        else:
            raise AssertionError(bad)
    print(len(seen), len(got))
    """
)


@pytest.mark.parametrize("when, events", [("never", "0 0"), ("before", "3 0"), ("after", "3 0"), ("asked", "0 3")])
def test_id_is_audited_for_whoever_asks(tmp_path, when, events):
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", ID_UNDER_THE_HOOK, when], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == events.split()
