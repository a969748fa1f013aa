"""_OverflowMonitor construction, settings resolution and pickled state."""

import pickle
import threading
import time

import pytest

import kestrin.overflow as ov

CREDENTIAL_VARS = ("KESTRIN_API_KEY", "ORRISK_API_KEY", "KESTRIN_API_URL", "KESTRIN_OVERFLOW_WRAP_METHODS")


@pytest.fixture
def clean_env(monkeypatch):
    for var in CREDENTIAL_VARS:
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


def test_defaults(clean_env):
    m = ov._OverflowMonitor()
    assert (m.policy, m.threshold, m.gpu_threshold, m.check_interval) == ("auto", 85.0, 85.0, 0.5)
    assert m.verbose is True and m.fast is False and m.prewarm is False
    assert m.api_key is None and m.api_url == ov._DEFAULT_API_URL
    assert m._wrap_methods is True and m._running is False
    assert m.min_seconds == ov._MIN_SECONDS_DEFAULT
    assert m.max_payload_bytes == ov._MAX_PAYLOAD_BYTES_DEFAULT and type(m.max_payload_bytes) is int
    assert m._orrisk_backoff == m.cooldown_base == ov._COOLDOWN_BASE_DEFAULT
    assert m.cooldown_cap == ov._COOLDOWN_CAP_DEFAULT
    assert m._clock is time.monotonic
    assert m._load_gate is None and m._orrisk is None and m._caller_frame is None
    assert isinstance(m._exclude_prefixes, tuple)
    assert type(m).__bases__ == (object,)


def test_fields_are_instance_attributes_in_table_order(clean_env):
    m = ov._OverflowMonitor()
    names = list(vars(m))
    assert names[:13] == ["policy", "fast", "threshold", "gpu_threshold", "check_interval", "verbose",
                          "min_seconds", "max_payload_bytes", "prewarm", "cooldown_base", "cooldown_cap",
                          "api_key", "api_url"]
    assert names[-2:] == ["_filename_cache", "_exclude_prefixes"]
    assert len(names) == 60  # the table's 58, the cache of what a function carries and what is judged at each call
    assert isinstance(m._scope_lock, type(threading.RLock()))
    assert isinstance(m._orrisk_lock, type(threading.Lock()))
    assert isinstance(m._tls, threading.local)


def test_conversions(clean_env):
    m = ov._OverflowMonitor(threshold=70, gpu_threshold=None, check_interval=1, min_seconds=3,
                            max_payload_bytes=1.9, fast=1, verbose=0, prewarm="yes", cooldown_base=5, cooldown_cap=9)
    assert (m.threshold, m.gpu_threshold) == (70.0, 70.0) and type(m.threshold) is float
    assert m.max_payload_bytes == 1
    assert (m.fast, m.verbose, m.prewarm) == (True, False, True)
    assert (m.cooldown_base, m.cooldown_cap, m._orrisk_backoff) == (5.0, 9.0, 5.0)
    assert ov._OverflowMonitor(gpu_threshold=90).gpu_threshold == 90.0
    assert ov._OverflowMonitor(max_payload_bytes=True).max_payload_bytes == 1
    big = 2 ** 70
    assert ov._OverflowMonitor(max_payload_bytes=big).max_payload_bytes is big


class Text(str):
    pass


@pytest.mark.parametrize("kwargs", [
    {"max_payload_bytes": "1"},
    {"policy": Text("auto")},
    {"policy": None},
    {"api_key": 5},
    {"api_url": b"http://x"},
    {"threshold": "85"},
    {"gpu_threshold": "1"},
    {"cooldown_cap": None},
])
def test_wrong_types_are_refused(clean_env, kwargs):
    with pytest.raises(TypeError):
        ov._OverflowMonitor(**kwargs)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        ov._OverflowMonitor("auto")


def test_fixed_type_error_text():
    with pytest.raises(TypeError, match=r"Argument 'max_payload_bytes' has incorrect type \(expected int, got str\)"):
        ov._OverflowMonitor(max_payload_bytes="x")


@pytest.mark.parametrize("arg, env, expected", [
    ("k-arg", {"KESTRIN_API_KEY": "k-env"}, "k-arg"),
    ("", {"KESTRIN_API_KEY": "k-env", "ORRISK_API_KEY": "o"}, "k-env"),
    (None, {"KESTRIN_API_KEY": "", "ORRISK_API_KEY": "o"}, "o"),
    (None, {"ORRISK_API_KEY": ""}, ""),
    (None, {}, None),
])
def test_api_key_resolution(clean_env, arg, env, expected):
    for k, v in env.items():
        clean_env.setenv(k, v)
    assert ov._OverflowMonitor(api_key=arg).api_key == expected


@pytest.mark.parametrize("arg, env, expected", [
    ("http://arg/", "http://env/", "http://arg/"),
    ("", "http://env/", "http://env/"),
    (None, "", ""),
    (None, None, "default"),
])
def test_api_url_resolution(clean_env, arg, env, expected):
    if env is not None:
        clean_env.setenv("KESTRIN_API_URL", env)
    url = ov._OverflowMonitor(api_url=arg).api_url
    assert url == (ov._DEFAULT_API_URL if expected == "default" else expected)


@pytest.mark.parametrize("value, expected", [("0", False), ("off", False), ("nah", False), (" Yes ", True)])
def test_wrap_methods_setting(clean_env, value, expected):
    clean_env.setenv("KESTRIN_OVERFLOW_WRAP_METHODS", value)
    assert ov._OverflowMonitor()._wrap_methods is expected


DROPPED = {"_scope_lock", "_orrisk_lock", "_prewarm_lock", "_by_value_lock", "_tls", "_load_gate",
           "_wrapped_classes", "_wrapped_modules", "_caller_frame", "_caller_globals", "_original_trace",
           "_hook_fn", "_orrisk", "api_key"}


def test_pickled_state_drops_locks_client_and_key(clean_env):
    m = ov._OverflowMonitor(api_key="secret")
    m._predict_cache[("f", "q", 1)] = True
    m._wrapped[1] = ("fn", "name", {})
    m._wrapped_classes[2] = (int, [])
    m._prewarmed = True
    state = m.__getstate__()
    assert not DROPPED & set(state)
    assert "secret" not in repr(state)

    restored = pickle.loads(pickle.dumps(m))
    assert restored.api_key is None and restored._orrisk is None and restored._load_gate is None
    assert restored._wrapped_classes == {} and restored._wrapped_modules == set()
    assert restored._predict_cache == {("f", "q", 1): True} and restored._wrapped == {1: ("fn", "name", {})}
    assert restored._prewarmed is True
    assert restored._orrisk_lock is not m._orrisk_lock
    assert isinstance(restored._by_value_lock, type(threading.Lock()))
    assert isinstance(restored._tls, threading.local)


def test_setstate_requires_a_dict(clean_env):
    m = ov._OverflowMonitor()
    with pytest.raises(TypeError):
        m.__setstate__([("policy", "off")])
