"""Fixtures shared by the kestrin.overflow monitor tests.

- `user_module(source)`: writes a small module into tmp_path and imports it,
  so source lookup works and its file counts as user code.
- `fake_service(**knobs)`: a stand-in for the service client: a zero-argument
  factory to pass as `orrisk_factory`, with failure knobs and a record of what
  the monitor asked of it.
- `make_monitor(**kw)`: a running `_OverflowMonitor` with a fake clock, a fake
  service and no announcement, stopped again after the test.
- `fake_clock`: a settable clock (`FakeClock`): call it for the time,
  `advance(seconds)` to move it.
"""

import importlib
import io
import itertools
import os
import pickle
import socket
import sqlite3
import sys
import sysconfig
import textwrap
import threading

import cloudpickle
import pytest

import kestrin.overflow as ov

_module_ids = itertools.count()

# bench/count_calls.py asks for a copy of every program the tests start.
if os.environ.get("KESTRIN_SAVE_PROGRAMS"):
    from tests.overflow import save_programs

    save_programs.install()


class FakeClock:
    def __init__(self, now=1000.0):
        self.now = float(now)

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


class FakeClient:
    """One service client as the monitor sees it."""

    def __init__(self, service):
        self.service = service
        self.entered = 0
        self.exited = 0
        self.progress = True
        self.runs = []

    def __enter__(self):
        if self.service.fail_enter is not None:
            raise self.service.fail_enter
        self.entered += 1
        return self

    def __exit__(self, *exc):
        self.exited += 1

    def _detect_local_packages(self, func, source):
        self.service.detect_calls.append((func, source))
        if isinstance(self.service.packages, BaseException):
            raise self.service.packages
        return self.service.packages

    def run(self, fn, *args, **options):
        # Every call travels inside the envelope that carries the caller's
        # context: (envelope, context, callable, its arguments...). What is
        # recorded is the call inside it.
        assert fn.__name__ == "envelope", fn
        context, inner, *inner_args = args
        self.runs.append((inner, tuple(inner_args), options))
        self.service.runs.append((inner, tuple(inner_args), options))
        self.service.contexts.append(context)
        if self.service.run_error is not None:
            raise self.service.run_error
        own = {k: v for k, v in options.items() if k not in ov._RESERVED}
        if self.service.roundtrip:
            # What a remote run sees and sends back: copies made by value.
            fn, args, own = pickle.loads(cloudpickle.dumps((fn, args, own)))
        result = fn(*args, **own)
        if self.service.roundtrip:
            result = pickle.loads(cloudpickle.dumps(result))
        if self.service.tamper is not None:
            value, back = result
            result = (self.service.tamper(value), back)
        return result


class FakeService:
    """Zero-argument client factory with failure knobs.

    fail_construct / fail_enter / run_error: an exception to raise there;
    tamper: a function applied to what the call inside the envelope returned
    (the capture result for write-back calls); roundtrip: copy function, arguments and result through
    cloudpickle as a remote run would; packages: what
    `_detect_local_packages` returns (or an exception it raises).
    """

    def __init__(self, fail_construct=None, fail_enter=None, run_error=None, tamper=None, roundtrip=True,
                 packages=None):
        self.fail_construct = fail_construct
        self.fail_enter = fail_enter
        self.run_error = run_error
        self.tamper = tamper
        self.roundtrip = roundtrip
        self.packages = packages
        self.clients = []
        self.runs = []
        self.contexts = []
        self.detect_calls = []
        self.constructed = 0

    def __call__(self):
        self.constructed += 1
        if self.fail_construct is not None:
            raise self.fail_construct
        client = FakeClient(self)
        self.clients.append(client)
        return client


@pytest.fixture
def fake_service():
    return FakeService


@pytest.fixture
def fake_clock():
    return FakeClock()


@pytest.fixture
def user_module(tmp_path, monkeypatch):
    created = []
    monkeypatch.syspath_prepend(str(tmp_path))

    def load(source, name=None):
        name = name or f"kestrin_user_mod_{next(_module_ids)}"
        (tmp_path / f"{name}.py").write_text(textwrap.dedent(source))
        importlib.invalidate_caches()
        module = importlib.import_module(name)
        created.append(name)
        return module

    yield load
    for name in created:
        sys.modules.pop(name, None)


# ---------------------------------------------------------------------------
# Stand-ins for module helpers that other parts of the module provide; used
# only while those are missing, so the tests run against the real ones as
# soon as they exist.
# ---------------------------------------------------------------------------

_ATOMS = (int, float, complex, bool, str, bytes, type(None))


def _is_atom(obj):
    if isinstance(obj, _ATOMS):
        return True
    if isinstance(obj, (tuple, frozenset)):
        return len(obj) <= ov._CONTAINER_SCAN_CAP and all(_is_atom(x) for x in obj)
    return False


def _sync_bytearray(local, remote):
    if not isinstance(remote, (bytearray, bytes)):
        raise ov._StateSyncError("bytearray write-back type mismatch")
    local[:] = remote


def _sync_list(local, remote):
    if not isinstance(remote, list):
        raise ov._StateSyncError("list write-back type mismatch")
    local[:] = remote


def _sync_dict(local, remote):
    if not isinstance(remote, dict):
        raise ov._StateSyncError("dict write-back type mismatch")
    local.clear()
    local.update(remote)


def _sync_set(local, remote):
    if not isinstance(remote, (set, frozenset)):
        raise ov._StateSyncError("set write-back type mismatch")
    local.clear()
    local.update(remote)


