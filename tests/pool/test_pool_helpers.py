"""The pure helpers of kestrin.pool: requirement texts, environment merge,
credential resolution, the organisation parameter, and argument checks."""

import subprocess
import sys
from fractions import Fraction

import pytest


class StrSub(str):
    pass


class ListSub(list):
    pass


class DictSub(dict):
    pass


# ---------------------------------------------------------------------------
# parse_requirements_text
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("text, specs, ignored", [
    ("", [], []),
    ("\n   \n# only comments\n   # indented comment\n\t\n", [], []),
    ("  numpy==1.26  # pinned\n", ["numpy==1.26"], []),
    ("torch\t# cpu build\n", ["torch"], []),
    ("-r base.txt # shared\n--pre\n-e ./local\n", [], ["-r base.txt", "--pre", "-e ./local"]),
    ("a\r\nb\rc", ["a", "b", "c"], []),
    ("a\u2028b\x0cc\x1dd", ["a", "b", "c", "d"], []),
    # A hash that follows neither a blank nor a tab belongs to the line.
    ("name#egg\npkg==1.0#frag # note", ["name#egg", "pkg==1.0#frag"], []),
    # The earliest of the two comment markers wins, whichever is tried first.
    ("x\t#one #two", ["x"], []),
    ("x #one\t#two", ["x"], []),
    ("numpy\nnumpy\n", ["numpy", "numpy"], []),
    ("Pandas >= 2 ; python_version > '3.8'", ["Pandas >= 2 ; python_version > '3.8'"], []),
])
def test_parse_requirements_text(pool, text, specs, ignored):
    assert pool.parse_requirements_text(text) == (specs, ignored)
    assert pool.parse_requirements_text(text=text) == (specs, ignored)


# ---------------------------------------------------------------------------
# merge_environment
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("env, packages, version, merged, py", [
    ({"pip_packages": ["numpy", "pandas"]}, ["pandas", "scipy", "scipy"], None,
     ["numpy", "pandas", "scipy", "scipy"], None),
    ({"pip_packages": ["numpy"], "python_version": "3.11"}, "torch", None, ["numpy", "torch"], "3.11"),
    ({"pip_packages": ["numpy"], "python_version": "3.11"}, "torch", "3.12", ["numpy", "torch"], "3.12"),
    ({}, None, "", [], None),
    ({"pip_packages": None, "python_version": ""}, [], None, [], None),
    # Saved entries become text, new ones stay as given, so these differ.
    ({"pip_packages": [1]}, [1], None, ["1", 1], None),
    # Exact comparison: a pinned version is another entry.
    ({"pip_packages": ["numpy"]}, ("numpy==1.26", "numpy"), None, ["numpy", "numpy==1.26"], None),
    ({"pip_packages": ("a", "b")}, iter(["b", "c"]), None, ["a", "b", "c"], None),
    ({"pip_packages": ["a"]}, StrSub("b"), None, ["a", "b"], None),
    ({"python_version": 3.11, "other": object()}, "", None, [], 3.11),
])
def test_merge_environment(pool, env, packages, version, merged, py):
    before = dict(env)
    assert pool.merge_environment(env, packages, version) == (merged, py)
    assert env == before


def test_merge_environment_returns_new_lists(pool):
    saved = ["numpy"]
    env = {"pip_packages": saved}
    merged, _ = pool.merge_environment(env=env, pip_packages=None, python_version=None)
    merged.append("x")
    assert saved == ["numpy"]


@pytest.mark.parametrize("env, packages", [
    ({"pip_packages": 5}, None),
    ({}, 5),
])
def test_merge_environment_not_iterable(pool, env, packages):
    with pytest.raises(TypeError, match="not iterable"):
        pool.merge_environment(env, packages)


# ---------------------------------------------------------------------------
# _resolve_auth and _params
# ---------------------------------------------------------------------------

NO_KEY = ("No API key found. Pass api_key= or set KESTRIN_API_KEY. Team pool actions require a "
          "team-provisioned key (or membership in exactly one organization).")


