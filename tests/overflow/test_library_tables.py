"""State an installed library keeps for later in a table of its module (a
registry its constructor fills, a list of hooks, a set of kinds), filled
inside an offloaded call, is read by the program's later calls here: it comes
back as the local call would leave it, or the call runs here.

Each case is a small program with a library installed beside it (a folder on
sys.path holding the package and its dist-info), run without `overflow()` and
under "always" with the stand-in client; it must print the same, with nothing
else on stderr, and its tagged calls are seen going out ("PID <name> <pid>"
on stderr).
"""

import textwrap

import pytest

from tests.overflow.test_writeback_reach import TAGGING, run_by_name, with_header


def _library(name, files):
    """The files of an installed distribution `name` under libs/."""
    out = {f"libs/{name}/{rel}": text for rel, text in files.items()}
    record = "".join(f"{name}/{rel},,\n" for rel in files)
    out[f"libs/{name}-1.0.dist-info/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n"
    out[f"libs/{name}-1.0.dist-info/RECORD"] = (record + f"{name}-1.0.dist-info/METADATA,,\n"
                                                + f"{name}-1.0.dist-info/RECORD,,\n")
    return out


# A registry filled by a constructor (replaced by a later one), a list of
# hooks and a set of kinds, read by plain functions of the library.
REGLIB = _library("reglib", {
    "__init__.py": """
        import threading

        _REGISTRY = {}
        _HOOKS = []
        _KINDS = set()


        class Model:
            def __init__(self, width):
                self.width = width
                _REGISTRY[type(self).__name__] = {"width": width}
                _HOOKS.append(type(self).__name__)
                _KINDS.add("dense")


        class Locked:
            # Registers what cannot travel back.
            def __init__(self):
                _REGISTRY["Locked"] = threading.Lock()


        def registered(name):
            return _REGISTRY.get(name), list(_HOOKS), sorted(_KINDS)
    """,
    # Registers what cannot travel as it is imported: every process that
    # imports it does so.
    "plugins.py": """
        import threading

        from reglib import _REGISTRY, Model

        _REGISTRY["plugin-lock"] = threading.Lock()


        class Plugin(Model):
            pass
    """,
})

# The shape of a model library's output-capturing registry: the base
# class's constructor records its class in a table of another module of the
# package (imported by name into the package), and the wrapper of its
# forward reads it there by class at every later call.
OUTLIB = _library("outlib", {
    "__init__.py": """
        from outlib.generic import _CAN_RECORD, check_inputs


        class Base:
            _can_record = {"hidden": "Layer", "attentions": "Attn"}

            def __init__(self, scale):
                self.scale = scale
                _CAN_RECORD[str(self.__class__)] = self._can_record

            @check_inputs
            def forward(self, x, recorded=None):
                out = [v * self.scale for v in x]
                return out, (None if recorded is None else {k: [len(x), v] for k, v in recorded.items()})
    """,
    "generic.py": """
        import functools

        _CAN_RECORD = {}


        def check_inputs(fn):
            @functools.wraps(fn)
            def wrapper(self, x):
                return fn(self, x, recorded=_CAN_RECORD.get(str(self.__class__)))
            return wrapper
    """,
})

HEAD = """
    import os
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "libs"))
    import numpy as np
"""

# name: (library files, the program after HEAD, {function: where its calls ran})
PROGRAMS = {
    # Built twice where the call runs: the second entry replaces the first.
    "constructor-registry": (REGLIB, """
        import reglib
        from tagging import tag


        def build_model(width):
            tag("build_model")
            np.zeros(3).sum()
            return reglib.Model(width)


        first = build_model(4)
        print(first.width, reglib.registered("Model"))
        second = build_model(7)
        print(second.width, reglib.registered("Model"))
    """, {"build_model": ["remote", "remote"]}),
    # The model built where the call ran records its outputs here.
    "registry-read-by-forward": (OUTLIB, """
        import outlib
        from tagging import tag


        class TinyModel(outlib.Base):
            pass


        def build_model(scale):
            tag("build_model")
            np.zeros(3).sum()
            return TinyModel(scale)


        model = build_model(3)
        out, rec = model.forward([1, 2])
        print(out, rec["hidden"], rec["attentions"])
    """, {"build_model": ["remote"]}),
    # What a module imported inside the call registers as it is imported
    # is its import's, here as there: the call goes out, and the entries
    # its constructor made come back.
    "registered-as-imported": (REGLIB, """
        import reglib
        import reglib.plugins
        from tagging import tag


        def build_plugin(width):
            tag("build_plugin")
            np.zeros(3).sum()
            import reglib.plugins
            return reglib.plugins.Plugin(width)


        print(build_plugin(5).width, reglib.registered("Plugin"), type(reglib._REGISTRY["plugin-lock"]).__name__)
    """, {"build_plugin": ["remote"]}),
    # What the run left in the table cannot come back: the call runs here,
    # and so does every later call of the function.
    "registry-cannot-come-back": (REGLIB, """
        import reglib
        from tagging import tag


        def build_locked(n):
            tag("build_locked")
            np.zeros(n).sum()
            return reglib.Locked()


        build_locked(3)
        build_locked(4)
        print(type(reglib._REGISTRY.get("Locked")).__name__)
    """, {"build_locked": ["remote", "local", "local"]}),
}


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_a_library_table_filled_in_the_call_is_filled_here(tmp_path, name):
    files, program, expected_where = PROGRAMS[name]
    for rel, text in {**files, "tagging.py": TAGGING}.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(textwrap.dedent(text).lstrip("\n"))
    (tmp_path / "main.py").write_text(with_header(textwrap.dedent(HEAD) + textwrap.dedent(program)))
    expected, _, expected_other = run_by_name(tmp_path, None)
    out, where, other = run_by_name(tmp_path, "always")
    assert out == expected
    assert [line for line in other if "does not pickle" not in line] == expected_other
    assert where == expected_where
