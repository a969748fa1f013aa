"""A pandas DataFrame or Series changed in place by an offloaded call comes
back into the caller's own frame.

Feature-engineering helpers change the frame they are given: a column set
or inserted, rows set through `loc`, `fillna`, `sort_values`, `drop`,
`rename` with `inplace=True`, and their neighbours. Each program below runs
without `overflow()` and under "always": it must print the same, once, with
nothing more on standard error (a result refused after the run logs a
warning and runs the call again, printing its output twice), and the helper
is seen going out ("PID <name> <pid>" on standard error). The program prints
the frame's columns, index, dtypes, values, attrs and flags, and whether it
is still the caller's object.
"""

import copy

import pytest

pd = pytest.importorskip("pandas")

import numpy as np  # noqa: E402

import kestrin.overflow as ov  # noqa: E402

from tests.overflow.test_writeback_reach import TAGGING, program_folders, run_by_name  # noqa: E402

# One helper per in-place form: `change_<name>(df)` changes the frame it is
# given and prints a line where it runs.
FORMS = {
    "setitem-new-column": 'df["c"] = np.sqrt(df["b"]) + df["a"]',
    "setitem-existing-column": 'df["a"] = df["a"] * 10',
    "setitem-several-columns": 'df[["x", "y"]] = np.ones((len(df), 2))',
    "loc-rows": 'df.loc[df["a"] > 1, "b"] = -1.0',
    "loc-new-row": 'df.loc[9] = [7, 7.5, "z"]',
    "iloc-cell": "df.iloc[0, 1] = np.nan",
    "at-cell": 'df.at[1, "k"] = "q"',
    "insert": 'df.insert(0, "first", np.arange(len(df)) * 2)',
    "fillna-inplace": "df.fillna(0.5, inplace=True)",
    "sort-values-inplace": 'df.sort_values("b", ascending=False, inplace=True)',
    "drop-columns-inplace": 'df.drop(columns=["k"], inplace=True)',
    "drop-rows-inplace": "df.drop(index=[0], inplace=True)",
    "rename-inplace": 'df.rename(columns={"a": "alpha"}, inplace=True)',
    "dropna-inplace": "df.dropna(inplace=True)",
    "replace-inplace": 'df.replace({"k": {"p": "P"}}, inplace=True)',
    "set-index-inplace": 'df.set_index("k", inplace=True)',
    "reset-index-inplace": "df.reset_index(inplace=True)",
    "sort-index-inplace": "df.sort_index(ascending=False, inplace=True)",
    "del-column": 'del df["k"]',
    "pop-column": 'print("popped", df.pop("b").tolist())',
    "astype-column": 'df["a"] = df["a"].astype("float32")',
    "columns-assigned": 'df.columns = ["A", "B", "K"]',
    "index-assigned": 'df.index = ["r%d" % i for i in range(len(df))]',
    "index-name": 'df.index.name = "row"',
    "clip-inplace": 'df.drop(columns=["k"], inplace=True); df.clip(lower=1, upper=3, inplace=True)',
    "where-inplace": 'df.where(df.notna(), other=0, inplace=True)',
    "eval-inplace": 'df.eval("s = a + b", inplace=True)',
    "query-inplace": 'df.query("a >= 2", inplace=True)',
    "update": 'df.update(pd.DataFrame({"b": [100.0]}, index=[2]))',
    "attrs": 'df.attrs["source"] = "helper"',
    "flags": "df.flags.allows_duplicate_labels = False",
    "drop-duplicates-inplace": 'df.drop_duplicates(subset=["k"], inplace=True)',
    "interpolate-column": 'df["b"] = df["b"].interpolate()',
}

MODULES = {
    "tagging.py": TAGGING,
    "helpers.py": "\n".join(
        ["import numpy as np", "import pandas as pd", "from tagging import tag", ""]
        + [
            "\n\ndef change_%s(df):\n    tag(%r)\n    %s\n    print('in call', len(df), float(np.nansum(df.select_dtypes('number').to_numpy())))\n"
            % (name.replace("-", "_"), name, body)
            for name, body in FORMS.items()
        ]
    ),
}

