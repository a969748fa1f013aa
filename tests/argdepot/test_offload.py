"""offload_large_args and the restoring wrapper it hands back."""

import collections
import functools
import logging

import cloudpickle
import httpx
import pytest

import kestrin.argdepot as ad

from .conftest import API


class Depot:
    """Stores what the direct transport is given and serves it back by key."""

    def __init__(self, offloader, fake_http, fail_for=()):
        self.blobs = {}
        self.labels = []
        self.fail_for = fail_for
        real_upload = offloader._upload

        def upload(arg, label="Uploading data"):
            self.labels.append(label)
            return real_upload(arg, label=label)

        def direct(serialized, size, timeout, progress):
            if serialized in self.fail_for:
                return None
            key = "dk-%d" % (len(self.blobs) + 1)
            self.blobs[key] = serialized
            return key

        offloader._upload = upload
        offloader._upload_direct_to_r2 = direct
        offloader._upload_legacy = lambda *a: None
        fake_http.route("GET", "/v1/data/", self.get)

    def get(self, request):
        key = request.url.path.rsplit("/", 1)[1]
        if key not in self.blobs:
            return httpx.Response(404, json={"detail": "unknown"})
        return httpx.Response(200, content=self.blobs[key])


def big(n=200, fill=b"x"):
    return fill * n


@pytest.fixture
def small(offloader):
    offloader._size_threshold = 100
    return offloader


def target(a, b=None, *, x=None):
    """Adds things up."""
    return (a, b, x)


target.extra = "kept"


def test_threshold_is_inclusive(small, fake_http):
    Depot(small, fake_http)
    func, args, kwargs, keys = small.offload_large_args(target, (b"x" * 100, b"x" * 99), {})
    assert args == (None, b"x" * 99) and keys == ["dk-1"]


def test_nothing_large_gives_the_call_back(small, fake_http, caplog):
    caplog.set_level(logging.DEBUG, "kestrin.argdepot")
    depot = Depot(small, fake_http)
    args, kwargs = (1, b"ab"), {"x": "small"}
    func, a2, k2, keys = small.offload_large_args(target, args, kwargs)
    assert func is target and a2 is args and k2 is kwargs and keys == [] and depot.labels == []
    assert caplog.records == []


def test_offload_and_restore(small, fake_http, caplog):
    caplog.set_level(logging.INFO, "kestrin.argdepot")
    depot = Depot(small, fake_http)
    B, C = big(fill=b"b"), big(fill=b"c")
    wrapper, args, kwargs, keys = small.offload_large_args(target, ("a", B), {"x": C})
    assert depot.labels == ["Uploading arg #1", "Uploading kwarg 'x'"]
    assert args == ("a", None) and kwargs == {"x": None} and keys == ["dk-1", "dk-2"]
    assert [(r.msg, r.args) for r in caplog.records] == [("Offloaded %d arg(s) to backend data store", (2,))]
    assert wrapper.__name__ == "target" and wrapper.__doc__ == "Adds things up." and wrapper.extra == "kept"
    assert wrapper.__wrapped__ is target and wrapper.__module__ == target.__module__
    assert wrapper(*args, **kwargs) == ("a", B, C)
    gets = fake_http.sent("GET")
    assert [g.url for g in gets] == [API + "/v1/data/dk-1", API + "/v1/data/dk-2"]
    assert all("authorization" not in g.headers for g in gets)


def test_same_object_twice_is_stored_once(small, fake_http, caplog):
    caplog.set_level(logging.INFO, "kestrin.argdepot")
    depot = Depot(small, fake_http)
    B = big()
    wrapper, args, kwargs, keys = small.offload_large_args(lambda *a: a, (B, 1, B), {})
    assert keys == ["dk-1", "dk-1"] and list(depot.blobs) == ["dk-1"]
    assert caplog.records[0].args == (2,)
    assert wrapper(*args) == (B, 1, B)


def test_failed_upload_stays_inline(small, fake_http):
    B, C = big(fill=b"b"), big(fill=b"c")
    Depot(small, fake_http, fail_for=(cloudpickle.dumps(B),))
    wrapper, args, kwargs, keys = small.offload_large_args(target, (B, C), {})
    assert args == (B, None) and keys == ["dk-1"]
    assert wrapper(*args) == (B, C, None)
    assert len(fake_http.sent("GET")) == 1


def test_empty_key_is_not_stored(small, fake_http):
    small._upload = lambda arg, label="": ""
    func, args, kwargs, keys = small.offload_large_args(target, (big(),), {})
    assert func is target and args[0] == big() and keys == []