def _roundtrippable(obj):
    cap = ov._CONTAINER_SCAN_CAP
    if isinstance(obj, bytearray):
        return ov._sync_bytearray
    if isinstance(obj, list) and len(obj) <= cap and all(_is_atom(x) for x in obj):
        return ov._sync_list
    if isinstance(obj, dict) and len(obj) <= cap and all(_is_atom(k) and _is_atom(v) for k, v in obj.items()):
        return ov._sync_dict
    if isinstance(obj, set) and len(obj) <= cap and all(_is_atom(x) for x in obj):
        return ov._sync_set
    return None


def _arg_state_class(obj):
    if _is_atom(obj):
        return "immutable"
    return "sync" if ov._roundtrippable(obj) is not None else "unsyncable"


def _object_attr_syncs(obj):
    if _is_atom(obj) or isinstance(obj, (list, dict, set, bytearray)):
        return {}
    ns = getattr(obj, "__dict__", None)
    if not isinstance(ns, dict):
        return {}
    out = {}
    for name, value in list(ns.items())[: ov._CONTAINER_SCAN_CAP]:
        fn = ov._roundtrippable(value)
        if fn is not None:
            out[name] = fn
    return out


def _fully_syncable(obj):
    if _is_atom(obj):
        return True
    ns = getattr(obj, "__dict__", None)
    own = ov._roundtrippable(obj) is not None
    if not isinstance(ns, dict):
        return own
    if len(ns) > ov._CONTAINER_SCAN_CAP:
        return False
    for name, value in ns.items():
        if _is_atom(value) or ov._roundtrippable(value) is not None:
            continue
        if name.startswith("_") and own:
            continue
        return False
    return True


def _self_mutates(src):
    import ast

    try:
        tree = ast.parse(textwrap.dedent(src))
    except Exception:
        return False
    fn = next((n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))), None)
    if fn is None:
        return False
    params = fn.args.posonlyargs + fn.args.args
    if not params:
        return False
    first = params[0].arg

    def touches(target):
        for node in ast.walk(target):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == first:
                return True
        return False

    for node in ast.walk(fn):
        targets = []
        if isinstance(node, ast.Assign):
            targets = node.targets
        elif isinstance(node, (ast.AugAssign, ast.AnnAssign)):
            targets = [node.target]
        elif isinstance(node, ast.Delete):
            targets = node.targets
        if any(touches(t) for t in targets):
            return True
    return False


def _unpicklable_types():
    return (io.IOBase, socket.socket, sqlite3.Connection, type(threading.Lock()), type(threading.RLock()))


def _obj_size(obj, depth=0):
    if isinstance(obj, (bytes, bytearray, str)):
        return len(obj)
    if depth < ov._SIZE_DEPTH:
        if isinstance(obj, (list, tuple, set)):
            items = list(obj)[: ov._CONTAINER_SCAN_CAP]
            if not items:
                return 0
            part = sum(ov._obj_size(x, depth + 1) for x in items)
            return int(part * len(obj) / len(items))
        if isinstance(obj, dict):
            return sum(ov._obj_size(v, depth + 1) for v in list(obj.values())[: ov._CONTAINER_SCAN_CAP])
    try:
        return sys.getsizeof(obj)
    except Exception:
        return 512


def _compute_exclude_prefixes():
    paths = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        value = sysconfig.get_paths().get(key, "")
        if value:
            paths.add(os.path.abspath(value))
    paths.add(os.path.dirname(os.path.abspath(ov.__file__)))
    return tuple(sorted(paths, key=len, reverse=True))


_STAND_INS = {
    "_sync_bytearray": _sync_bytearray,
    "_sync_list": _sync_list,
    "_sync_dict": _sync_dict,
    "_sync_set": _sync_set,
    "_roundtrippable": _roundtrippable,
    "_arg_state_class": _arg_state_class,
    "_object_attr_syncs": _object_attr_syncs,
    "_fully_syncable": _fully_syncable,
    "_has_live_cuda_tensor": lambda args, kwargs: False,
    "_closure_has_live_cuda": lambda func: False,
    "_self_mutates": _self_mutates,
    "_unpicklable_types": _unpicklable_types,
    "_obj_size": _obj_size,
    "_compute_exclude_prefixes": _compute_exclude_prefixes,
}


@pytest.fixture(autouse=True)
def _missing_module_helpers(monkeypatch):
    for name, fn in _STAND_INS.items():
        if not hasattr(ov, name):
            monkeypatch.setattr(ov, name, fn, raising=False)


def _user_code_stand_in(monitor):
    def is_user_code(filename):
        if not filename or filename.startswith("<"):
            return False
        path = os.path.abspath(filename)
        return not any(path.startswith(p) for p in monitor._exclude_prefixes)

    return is_user_code


@pytest.fixture
def make_monitor(fake_service):
    built = []

    def make(service=None, clock=None, **kw):
        kw.setdefault("verbose", False)
        kw.setdefault("policy", "auto")
        monitor = ov._OverflowMonitor(
            clock=clock if clock is not None else FakeClock(),
            orrisk_factory=service if service is not None else fake_service(),
            **kw,
        )
        if not hasattr(type(monitor), "_is_user_code"):
            monitor._is_user_code = _user_code_stand_in(monitor)
        # Running without start(): no gate, no hook, nothing scanned; the
        # tests wrap what they need themselves.
        monitor._running = True
        built.append(monitor)
        return monitor

    yield make
    for monitor in built:
        monitor._running = False
