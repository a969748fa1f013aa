"""The values an offloaded call reads are the caller's, whatever kind of module
holds them, and what concurrent calls change in one shared object all lands.

Each case is a small program of several files run without `overflow()` and
under "always" and "auto" with the stand-in client; it must print the same.
The modules that hold the values are of the kinds the user-code test does not
take for the program's: a folder without `__init__.py`, the program's own
package installed as a distribution (into a directory of the test's own on
the program's path), a package whose `__getattr__` serves overrides, and a
library function the program replaced with its own. The main script reports
on stderr where each call ran ("PID <name> <pid>"), so the calls that must go
out are seen going out.
"""

import base64
import hashlib
import os
import subprocess
import sys
import textwrap
import zipfile

import pytest

from tests.overflow.test_writeback_reach import by_name, run_script, with_header

DATA = """
        x = np.arange(12.0).reshape(6, 2) / 10
        y = x @ np.array([1.0, -2.0])
"""

TRAIN = """
        def train_model(x, y):
            tag("train_model")
            w = np.zeros(x.shape[1])
            for _ in range(%s):
                w -= %s * x.T @ (x @ w - y) / len(y)
            return w.round(4).tolist()

"""

# The files of the program beside its main script, for every program.
MODULES = {
    # A namespace package: no __init__.py anywhere on the way.
    "nsp/sub/cfg.py": """
        LR = 0.01
    """,
    # A package answering the names it lacks from overrides the program sets.
    "conf/__init__.py": """
        _DEFAULTS = {"LR": 0.01, "EPOCHS": 50}
        _OVERRIDES = {}


        def override(**values):
            _OVERRIDES.update(values)


        def __getattr__(name):
            if name in _OVERRIDES:
                return _OVERRIDES[name]
            if name in _DEFAULTS:
                return _DEFAULTS[name]
            raise AttributeError(name)
    """,
    # A helper that replaces a library's function with its own.
    "safety.py": """
        import numpy as np

        _norm = np.linalg.norm


        def safe_norm(x, *args, **kwargs):
            return min(float(_norm(x, *args, **kwargs)), 1.0)


        def install():
            np.linalg.norm = safe_norm


        def uninstall():
            np.linalg.norm = _norm
    """,
    "results.py": """
        import numpy as np

        SCORES = np.zeros(8)
        BIG = np.zeros(3 * 1024 * 1024)
        X = np.arange(12.0).reshape(6, 2) / 10
        Y = X @ np.array([1.0, -2.0])
    """,
}

# The program's own package, installed as a distribution into `site/`.
INSTALLED = {
    "instpkg/__init__.py": "",
    "instpkg/config.py": """
        LR = 0.01


        class Settings:
            EPOCHS = 50
    """,
}

# name: (main script, functions whose every call goes out)
PROGRAMS = {
    "namespace-package": ("""
        import numpy as np
        import nsp.sub.cfg

        """ + TRAIN % ("50", "nsp.sub.cfg.LR") + DATA + """
        nsp.sub.cfg.LR = 0.5
        print(train_model(x, y))
        nsp.sub.cfg.LR = 0.1
        print(train_model(x, y))
    """, {"train_model"}),
    "from-namespace-package": ("""
        import numpy as np
        from nsp.sub import cfg

        """ + TRAIN % ("50", "cfg.LR") + DATA + """
        cfg.LR = 0.5
        print(train_model(x, y))
    """, {"train_model"}),
    "installed-package": ("""
        import numpy as np
        from instpkg import config

        """ + TRAIN % ("config.Settings.EPOCHS", "config.LR") + DATA + """
        config.LR = 0.5
        print(train_model(x, y))
        config.LR, config.Settings.EPOCHS = 0.2, 10
        print(train_model(x, y))
    """, {"train_model"}),
    "installed-package-dotted": ("""
        import numpy as np
        import instpkg.config

        """ + TRAIN % ("50", "instpkg.config.LR") + DATA + """
        instpkg.config.LR = 0.5
        print(train_model(x, y))
    """, {"train_model"}),
    "package-getattr": ("""
        import numpy as np
        import conf

        """ + TRAIN % ("conf.EPOCHS", "conf.LR") + DATA + """
        conf.override(LR=0.5)
        print(train_model(x, y))
        conf.override(LR=0.1, EPOCHS=10)
        print(train_model(x, y))
    """, {"train_model"}),
    # The replacement holds for the calls made while it is in place, and
    # numpy's own function for those made after it was taken back.
    "library-function-replaced": ("""
        import numpy as np
        import safety


        def compute_norm(x):
            tag("compute_norm")
            return round(float(np.linalg.norm(x @ x.T)), 6)

        """ + DATA + """
        print(compute_norm(x))
        safety.install()
        print(compute_norm(x), compute_norm(x * 2))
        safety.uninstall()
        print(compute_norm(x))
    """, {"compute_norm"}),
    # Guards: a library's own values and functions read by the call stay
    # the library's, and a config of the program's module goes as before.
    "library-constants": ("""
        import math

        import numpy as np


        def compute_scaled(x):
            tag("compute_scaled")
            return round(float(np.sum(x) * np.pi + math.pi + np.linalg.norm(x)), 6)

        """ + DATA + """
        print(compute_scaled(x), compute_scaled(x * 2))
    """, {"compute_scaled"}),
}


def run(folder, policy):
    env = {"PYTHONPATH": os.pathsep.join([str(folder / "site")] + [p for p in [os.environ.get("PYTHONPATH")] if p]),
           # Calls in quick succession (a sweep) go out as single ones do.
           "KESTRIN_OVERFLOW_LOOP_MAX": "100"}
    stdout, where, other, _ = run_script(folder, policy, env=env)
    return stdout, by_name(where), other


