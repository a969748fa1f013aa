"""Settings read while kestrin.overflow loads, checked in fresh interpreters."""

import json
import os
import subprocess
import sys

import pytest

PROBE = r"""
import json, pickle, sys, threading, atexit
before_threads = threading.active_count()
before_pickler_table = dict(pickle._Pickler.dispatch)
before_trace = sys.gettrace()
import kestrin.overflow as o
names = [
    "_CONTAINER_SCAN_CAP", "_GLOBAL_SCAN_CAP", "_SIZE_DEPTH", "_MAX_PAYLOAD_BYTES_DEFAULT",
    "_MIN_SECONDS_DEFAULT", "_COOLDOWN_BASE_DEFAULT", "_COOLDOWN_CAP_DEFAULT", "_LOOP_HOT_WINDOW",
    "_LOOP_HOT_MAX", "_HOOK_DEADLINE", "_HOOK_CALL_CAP", "_OFFLOAD_FAIL_MAX", "_GPU_FREE_MIN",
    "_GPU_OTHERS_MIN", "_PROC_RSS_MIN", "_MEM_ON", "_MEM_OFF", "_EFFECT_VISIT_CAP", "_SAMPLE_INTERVAL",
    "_HYST_ON", "_HYST_OFF", "_CPU_ON_MARGIN", "_CPU_OFF_MARGIN",
]
out = {n: [type(getattr(o, n)).__name__, getattr(o, n)] for n in names}
out["tables"] = {n: list(getattr(o, n)) for n in (
    "_HEAVY_LIBS", "_COMPUTE_TOKENS", "_NAME_TOKENS", "_LOCAL_READ_TOKENS", "_SIDE_EFFECT_TOKENS", "_GPU_SRC_TOKENS")}
out["roots"] = sorted(o._HEAVY_ROOTS)
out["loaded"] = sorted(m for m in ("psutil", "pynvml", "cloudpickle", "kestrin.client", "numpy", "torch") if m in sys.modules)
out["threads"] = threading.active_count() - before_threads
out["trace_unchanged"] = sys.gettrace() is before_trace
out["pickler_table_unchanged"] = pickle._Pickler.dispatch == before_pickler_table
out["state"] = [o._active_monitor is None, getattr(o, "_UNPICKLABLE_TYPES", None) is None]
out["reserved"] = sorted(o._RESERVED)
print(json.dumps(out))
"""


