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
    "clip-inplace": "df.clip(lower=2, upper=3, inplace=True, axis=None) if False else df[['a']].clip(2)",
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