def write_files(folder, files):
    for name, text in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text).lstrip("\n"))


def install_package(folder):
    """The program's package installed by pip, from a wheel made here, into
    `folder/site`: a directory of distributions on the program's path."""
    wheel = folder / "instpkg-1.0-py3-none-any.whl"
    files = {name: textwrap.dedent(text).lstrip("\n").encode() for name, text in INSTALLED.items()}
    files["instpkg-1.0.dist-info/METADATA"] = b"Metadata-Version: 2.1\nName: instpkg\nVersion: 1.0\n"
    files["instpkg-1.0.dist-info/WHEEL"] = (b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\n"
                                            b"Tag: py3-none-any\n")
    record = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(data)))
    record.append("instpkg-1.0.dist-info/RECORD,,")
    files["instpkg-1.0.dist-info/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(wheel, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
    proc = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet",
                           "--disable-pip-version-check", "--target", str(folder / "site"), str(wheel)],
                          capture_output=True, text=True, timeout=240, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-3000:]


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    root = tmp_path_factory.mktemp("module_kinds")
    baselines = {}

    def get(name, table):
        folder = root / name
        if name not in baselines:
            folder.mkdir()
            write_files(folder, MODULES)
            install_package(folder)
            (folder / "main.py").write_text(with_header(table[name][0]))
            baselines[name] = run(folder, None)
        return folder, baselines[name]

    return get


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_call_reads_the_callers_values_in_every_kind_of_module(programs, name, policy):
    folder, (expected, _, expected_other) = programs(name, PROGRAMS)
    out, where, other = run(folder, policy)
    assert out == expected
    assert other == expected_other
    for fn in PROGRAMS[name][1]:
        assert set(where.get(fn, ())) == {"remote"}, (fn, where)


# Calls that overlap, each changing its own slots of one module-level array:
# every call's change lands, as the same calls run here would leave it.
# name: (main script, function whose calls go out, whether every call must)
SHARED = {
    # Two calls at once, each putting its score in its own slot of an array
    # of the main script.
    "two-calls": ("""
        import threading
        import time

        import numpy as np

        SCORES = np.zeros(2)


        def evaluate_config(i, x):
            tag("evaluate_config")
            time.sleep(0.5)
            np.put(SCORES, i, float(np.sum(x)) + i + 2)
            return i

        """ + DATA + """
        threads = [threading.Thread(target=evaluate_config, args=(i, x[:2] * 0)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(SCORES.tolist())
    """, "evaluate_config", True),
    # A sweep of eight configurations over four threads into another
    # module's array.
    "sweep": ("""
        import time
        from concurrent.futures import ThreadPoolExecutor

        import numpy as np
        import results


        def evaluate_config(i, lr):
            tag("evaluate_config")
            time.sleep(0.3)
            x, y = results.X, results.Y
            w = np.zeros(x.shape[1])
            for _ in range(20):
                w -= lr * x.T @ (x @ w - y) / len(y)
            np.put(results.SCORES, i, round(float(np.sum((x @ w - y) ** 2)), 6))
            return i

        with ThreadPoolExecutor(4) as pool:
            done = sorted(pool.map(lambda i: evaluate_config(i, 0.05 * (i + 1)), range(8)))
        print(done, results.SCORES.tolist())
    """, "evaluate_config", True),
    # The program changes the array while a call that changes it too is
    # out: the same element can hold only one of the two changes, so the
    # call's result is refused and the call runs here, after the program's
    # change, as it would have without overflow(); the program's other
    # change stays.
    "changed-here-meanwhile": ("""
        import threading
        import time

        import numpy as np

        SCORES = np.zeros(2)


        def evaluate_config(x, pause):
            tag("evaluate_config")
            time.sleep(pause)
            np.put(SCORES, 0, float(np.sum(x)) + 2)
            return 0

        """ + DATA + """
        evaluate_config(x[:2] * 0, 0.0)
        SCORES[:] = 0.0
        t = threading.Thread(target=evaluate_config, args=(x[:2] * 0, 2.0))
        t.start()
        time.sleep(0.5)
        SCORES[:] = [7.0, 5.0]
        t.join()
        print(SCORES.tolist())
    """, "evaluate_config", False),
    # The same into an array too large to keep a copy of as sent: a call
    # that finds it changed here since it went out runs here, and every
    # slot still holds its call's value.
    "large-array": ("""
        import time
        from concurrent.futures import ThreadPoolExecutor

        import numpy as np
        import results


        def evaluate_config(i):
            tag("evaluate_config")
            time.sleep(0.3)
            np.put(results.BIG, i * 1000, float(np.sum(results.X)) + i)
            return i


        with ThreadPoolExecutor(4) as pool:
            done = sorted(pool.map(evaluate_config, range(4)))
        print(done, [float(results.BIG[i * 1000]) for i in range(4)], float(results.BIG.sum()))
    """, "evaluate_config", False),
}


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(SHARED))
def test_overlapping_calls_changing_one_array_all_land(programs, name, policy):
    folder, (expected, _, _) = programs("shared-" + name, {"shared-" + name: SHARED[name]})
    out, where, _ = run(folder, policy)
    assert out == expected
    _, fn, every = SHARED[name]
    if every:
        assert set(where.get(fn, ())) == {"remote"}, where
    else:
        assert "remote" in where.get(fn, ()), where
