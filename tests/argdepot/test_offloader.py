"""DataOffloader construction, its pickled state and the settings read at import."""

import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import kestrin.argdepot as ad


def _import_with(env):
    code = ("import kestrin.argdepot as a; print(a._DATA_MULTIPART_THRESHOLD, a._DATA_MULTIPART_PART_SIZE, "
            "a._DATA_UPLOAD_CONCURRENCY, a._DATA_UPLOAD_MAX_RETRIES)")
    full = {k: v for k, v in os.environ.items() if not k.startswith("ORRISK_DATA_")}
    full.update(env)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True)


def test_settings_defaults():
    r = _import_with({})
    assert r.stdout.split() == ["134217728", "67108864", "4", "5"]


@pytest.mark.parametrize("value, expected", [(" 8 ", "8"), ("1_000", "1000"), ("-3", "-3"), ("0", "0")])
def test_settings_parse_like_int(value, expected):
    r = _import_with({"ORRISK_DATA_UPLOAD_CONCURRENCY": value})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[2] == expected


@pytest.mark.parametrize("value", ["four", "", "1.5"])
def test_bad_setting_fails_the_import(value):
    r = _import_with({"ORRISK_DATA_UPLOAD_CONCURRENCY": value})
    assert r.returncode != 0
    assert "ValueError" in r.stderr and "invalid literal for int()" in r.stderr


def test_fields_in_order():
    factory = object()
    d = ad.DataOffloader("http://a/", "key", None, factory)
    assert list(vars(d)) == ["api_url", "api_key", "_size_threshold", "_pending_keys", "_keys_lock",
                             "_upload_cache", "_progress_factory"]
    assert d.api_url == "http://a/" and d._size_threshold == 52428800 and d._progress_factory is factory
    assert type(d._keys_lock) is type(threading.Lock())
    assert ad.DataOffloader.UPLOAD_PROGRESS_THRESHOLD == 5242880
    assert ad.DataOffloader.__bases__ == (object,)


@pytest.mark.parametrize("threshold, expected", [(2.9, 2), (True, 1), (np.int64(7), 7), (10**30, 10**30), (-1, -1)])
def test_threshold_numbers(threshold, expected):
    d = ad.DataOffloader("u", "k", size_threshold=threshold)
    assert d._size_threshold == expected and type(d._size_threshold) is int


def test_default_threshold_is_read_at_construction(monkeypatch):
    monkeypatch.setattr(ad, "_DEFAULT_SIZE_THRESHOLD", 123)
    assert ad.DataOffloader("u", "k")._size_threshold == 123


class S(str):
    pass


@pytest.mark.parametrize("kwargs, name, expected", [
    (dict(api_url=None, api_key="k"), "api_url", "str"),
    (dict(api_url=S("u"), api_key="k"), "api_url", "str"),
    (dict(api_url="u", api_key=b"k"), "api_key", "str"),
    (dict(api_url="u", api_key="k", size_threshold="10"), "size_threshold", "int"),
])
def test_constructor_types(kwargs, name, expected):
    with pytest.raises(TypeError) as e:
        ad.DataOffloader(**kwargs)
    assert str(e.value).startswith("Argument '%s' has incorrect type (expected %s, got " % (name, expected))


def test_pickle_round_trip():
    d = ad.DataOffloader("http://a", "key", 10)
    d._pending_keys.extend(["k1", "k2"])
    d._upload_cache["ab" * 32] = "k1"
    state = d.__getstate__()
    assert "_keys_lock" not in state and state["_pending_keys"] == ["k1", "k2"]
    d2 = pickle.loads(pickle.dumps(d))
    assert d2._pending_keys == ["k1", "k2"] and d2._upload_cache == {"ab" * 32: "k1"}
    assert d2._keys_lock is not d._keys_lock and not d2._keys_lock.locked()
    d2._pending_keys.append("k3")
    assert d._pending_keys == ["k1", "k2"]
    # A state without the lock entry is tolerated on both sides.
    del d.__dict__["_keys_lock"]
    assert "_keys_lock" not in d.__getstate__()


def test_import_defines_only():
    code = ("import sys, threading; n = threading.active_count(); import kestrin.argdepot; "
            "print(sorted(m for m in ('httpx', 'cloudpickle', 'numpy', 'zipfile', 'tempfile') if m in sys.modules), "
            "threading.active_count() - n)")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout.split() == ["[]", "0"], r.stdout + r.stderr
