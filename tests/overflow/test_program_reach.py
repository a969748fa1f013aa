"""What an offloaded call reaches in the whole program, not only in its module.

Each case is a small program of several files: the main script, whose heavy
functions are wrapped, and the program's other modules (a config module, a
config class, a tracking module, a sampler, a class with shared state, a
registry holding an array, helpers with effects). Run without `overflow()`
and under "always" and "auto" with the stand-in client, it must print the
same; the main script reports on stderr which process ran each call
("PID <name> <pid>"), so a call that must go out is seen going out and one
that must stay is seen staying.
"""


import pytest

from tests.overflow.test_writeback_reach import by_name, program_folders, run_script

# The program's modules beside the main script, one set for every program.
MODULES = {
    "settings.py": """
        LR = 0.01
        STEP = 0
    """,
    "confmod.py": """
        class Config:
            LR = 0.01
            EPOCHS = 50
    """,
    "tracking.py": """
        RECORDS = []


        def log_result(name, value):
            RECORDS.append((name, round(float(value), 6)))
    """,
    "sampler.py": """
        import numpy as np

        rng = np.random.default_rng(5)


        def draw(n):
            return rng.normal(size=n)
    """,
    "stats.py": """
        import heapq


        class Stats:
            best = []
            calls = 0


        def keep(score):
            heapq.heappush(Stats.best, score)
    """,
    "registry.py": """
        import numpy as np

        BUF = np.zeros(3)


        class Reg:
            totals = np.zeros(2)


        def store(values):
            np.copyto(BUF, values)
            np.copyto(Reg.totals, values[:2] + Reg.totals)
    """,
    "counters.py": """
        def bump(holder, name):
            setattr(holder, name, getattr(holder, name) + 1)
    """,
    "ops.py": """
        import heapq

        LOGGED = []


        def scale(v):
            return v * 2


        def scale_logged(v):
            heapq.heappush(LOGGED, float(v.sum()))
            return v * 2


        apply = scale


        def scale_saved(v):
            with open("saved.txt", "a") as fh:
                fh.write("%s\\n" % float(v.sum()))
            return v * 2
    """,
    "effects.py": """
        def write_report(path, text):
            with open(path, "w") as fh:
                fh.write(text)


        def stop_here():
            breakpoint()
    """,
    "noting.py": """
        NOTED = []


        def note(v, keep):
            if keep:
                NOTED.append(round(float(v.sum()), 6))
            return v * 2
    """,
    "hooks.py": """
        import sys


        def stop():
            sys.stdout.write("STOPPED\\n")
    """,
}

# The data every main script works on (indented as the scripts below are).
DATA = """
        x = np.arange(12.0).reshape(6, 2) / 10
        y = x @ np.array([1.0, -2.0])
"""

