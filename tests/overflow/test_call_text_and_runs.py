"""A call shows its own text once and is not run more often than it must be.

- The program's modules are imported again where the call runs: what their
  top-level code prints is not the call's, and they see the caller's
  command line there (a config module that parses it at import).
- A call whose offload failed runs here once, as the failure asks; the
  wrapped calls that local run makes run here too, instead of going out
  again from inside it.

Each program runs without `overflow()` and under "always" and "auto" with the
stand-in client and must print the same; it reports on stderr which process
ran each call ("PID <name> <pid>") and, at its end, how many runs the
stand-in client made ("RUNS <n>").
"""


import pytest

from .test_writeback_reach import program_folders, run_script, with_header

MODULES = {
    "ids.py": """
        import itertools

        _ids = itertools.count()


        def next_id():
            return next(_ids)
    """,
    "devconf.py": """
        import argparse

        DEVICE = "cpu"
        print(f"Using device {DEVICE}")
        parser = argparse.ArgumentParser()
        parser.add_argument("--epochs", type=int, default=2)
        ARGS = parser.parse_args()
    """,
}

RUNS = """
        import kestrin.overflow as _ov
        _client = getattr(_ov._active_monitor, "_orrisk", None)
        print("RUNS", len(_client.runs) if _client is not None else 0, file=sys.stderr)
"""

DATA = """
        x = np.arange(12.0).reshape(6, 2) / 10
"""

# name: (main script, its arguments)
PROGRAMS = {
    # A config module prints and parses the command line when imported.
    "config-at-import": ("""
        import sys

        import numpy as np
        import devconf


        def compute_epochs(x):
            tag("compute_epochs")
            print("epochs", devconf.ARGS.epochs, "on", devconf.DEVICE)
            return float(np.sum(x @ x.T)) * devconf.ARGS.epochs

        """ + DATA + """
        print(compute_epochs(x))
        print(compute_epochs(x))
    """ + RUNS, ["--epochs", "3"]),
    # A function whose offload fails calls a wrapped helper first: the
    # local run that replaces the failed one runs the helper here.
    "helper-in-a-rerun": ("""
        import sys

        import numpy as np


        def compute_inner(x):
            tag("compute_inner")
            return float(np.sum(x @ x.T))


        def compute_outer(x):
            tag("compute_outer")
            v = compute_inner(x) + float(np.sum(x))
            if v > 0:
                raise ValueError("no positive totals")
            return v

        """ + DATA + """
        for _ in range(2):
            try:
                compute_outer(x)
            except ValueError as e:
                print("caught", e)
    """ + RUNS, []),
    # A helper draws from an iterator of its module: where the call runs it
    # would move a copy that cannot be put back here, so the call is known
    # to be refused before it goes, and runs here without going out.
    "iterator-in-a-helper": ("""
        import sys

        import numpy as np
        import ids


        def compute_numbered(x):
            tag("compute_numbered")
            return float(np.sum(x @ x.T)) + ids.next_id()

        """ + DATA + """
        print([compute_numbered(x) for _ in range(3)], ids.next_id())
    """ + RUNS, []),
}


# A library's object whose private cache fills as it is used: loguru's
# default logger remembers which modules may log at their first record. The
# call goes out, its records are shown once, and nothing is refused.
LIBRARY_CACHE = """
        import sys

        import numpy as np
        from loguru import logger

        logger.remove()
        logger.add(sys.stdout, format="{level} {message}")


        def compute_logged(x):
            tag("compute_logged")
            logger.info("start compute")
            v = float(np.sum(x @ x.T))
            logger.info("done compute")
            return v

        """ + DATA + """
        print(compute_logged(x))
        print(compute_logged(x))
""" + RUNS


def run(folder, policy, args):
    return run_script(folder, policy, args)


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return program_folders(tmp_path_factory.mktemp("text_and_runs"), MODULES, PROGRAMS, lambda folder, name: run(folder, None, PROGRAMS[name][1]))


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_import_time_text_of_the_program_is_not_the_calls(programs, policy):
    folder, (expected, _, expected_other, _) = programs("config-at-import")
    out, where, other, runs = run(folder, policy, PROGRAMS["config-at-import"][1])
    assert out == expected
    assert other == expected_other
    # The calls went out, and ran there once each.
    assert [w for _, w in where] == ["remote", "remote"]
    assert runs == 2


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_the_rerun_of_a_failed_offload_runs_its_helpers_here(programs, policy):
    folder, (expected, _, _, _) = programs("helper-in-a-rerun")
    out, where, _, runs = run(folder, policy, [])
    assert out == expected
    # One run per call of the failing function that went out, none for the
    # helper it calls, which runs here in each local rerun.
    went_out = [w for name, w in where if name == "compute_outer"].count("remote")
    assert went_out >= 1
    assert runs == went_out
    reruns = [w for name, w in where if name == "compute_inner"]
    assert reruns.count("local") == 2


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_a_library_cache_filled_by_the_call_is_no_change(tmp_path, policy):
    pytest.importorskip("loguru")
    (tmp_path / "main.py").write_text(with_header(LIBRARY_CACHE))
    expected, _, expected_other, _ = run(tmp_path, None, [])
    out, where, other, runs = run(tmp_path, policy, [])
    assert out == expected
    assert other == expected_other
    assert [w for _, w in where] == ["remote", "remote"]
    assert runs == 2


@pytest.mark.parametrize("policy", ["always", "auto"])
def test_a_call_bound_to_be_refused_does_not_go_out(programs, policy):
    folder, (expected, _, expected_other, _) = programs("iterator-in-a-helper")
    out, where, other, runs = run(folder, policy, [])
    assert out == expected
    assert other == expected_other
    assert runs == 0
    assert [w for _, w in where] == ["local"] * 3
