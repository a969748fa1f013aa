"""Settings read once at import, derived limits and the exported names."""

import json
import os
import subprocess
import sys

import pytest

INT_SETTINGS = ["MULTIPART_THRESHOLD_BYTES", "MULTIPART_PART_SIZE_BYTES", "R2_MAX_OBJECT_BYTES",
                "UPLOAD_SMALL_FANOUT", "UPLOAD_MEMORY_BUDGET_BYTES", "UPLOAD_TARGET_INFLIGHT_PARTS",
                "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", "UPLOAD_SMALL_PART_BYTES", "UPLOAD_LARGE_FILE_CONCURRENCY",
                "UPLOAD_MAX_RETRIES", "OUTPUT_DOWNLOAD_FANOUT", "_DOWNLOAD_CHUNK_BYTES", "UPLOAD_HASH_WORKERS"]
OTHER = ["HASH_CACHE_ENABLED", "_PROACTIVE", "_TRANSFER_POOL_CONNECTIONS", "_UPLOAD_SOCKET_CEILING",
         "MULTIPART_MAX_PARTS"]


def run_import(env_extra=None, cpus="unchanged", code=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORRISK_")}
    env.update(env_extra or {})
    prelude = "import os\n"
    if cpus != "unchanged":
        prelude += f"os.cpu_count = lambda: {cpus!r}\n"
    body = code or ("import json, threading\nbefore = threading.active_count()\nimport kestrin.workspace as w\n"
                    f"print(json.dumps({{n: getattr(w, n) for n in {INT_SETTINGS + OTHER!r}}}))\n"
                    "assert threading.active_count() == before\n")
    return subprocess.run([sys.executable, "-c", prelude + body], env=env, capture_output=True, text=True)


def settings(env_extra=None, cpus="unchanged"):
    r = run_import(env_extra, cpus)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.mark.parametrize("cpus,workers", [(16, 8), (2, 2), (None, 4)])
def test_defaults(cpus, workers):
    s = settings(cpus=cpus)
    assert [s[n] for n in INT_SETTINGS] == [134217728, 16777216, 5492060580741, 64, 1073741824, 16, 16, 33554432,
                                            3, 5, 8, 8388608, workers]
    assert s["HASH_CACHE_ENABLED"] is True and s["_PROACTIVE"] is True
    assert s["_TRANSFER_POOL_CONNECTIONS"] == s["_UPLOAD_SOCKET_CEILING"] == 136
    assert s["MULTIPART_MAX_PARTS"] == 10000


def test_overrides_and_derived_values():
    s = settings({"ORRISK_UPLOAD_TARGET_INFLIGHT_PARTS": "24"})
    assert s["UPLOAD_TARGET_INFLIGHT_PARTS"] == s["UPLOAD_TARGET_INFLIGHT_PARTS_SMALL"] == 24
    assert s["_TRANSFER_POOL_CONNECTIONS"] == 144
    s = settings({"ORRISK_MULTIPART_PART_SIZE_BYTES": "0"})
    assert (s["_TRANSFER_POOL_CONNECTIONS"], s["_UPLOAD_SOCKET_CEILING"]) == (512, 256)
    s = settings({"ORRISK_UPLOAD_SMALL_FANOUT": " 32 ", "ORRISK_HASH_WORKERS": "1_000"})
    assert (s["UPLOAD_SMALL_FANOUT"], s["UPLOAD_HASH_WORKERS"]) == (32, 1000)


@pytest.mark.parametrize("value", ["32k", "0x20", "3.0", ""])
def test_bad_integer_fails_the_import_with_int_error(value):
    r = run_import({"ORRISK_UPLOAD_SMALL_FANOUT": value})
    assert r.returncode != 0
    last = r.stderr.strip().splitlines()[-1]
    assert last == f"ValueError: invalid literal for int() with base 10: {value!r}"


@pytest.mark.parametrize("value,on", [("0", False), ("false", False), ("False", False), ("", False),
                                      ("FALSE", True), ("no", True), ("off", True), (" 0", True), ("1", True)])
def test_on_off_settings(value, on):
    s = settings({"ORRISK_HASH_CACHE": value, "ORRISK_PROACTIVE": value})
    assert s["HASH_CACHE_ENABLED"] is on and s["_PROACTIVE"] is on


def test_exported_names():
    r = run_import(code="ns = {}\nexec('from kestrin.workspace import *', ns)\n"
                        "import kestrin.workspace as w\nprint(sorted(k for k in ns if k != '__builtins__'))\n"
                        "print(w.__all__)\n")
    assert r.returncode == 0, r.stderr
    star, all_ = r.stdout.splitlines()
    expected = ["DEFAULT_IGNORE_PATTERNS", "DEFAULT_MAX_BYTES", "WARN_BYTES", "Upload", "Output", "Workspace",
                "BuiltManifest", "ManifestFile", "WorkspaceClient", "WorkspaceTooLargeError", "build_manifest",
                "detect_project_root", "download_outputs", "load_gitignore", "matches_ignore", "upload_workspace"]
    import kestrin.workspace as w
    if not hasattr(w, "download_outputs"):  # the output download joins the list when it is defined
        expected.remove("download_outputs")
    assert eval(all_) == expected
    assert eval(star) == sorted(expected)


def test_module_constants(ws):
    assert ws.DEFAULT_IGNORE_PATTERNS[:3] == (".git/", "__pycache__/", "*.pyc") and len(ws.DEFAULT_IGNORE_PATTERNS) == 19
    assert (ws.DEFAULT_MAX_BYTES, ws.WARN_BYTES, ws.CHUNK_SIZE) == (5368709120, 104857600, 1048576)
    assert ws._ROOT_MARKERS == (".git", "pyproject.toml", "setup.py", "package.json", "Cargo.toml", "go.mod")
    assert str(ws.POOL_LOCAL_PATH) == "<team-pool>"
    assert ws._WIN_ABS_PATH_RE.pattern == r"""['"]([A-Za-z]:[\\/][A-Za-z0-9_. \-/\\]{1,256})['"]"""
    assert ws.logger.name == "kestrin.workspace"
    assert ws.httpx.__name__ == "httpx"
    assert len(ws._URL_EXPIRY_MARKERS) == 6