# name: (main script, functions whose every call goes out, functions whose
# every call stays here[, where each call of its one function runs])
PROGRAMS = {
    # A value the program sets in its config module, changed between calls.
    "config-module": ("""
        import numpy as np
        import settings


        def train_model(x, y):
            tag("train_model")
            w = np.zeros(x.shape[1])
            for _ in range(50):
                w -= settings.LR * x.T @ (x @ w - y) / len(y)
            return w.round(4).tolist()

        """ + DATA + """        settings.LR = 0.5
        print(train_model(x, y))
        settings.LR = 0.1
        print(train_model(x, y))
    """, {"train_model"}, set()),
    # The same when the function imports the config module itself.
    "config-imported-inside": ("""
        import numpy as np


        def train_model(x, y):
            tag("train_model")
            import settings

            w = np.zeros(x.shape[1])
            for _ in range(50):
                w -= settings.LR * x.T @ (x @ w - y) / len(y)
            return w.round(4).tolist()

        """ + DATA + """        import settings

        settings.LR = 0.5
        print(train_model(x, y))
    """, {"train_model"}, set()),
    # The same through a class imported from another module.
    "config-class": ("""
        import numpy as np
        from confmod import Config


        def train_model(x, y):
            tag("train_model")
            w = np.zeros(x.shape[1])
            for _ in range(Config.EPOCHS):
                w -= Config.LR * x.T @ (x @ w - y) / len(y)
            return w.round(4).tolist()

        """ + DATA + """        Config.LR = 0.5
        print(train_model(x, y))
        Config.LR, Config.EPOCHS = 0.2, 10
        print(train_model(x, y))
    """, {"train_model"}, set()),
    # A helper appending to its own module's list.
    "helper-records": ("""
        import numpy as np
        import tracking


        def evaluate_logged(name, x):
            tag("evaluate_logged")
            v = float(np.sum(x @ x.T))
            tracking.log_result(name, v)
            return v

        """ + DATA + """        print([evaluate_logged(n, x[:2] * i) for i, n in enumerate("abc")], tracking.RECORDS)
    """, set(), set()),
    # A module of the program that the caller imports only after its code
    # ran where the calls run, reached by a computed name: the second call's
    # change to it comes back all the same.
    "imported-later": ("""
        import numpy as np


        def compute_noted(x, name, keep):
            tag("compute_noted")
            import noting

            return float(np.sum(getattr(noting, name)(x, keep)))

        """ + DATA + """        print(compute_noted(x, "note", False))
        import noting

        print(noting.NOTED)
        print(compute_noted(x, "note", True), noting.NOTED)
    """, {"compute_noted"}, set()),
    # A generator held in a helper module: later calls must not repeat
    # numbers, and the caller's generator moves.
    "helper-generator": ("""
        import numpy as np
        import sampler


        def simulate_noise(n):
            tag("simulate_noise")
            return round(float(np.sum(sampler.draw(n))), 6)

        """ + DATA + """        print([simulate_noise(3) for _ in range(3)], round(float(sampler.rng.random()), 6))
    """, {"simulate_noise"}, set()),
    # A class attribute of another module changed by a library function.
    "class-by-library": ("""
        import numpy as np
        from stats import Stats, keep


        def compute_best(x):
            tag("compute_best")
            keep(float(np.sum(x)))
            return len(Stats.best)

        """ + DATA + """        print([compute_best(x * i) for i in (3, 1, 2)], Stats.best)
    """, {"compute_best"}, set()),
    # Another module's array and class attribute changed by its helper.
    "registry-array": ("""
        import numpy as np
        import registry


        def compute_store(x):
            tag("compute_store")
            registry.store(np.asarray(x) * 2.0)
            return float(registry.BUF.sum())

        """ + DATA + """        print([compute_store([1.0, 2.0, i]) for i in range(2)], registry.BUF.tolist(), registry.Reg.totals.tolist())
    """, {"compute_store"}, set()),
    # A module attribute and a class attribute rebound by a helper that is
    # handed the holder.
    "rebound": ("""
        import numpy as np
        import counters
        import settings
        from stats import Stats


        def compute_step(x):
            tag("compute_step")
            counters.bump(settings, "STEP")
            counters.bump(Stats, "calls")
            return float(np.sum(x)) + settings.STEP

        """ + DATA + """        print([compute_step(x) for _ in range(3)], settings.STEP, Stats.calls)
    """, {"compute_step"}, set()),
    # A class attribute changed by a library function through the
    # instance a method is called on.
    "method-class-attribute": ("""
        import heapq

        import numpy as np


        class Trainer:
            best = []

            def train_step(self, x):
                tag("train_step")
                heapq.heappush(self.best, float(np.sum(x)))
                return len(self.best)

        def compute_mean(values):
            return float(np.mean(values))


        def _main():
            t = Trainer()
            x = np.arange(3.0)
            print([t.train_step(x * i) for i in (3, 1, 2)], Trainer.best, compute_mean(Trainer.best))


        _main()
    """, {"train_step"}, set()),
    # The program rebinds a helper of another module between calls: the
    # second call runs the new helper, whose change comes back.
    "swapped-helper": ("""
        import numpy as np
        import ops


        def compute_apply(x):
            tag("compute_apply")
            return float(np.sum(ops.apply(x)))

        """ + DATA + """        print(compute_apply(x))
        ops.apply = ops.scale_logged
        print(compute_apply(x), compute_apply(x[:2]), ops.LOGGED)
    """, {"compute_apply"}, set()),
    # The program binds a helper that writes a file after a first call went
    # out: later calls stay here.
    "swapped-to-writer": ("""
        import numpy as np
        import ops


        def compute_apply(x):
            tag("compute_apply")
            return float(np.sum(ops.apply(x)))

        """ + DATA + """        open("saved.txt", "w").close()
        print(compute_apply(x))
        ops.apply = ops.scale_saved
        print(compute_apply(x), compute_apply(x[:2]), open("saved.txt").read())
    """, set(), set(), ["remote", "local", "local"]),
    # A helper of another module that writes a file: the file is the
    # caller's, so the call stays here.
    "helper-writes-file": ("""
        import numpy as np
        import effects


        def compute_report(x):
            tag("compute_report")
            effects.write_report("report.txt", str(float(np.sum(x @ x.T))))
            return 1

        """ + DATA + """        print(compute_report(x))
        print(open("report.txt").read())
    """, set(), {"compute_report"}),
    # A helper of another module that starts the debugger.
    "helper-debugger": ("""
        import numpy as np
        import effects


        def compute_checked(x):
            tag("compute_checked")
            effects.stop_here()
            return float(np.sum(x @ x.T))

        """ + DATA + """        print(compute_checked(x))
    """, set(), {"compute_checked"}),
    # A module-level open file cannot travel: the call stays here, and
    # nothing is said about it.
    "open-file": ("""
        import numpy as np

        LOG = open("run.log", "w")


        def compute_logged(x):
            tag("compute_logged")
            v = float(np.sum(x @ x.T))
            LOG.write("%.6f\\n" % v)
            return v

        """ + DATA + """        print([compute_logged(x * i) for i in range(2)])
        LOG.close()
        print(open("run.log").read())
    """, set(), {"compute_logged"}),
}


def run(folder, policy):
    stdout, where, other, _ = run_script(folder, policy, env={"PYTHONBREAKPOINT": "hooks.stop"})
    return stdout, by_name(where), other


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return program_folders(tmp_path_factory.mktemp("program_reach"), MODULES, PROGRAMS, lambda folder, name: run(folder, None))


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_program_of_several_modules_prints_the_same(programs, name, policy):
    folder, (expected, _, expected_other) = programs(name)
    _, remote, local, *order = PROGRAMS[name]
    out, where, other = run(folder, policy)
    assert out == expected
    # Nothing on stderr the program did not print (no fallback warning).
    assert other == expected_other
    for fn in remote:
        assert set(where.get(fn, ())) == {"remote"}, (fn, where)
    for fn in local:
        assert set(where.get(fn, ())) == {"local"}, (fn, where)
    # Where each call of a program's one function ran, in order.
    if order:
        assert [w for calls in where.values() for w in calls] == order[0], where