MAIN = """
import numpy as np
import pandas as pd
import helpers

df = pd.DataFrame({"a": [1, 2, 3, 2], "b": [0.5, np.nan, 2.0, 4.0], "k": ["p", "q", "p", "r"]})
before = df
helpers.change_%s(df)
print(df is before)
print(df.to_string())
print(list(df.columns), list(df.index), df.index.name, [str(t) for t in df.dtypes])
print(df.attrs, df.flags.allows_duplicate_labels)
"""

PROGRAMS = {name: (MAIN % name.replace("-", "_"), {}) for name in FORMS}


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return program_folders(tmp_path_factory.mktemp("frames"), MODULES, PROGRAMS,
                           lambda folder, name: run_by_name(folder, None))


@pytest.mark.parametrize("name", list(FORMS))
def test_a_frame_changed_in_place_comes_back_into_the_callers(programs, name):
    folder, (expected, expected_where, expected_other) = programs(name)
    out, where, other = run_by_name(folder, "always")
    assert out == expected
    assert other == expected_other
    assert where == {name: ["remote"]}, where


# Around the frame: what the caller holds of it, how it is handed over. Each
# program prints the same with and without overflow(); the helper runs where
# the second item says.
GUARDS = {
    # A Series taken from the frame before the call keeps what it held
    # (copy-on-write): the call's change reaches the frame only.
    "series-taken-before": ("""
        import numpy as np
        import pandas as pd
        import helpers

        df = pd.DataFrame({"a": [1, 2, 3], "b": [0.5, 1.5, 2.5], "k": ["p", "q", "r"]})
        col, part = df["a"], df[["a", "b"]]
        helpers.change_loc_rows(df)
        helpers.change_setitem_existing_column(df)
        print(df.to_string(), col.tolist(), part.to_string())
    """, {"loc-rows": "remote", "setitem-existing-column": "remote"}),
    # A Series argument that is a column of the caller's frame: the Series
    # changes, the frame keeps its column.
    "series-argument-column-of-a-frame": ("""
        import numpy as np
        import pandas as pd
        import helpers

        df = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": [4, 5, 6]})
        s = df["a"]
        helpers.fill_series(s)
        helpers.name_series(s)
        print(s.tolist(), s.name, df["a"].tolist(), list(df.columns))
    """, {"fill_series": "remote", "name_series": "remote"}),
    # The same frame in two positions: changed once, as here.
    "passed-twice": ("""
        import pandas as pd
        import helpers

        df = pd.DataFrame({"a": [1, 2, 3]})
        helpers.add_to_both(df, df)
        print(df.to_string())
    """, {"add_to_both": "remote"}),
    # A frame inside a list or a dict: the call stays here, before it goes
    # out, and changes the caller's frames.
    "in-a-list": ("""
        import pandas as pd
        import helpers

        frames = [pd.DataFrame({"a": [1, 2]}), pd.DataFrame({"a": [3]})]
        helpers.add_to_all(frames)
        helpers.add_to_all((frames[1],))
        print([f.to_string() for f in frames])
    """, {"add_to_all": "local"}),
    "in-a-dict": ("""
        import pandas as pd
        import helpers

        df = pd.DataFrame({"a": [1, 2]})
        helpers.add_to_named({"train": df})
        print(df.to_string())
    """, {"add_to_named": "local"}),
    # An attribute the frame's state does not hold (pandas sets it on the
    # instance, and pickling drops it) keeps the call here, before it goes
    # out; an existing column set as an attribute comes back.
    "instance-attribute": ("""
        import warnings
        import pandas as pd
        import helpers

        warnings.simplefilter("ignore")
        df = pd.DataFrame({"a": [1, 2, 3]})
        helpers.note_on(df)
        helpers.column_as_attribute(df)
        print(getattr(df, "note", None), df.to_string())
    """, {"note_on": "local", "column_as_attribute": "remote"}),
    # A call that only reads the frame goes out and leaves the very frame
    # it had: its manager, its blocks' arrays, a view taken before.
    "read-only": ("""
        import numpy as np
        import pandas as pd
        import helpers

        df = pd.DataFrame({"a": [1, 2, 3], "b": [0.5, 1.5, 2.5]})
        mgr, view = df._mgr, df["a"].to_numpy()
        print(helpers.summary(df), helpers.summary(df))
        df.loc[0, "a"] = 10
        print(df._mgr is mgr, view.tolist())
    """, {"summary": "remote"}),
}