@pytest.mark.parametrize("arg, kestrin, orrisk, key", [
    ("k-arg", "k-env", "k-orrisk", "k-arg"),
    ("", "k-env", "k-orrisk", "k-env"),
    (None, "", "k-orrisk", "k-orrisk"),
    (None, None, "k-orrisk", "k-orrisk"),
    (" k with blanks ", None, None, " k with blanks "),
])
def test_resolve_auth_key(pool, monkeypatch, arg, kestrin, orrisk, key):
    for name, value in (("KESTRIN_API_KEY", kestrin), ("ORRISK_API_KEY", orrisk)):
        if value is not None:
            monkeypatch.setenv(name, value)
    assert pool._resolve_auth(arg, None) == (key, pool.DEFAULT_API_URL)


@pytest.mark.parametrize("arg, env, url", [
    ("http://h:1//", "http://env", "http://h:1"),
    ("", "http://env/", "http://env"),
    (None, "", "https://api.orrisk.dev"),
    (None, "http://h/prefix///", "http://h/prefix"),
    (None, " http://h/ ", " http://h/ "),
])
def test_resolve_auth_url(pool, monkeypatch, arg, env, url):
    monkeypatch.setenv("KESTRIN_API_URL", env)
    assert pool._resolve_auth("k", arg) == ("k", url)


def test_resolve_auth_reads_default_and_environment_at_each_call(pool, monkeypatch):
    monkeypatch.setattr(pool, "DEFAULT_API_URL", "http://elsewhere/")
    assert pool._resolve_auth(api_key="k", api_url=None) == ("k", "http://elsewhere")
    with pytest.raises(RuntimeError) as e:
        pool._resolve_auth(None, None)
    assert str(e.value) == NO_KEY
    monkeypatch.setenv("ORRISK_API_KEY", "late")
    assert pool._resolve_auth(None, None)[0] == "late"


def test_params(pool):
    assert pool._params(None) == {} and pool._params("") == {}
    assert pool._params(org_id="acme") == {"org_id": "acme"}
    assert pool._params("acme") is not pool._params("acme")


def test_default_url_is_the_offload_default(pool):
    import kestrin.overflow as overflow

    assert pool.DEFAULT_API_URL == overflow._DEFAULT_API_URL