def load(env_extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRIN_OVERFLOW_")}
    env.update(env_extra)
    proc = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def defaults():
    return load({})


def test_defaults(defaults):
    expected = {
        "_CONTAINER_SCAN_CAP": ["int", 4096], "_GLOBAL_SCAN_CAP": ["int", 512], "_SIZE_DEPTH": ["int", 4],
        "_MAX_PAYLOAD_BYTES_DEFAULT": ["int", 268435456], "_MIN_SECONDS_DEFAULT": ["float", 2.0],
        "_COOLDOWN_BASE_DEFAULT": ["float", 30.0], "_COOLDOWN_CAP_DEFAULT": ["float", 600.0],
        "_LOOP_HOT_WINDOW": ["float", 20.0], "_LOOP_HOT_MAX": ["int", 3], "_HOOK_DEADLINE": ["float", 8.0],
        "_HOOK_CALL_CAP": ["int", 20000], "_OFFLOAD_FAIL_MAX": ["int", 3], "_GPU_FREE_MIN": ["float", 8.0],
        "_GPU_OTHERS_MIN": ["float", 60.0], "_PROC_RSS_MIN": ["float", 25.0], "_MEM_ON": ["float", 90.0],
        "_MEM_OFF": ["float", 80.0], "_EFFECT_VISIT_CAP": ["int", 500], "_SAMPLE_INTERVAL": ["float", 0.25],
        "_HYST_ON": ["int", 4], "_HYST_OFF": ["int", 4], "_CPU_ON_MARGIN": ["float", 5.0],
        "_CPU_OFF_MARGIN": ["float", 15.0],
    }
    for name, value in expected.items():
        assert defaults[name] == value, name


def test_import_only_defines(defaults):
    assert defaults["loaded"] == []
    assert defaults["threads"] == 0
    assert defaults["trace_unchanged"]
    assert defaults["pickler_table_unchanged"]
    assert defaults["state"] == [True, True]
    assert defaults["reserved"] == sorted(
        ["gpu", "gpu_count", "cpu", "memory", "provider", "timeout", "python_version", "workspace", "spot", "pip_packages"])


def test_builtin_token_tables(defaults):
    tables = defaults["tables"]
    sizes = {"_HEAVY_LIBS": 37, "_COMPUTE_TOKENS": 32, "_NAME_TOKENS": 30, "_LOCAL_READ_TOKENS": 22,
             "_SIDE_EFFECT_TOKENS": 53, "_GPU_SRC_TOKENS": 15}
    assert {k: len(v) for k, v in tables.items()} == sizes
    assert tables["_HEAVY_LIBS"][:4] == ["torch", "tensorflow", "jax", "numpy"]
    assert tables["_HEAVY_LIBS"][-1] == "trimesh"
    assert tables["_COMPUTE_TOKENS"][0] == "@" and tables["_COMPUTE_TOKENS"][-1] == ".minimize("
    assert tables["_NAME_TOKENS"][-1] == "benchmark"
    assert tables["_LOCAL_READ_TOKENS"][-1] == ".scandir("
    side = tables["_SIDE_EFFECT_TOKENS"]
    assert "global " in side and "nonlocal " in side and side[-1] == ".publish("
    assert tables["_GPU_SRC_TOKENS"][:5] == [".cuda(", ".to('cuda", '.to("cuda', 'device="cuda', "device='cuda"]
    assert defaults["roots"] == sorted(tables["_HEAVY_LIBS"])


@pytest.mark.parametrize(
    "env, name, expected",
    [
        ({"KESTRIN_OVERFLOW_SAMPLE_INTERVAL": "0"}, "_SAMPLE_INTERVAL", 0.01),
        ({"KESTRIN_OVERFLOW_SAMPLE_INTERVAL": "-1"}, "_SAMPLE_INTERVAL", 0.01),
        ({"KESTRIN_OVERFLOW_SAMPLE_INTERVAL": "0.005"}, "_SAMPLE_INTERVAL", 0.01),
        ({"KESTRIN_OVERFLOW_SAMPLE_INTERVAL": "0.02"}, "_SAMPLE_INTERVAL", 0.02),
        ({"KESTRIN_OVERFLOW_SAMPLE_INTERVAL": "soon"}, "_SAMPLE_INTERVAL", 0.25),
        ({"KESTRIN_OVERFLOW_MAX_PAYLOAD_MB": "1.5"}, "_MAX_PAYLOAD_BYTES_DEFAULT", 1572864),
        ({"KESTRIN_OVERFLOW_MAX_PAYLOAD_MB": "0.5"}, "_MAX_PAYLOAD_BYTES_DEFAULT", 524288),
        ({"KESTRIN_OVERFLOW_MAX_PAYLOAD_MB": "-1"}, "_MAX_PAYLOAD_BYTES_DEFAULT", -1048576),
        # A byte count that overflows to infinity must not fail the import.
        ({"KESTRIN_OVERFLOW_MAX_PAYLOAD_MB": "1e305"}, "_MAX_PAYLOAD_BYTES_DEFAULT", 268435456),
        ({"KESTRIN_OVERFLOW_SCAN_CAP": "10.9"}, "_CONTAINER_SCAN_CAP", 10),
        ({"KESTRIN_OVERFLOW_GPU_FREE_MIN": "3", "KESTRIN_OVERFLOW_GPU_OTHERS_MIN": "4"}, "_GPU_FREE_MIN", 8.0),
        ({"KESTRIN_OVERFLOW_COOLDOWN_CAP": "90"}, "_COOLDOWN_CAP_DEFAULT", 90.0),
    ],
)
def test_settings_from_environment(env, name, expected):
    assert load(env)[name][1] == expected


def test_token_tables_extended_from_environment():
    got = load({
        "KESTRIN_OVERFLOW_HEAVY_LIBS": "mylib.sub, torch",
        "KESTRIN_OVERFLOW_SIDE_EFFECT_TOKENS": "launch(\nglobal",
    })
    assert got["tables"]["_HEAVY_LIBS"][-1] == "mylib.sub"
    assert len(got["tables"]["_HEAVY_LIBS"]) == 38
    assert "mylib" in got["roots"] and "mylib.sub" not in got["roots"]
    assert got["tables"]["_SIDE_EFFECT_TOKENS"][-2:] == ["launch(", "global"]


def test_environment_change_after_import_is_not_seen(monkeypatch):
    import kestrin.overflow as ov

    before = ov._HOOK_DEADLINE
    monkeypatch.setenv("KESTRIN_OVERFLOW_HOOK_DEADLINE", "99")
    assert ov._HOOK_DEADLINE == before


def test_documented_import_line():
    line = ("import kestrin.overflow as o; "
            "print(o._MAX_PAYLOAD_BYTES_DEFAULT, o._SAMPLE_INTERVAL, len(o._SIDE_EFFECT_TOKENS), o.Reason('demoted'))")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRIN_OVERFLOW_")}
    out = subprocess.run([sys.executable, "-c", line], env=env, capture_output=True, text=True, check=True).stdout
    assert out.strip() == "268435456 0.25 53 Reason.DEMOTED"