GUARD_HELPERS = """


def fill_series(s):
    tag("fill_series")
    s.fillna(float(np.mean([2.0])), inplace=True)


def name_series(s):
    tag("name_series")
    s.name = "renamed"
    s.iloc[0] = np.float64(-1)


def add_to_both(x, y):
    tag("add_to_both")
    x["b"] = np.asarray(y["a"]) * 2


def add_to_all(frames):
    tag("add_to_all")
    for f in frames:
        f["z"] = np.asarray(f["a"]) + 1


def add_to_named(frames):
    tag("add_to_named")
    frames["train"]["z"] = np.asarray(frames["train"]["a"]) * 3


def note_on(df):
    tag("note_on")
    df.note = float(np.sum(df["a"]))


def column_as_attribute(df):
    tag("column_as_attribute")
    df.a = np.asarray(df["a"]) * 5


def summary(df):
    tag("summary")
    return float(np.sum(df.to_numpy()))
"""

GUARD_MODULES = dict(MODULES, **{"helpers.py": MODULES["helpers.py"] + GUARD_HELPERS})


@pytest.fixture(scope="module")
def guards(tmp_path_factory):
    return program_folders(tmp_path_factory.mktemp("frame-guards"), GUARD_MODULES, GUARDS,
                           lambda folder, name: run_by_name(folder, None))


@pytest.mark.parametrize("name", list(GUARDS))
def test_what_the_caller_holds_of_a_frame_is_as_here(guards, name):
    folder, (expected, expected_where, expected_other) = guards(name)
    out, where, other = run_by_name(folder, "always")
    assert out == expected
    assert other == expected_other
    for fn, place in GUARDS[name][1].items():
        assert set(where.get(fn, ())) == {place}, (fn, where)
        assert len(where[fn]) == len(expected_where[fn]), (fn, where)


def _frame():
    return pd.DataFrame({"a": [1, 2, 3], "b": [0.5, 1.5, 2.5]})


# A change made here while the call was out, to the frame the call changed:
# the result is refused before anything is applied (the call then runs
# here, on the frame as this thread left it).
MEANWHILE = {
    "cell-set": lambda df: df.loc.__setitem__((0, "a"), 7),
    "column-added": lambda df: df.__setitem__("z", 1),
    "column-renamed": lambda df: df.rename(columns={"b": "B"}, inplace=True),
    "index-named": lambda df: setattr(df.index, "name", "row"),
    "attrs-set": lambda df: df.attrs.__setitem__("k", 1),
}


@pytest.mark.parametrize("case", list(MEANWHILE))
def test_a_frame_changed_here_meanwhile_refuses_the_result(make_monitor, case):
    local = _frame()
    sent = ov._frame_held(local)
    remote = copy.deepcopy(local)
    remote["c"] = remote["a"] * 2
    MEANWHILE[case](local)
    before = local.copy(deep=True)
    with pytest.raises(ov._SubmitError):
        make_monitor()._apply_writeback((local,), {}, (remote,), {}, sent={id(local): sent})
    pd.testing.assert_frame_equal(local, before)
    assert "c" not in local


def test_a_failed_write_back_puts_the_frame_back(make_monitor):
    # The frame is written back, then a later step fails: the frame is the
    # caller's own again, the very manager it had.
    local, items = _frame(), [1, 2]
    mgr = local._mgr
    remote = copy.deepcopy(local)
    remote["c"] = 1
    with pytest.raises(ov._StateSyncError):
        make_monitor()._apply_writeback((local, items), {}, (remote, "not a list"), {},
                                        sent={id(local): ov._frame_held(local)})
    assert local._mgr is mgr and list(local.columns) == ["a", "b"]