# ---------------------------------------------------------------------------
# Argument checks: before any request, before the key is looked for
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, args, kwargs, argname, expected, got", [
    ("share", (), {"shas": ("a",)}, "shas", "list", "tuple"),
    ("share", (), {"shas": ListSub(["a"])}, "shas", "list", "ListSub"),
    ("share", (), {"relpaths": "a"}, "relpaths", "list", "str"),
    ("share", (), {"job_id": 1}, "job_id", "str", "int"),
    ("share", (), {"argdepot": b"k"}, "argdepot", "str", "bytes"),
    ("share", (), {"dataset": StrSub("d")}, "dataset", "str", "StrSub"),
    ("share", (), {"shas": ["a"], "timeout": None}, "timeout", "float", "NoneType"),
    ("list_items", (), {"limit": "5"}, "limit", "int", "str"),
    ("list_items", (), {"offset": None}, "offset", "int", "NoneType"),
    ("list_items", (), {"limit": 1j}, "limit", "int", "complex"),
    ("list_items", (), {"sort": None}, "sort", "str", "NoneType"),
    ("list_items", (), {"kind": 1}, "kind", "str", "int"),
    ("list_items", (), {"timeout": "30"}, "timeout", "float", "str"),
    ("remove", (None,), {}, "sha256", "str", "NoneType"),
    ("get_dataset", (7,), {}, "dataset_id", "str", "int"),
    ("list_datasets", (), {"org_id": 1}, "org_id", "str", "int"),
    ("save_environment", (None,), {}, "name", "str", "NoneType"),
    ("save_environment", ("n",), {"pip_packages": ("a",)}, "pip_packages", "list", "tuple"),
    ("save_environment", ("n",), {"python_version": 3.11}, "python_version", "str", "float"),
    ("save_environment", ("n",), {"base_image": 1}, "base_image", "str", "int"),
    ("save_environment", ("n",), {"description": ["d"]}, "description", "str", "list"),
    ("list_environments", (), {"api_key": 1}, "api_key", "str", "int"),
    ("get_environment", (None,), {}, "name_or_id", "str", "NoneType"),
    ("get_environment", ("x",), {"api_url": b"u"}, "api_url", "str", "bytes"),
    ("delete_environment", (StrSub("x"),), {}, "name_or_id", "str", "StrSub"),
    ("fetch_dataset_entries", (None,), {}, "name_or_id", "str", "NoneType"),
    ("fetch_dataset_entries", ("x",), {"org_id": 1}, "org_id", "str", "int"),
    ("fetch_dataset_entries", ("x",), {"timeout": "x"}, "timeout", "float", "str"),
    ("parse_requirements_text", (b"x",), {}, "text", "str", "bytes"),
    ("parse_requirements_text", (StrSub("x"),), {}, "text", "str", "StrSub"),
    ("merge_environment", ([],), {}, "env", "dict", "list"),
    ("merge_environment", (DictSub(),), {}, "env", "dict", "DictSub"),
    ("merge_environment", ({},), {"python_version": 3}, "python_version", "str", "int"),
    ("_resolve_auth", (1, None), {}, "api_key", "str", "int"),
    ("_resolve_auth", ("k", 1), {}, "api_url", "str", "int"),
    ("_params", (1,), {}, "org_id", "str", "int"),
])
def test_argument_types(pool, sent, name, args, kwargs, argname, expected, got):
    with pytest.raises(TypeError) as e:
        getattr(pool, name)(*args, **kwargs)
    assert str(e.value) == f"Argument '{argname}' has incorrect type (expected {expected}, got {got})"
    assert sent.calls == []


@pytest.mark.parametrize("call, fragment", [
    (lambda p: p.share("x"), "takes 0 positional arguments"),
    (lambda p: p.list_items(200), "takes 0 positional arguments"),
    (lambda p: p.remove(), "missing 1 required positional argument: 'sha256'"),
    (lambda p: p.get_dataset("a", None), "takes 1 positional argument"),
    (lambda p: p.save_environment("n", ["numpy"]), "takes 1 positional argument"),
    (lambda p: p.list_environments(org="x"), "unexpected keyword argument 'org'"),
    (lambda p: p.fetch_dataset_entries("a", "b"), "takes 1 positional argument"),
    (lambda p: p.merge_environment({}, None, None, None), "takes from 1 to 3 positional arguments"),
    (lambda p: p.parse_requirements_text(), "missing 1 required positional argument: 'text'"),
])
def test_argument_binding(pool, sent, call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call(pool)
    assert sent.calls == []


@pytest.mark.parametrize("name", ["remove", "get_dataset", "get_environment", "delete_environment"])
def test_empty_identifier_is_refused(pool, sent, name):
    # Sent as is, it would address the collection itself.
    with pytest.raises(ValueError, match="must not be empty"):
        getattr(pool, name)("", api_key="k")
    assert sent.calls == []


def test_import_needs_only_the_standard_library():
    code = ("import sys, kestrin.pool as p\n"
            "assert 'httpx' not in sys.modules, 'httpx imported'\n"
            "sys.modules['httpx'] = None\n"
            "try:\n"
            "    p.list_datasets()\n"
            "except ImportError:\n"
            "    print('import error first')\n")
    env = {k: v for k, v in __import__("os").environ.items() if not k.endswith("_API_KEY")}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "import error first"


def test_numbers_convert_as_int_and_float_do(pool, sent):
    pool.list_items(limit=2.9, offset=True, api_key="k", timeout=Fraction(1, 2))
    (_, _, kwargs), = sent.calls
    assert kwargs["params"] == {"limit": 2, "offset": 1, "sort": "newest"}
    assert type(kwargs["params"]["offset"]) is int
    assert kwargs["timeout"] == 0.5 and type(kwargs["timeout"]) is float