def test_missing_key_where_the_call_runs(small, fake_http):
    depot = Depot(small, fake_http)
    called = []
    wrapper, args, kwargs, keys = small.offload_large_args(lambda *a: called.append(a), (big(), big(fill=b"z")), {})
    del depot.blobs["dk-1"]
    with pytest.raises(httpx.HTTPStatusError):
        wrapper(*args)
    assert called == [] and [g.path for g in fake_http.sent("GET")] == ["/v1/data/dk-1"]


def test_tampered_payload_is_refused_before_unpickling(small, fake_http, monkeypatch):
    depot = Depot(small, fake_http)
    wrapper, args, kwargs, keys = small.offload_large_args(target, (big(),), {})
    depot.blobs["dk-1"] = cloudpickle.dumps(b"evil" * 60)
    loads = []
    monkeypatch.setattr(cloudpickle, "loads", lambda b: loads.append(b))
    with pytest.raises(RuntimeError, match="data key 'dk-1'.*SHA-256"):
        wrapper(*args)
    assert loads == []


def test_redirects(small, fake_http):
    depot = Depot(small, fake_http)
    wrapper, args, kwargs, keys = small.offload_large_args(target, (big(),), {})
    blob = depot.blobs["dk-1"]
    fake_http.route("GET", "/v1/data/dk-1", httpx.Response(307, headers={"Location": "http://store/o?sig=1"}))
    fake_http.route("GET", "/o", httpx.Response(200, content=blob))
    assert wrapper(*args) == (big(), None, None)
    assert [g.url for g in fake_http.sent("GET")] == [API + "/v1/data/dk-1", "http://store/o?sig=1"]

    secure = ad.DataOffloader("https://svc", "k", 100)
    Depot(secure, fake_http)
    wrapper, args, kwargs, keys = secure.offload_large_args(target, (big(),), {})
    fake_http.route("GET", "/v1/data/dk-1", httpx.Response(302, headers={"Location": "http://store/o?sig=2"}))
    with pytest.raises(RuntimeError) as e:
        wrapper(*args)
    assert "https" in str(e.value) and "sig=2" not in str(e.value)


def test_storage_error_text_has_no_signature(small, fake_http):
    Depot(small, fake_http)
    wrapper, args, kwargs, keys = small.offload_large_args(target, (big(),), {})
    fake_http.route("GET", "/v1/data/dk-1", httpx.Response(307, headers={"Location": "http://store/o?X-Amz-Signature=abc"}))
    fake_http.route("GET", "/o", httpx.Response(403, text="expired"))
    with pytest.raises(httpx.HTTPStatusError) as e:
        wrapper(*args)
    assert "X-Amz-Signature" not in str(e.value) and "http://store/o" in str(e.value)


def test_trailing_slash_is_kept(fake_http):
    off = ad.DataOffloader(API + "/", "k", 100)
    depot = Depot(off, fake_http)
    fake_http.route("GET", "//v1/data/", depot.get)
    wrapper, args, kwargs, keys = off.offload_large_args(target, (big(),), {})
    off.api_url = "http://elsewhere"
    wrapper(*args)
    assert fake_http.sent("GET")[0].url == API + "//v1/data/dk-1"


def test_wrapper_carries_no_secret(fake_http):
    off = ad.DataOffloader(API, "top-secret-key", 100)
    Depot(off, fake_http)
    wrapper, *_ = off.offload_large_args(target, (big(),), {})
    blob = cloudpickle.dumps(wrapper)
    assert b"top-secret-key" not in blob and b"DataOffloader" not in blob


@pytest.mark.parametrize("args, kwargs, name", [
    ([1], {}, "args"), (None, {}, "args"), ((1,), collections.OrderedDict(), "kwargs"), ((1,), None, "kwargs"),
])
def test_argument_types(small, fake_http, args, kwargs, name):
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % name):
        small.offload_large_args(target, args, kwargs)
    assert fake_http.requests == []


def test_zero_threshold_sends_everything_through_upload(fake_http):
    off = ad.DataOffloader(API, "k", 0)
    depot = Depot(off, fake_http)
    off.offload_large_args(target, (1, None), {"x": ""})
    assert depot.labels == ["Uploading arg #0", "Uploading arg #1", "Uploading kwarg 'x'"]


def test_estimate_is_looked_up_at_each_call(small, fake_http, monkeypatch):
    depot = Depot(small, fake_http)
    monkeypatch.setattr(ad, "estimate_arg_size", lambda obj: 10**6 if obj == "tiny" else 0)
    _, args, _, keys = small.offload_large_args(target, ("tiny", big()), {})
    assert args == (None, big()) and keys == ["dk-1"]

    def broken(obj):
        raise ValueError("cannot size")

    monkeypatch.setattr(ad, "estimate_arg_size", broken)
    assert small.offload_large_args(target, (big(),), {})[3] == []
