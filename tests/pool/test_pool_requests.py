"""The shape of each request as httpx sees it, with httpx's one-shot
functions replaced; and what a blocked request does on Ctrl-C and at exit."""

import os
import socket
import subprocess
import sys
import textwrap

import httpx
import pytest

KEY = "k-1"
BASE = "http://svc.test:8080"
AUTH = {"Authorization": "Bearer " + KEY}


def call(pool, name, *args, **kwargs):
    return getattr(pool, name)(*args, api_key=KEY, api_url=BASE + "/", **kwargs)


@pytest.mark.parametrize("name, args, kwargs, method, path, params, body, timeout", [
    ("share", (), {"shas": ["s1", "s2"], "dataset": "d"}, "post", "/v1/corporate/data-pool/contribute", {},
     {"shas": ["s1", "s2"], "dataset": "d"}, 120.0),
    ("list_items", (), {}, "get", "/v1/corporate/data-pool", {}, None, 30.0),
    ("remove", ("ab" * 32,), {"org_id": "acme"}, "delete", "/v1/corporate/data-pool/blobs/" + "ab" * 32,
     {"org_id": "acme"}, None, 30.0),
    ("list_datasets", (), {"timeout": 5}, "get", "/v1/corporate/data-pool/datasets", {}, None, 5.0),
    ("get_dataset", ("ds-1",), {"org_id": ""}, "get", "/v1/corporate/data-pool/datasets/ds-1", {}, None, 30.0),
    ("save_environment", ("ml",), {}, "post", "/v1/corporate/environments", {},
     {"name": "ml", "pip_packages": [], "python_version": None, "base_image": None, "description": None}, 30.0),
    ("list_environments", (), {"org_id": "acme"}, "get", "/v1/corporate/environments", {"org_id": "acme"},
     None, 30.0),
    ("get_environment", ("ml",), {}, "get", "/v1/corporate/environments/ml", {}, None, 30.0),
    ("delete_environment", ("env-1",), {}, "delete", "/v1/corporate/environments/env-1", {}, None, 30.0),
])
def test_one_request_per_call(pool, sent, name, args, kwargs, method, path, params, body, timeout):
    if name == "list_items":
        params = {"limit": 200, "offset": 0, "sort": "newest"}
    assert call(pool, name, *args, **kwargs) == {"ok": True}
    (m, a, kw), = sent.calls
    assert m == method and a == (BASE + path,)
    # Exactly these keywords in this order: nothing else (no redirects followed).
    assert list(kw) == (["headers", "params", "json", "timeout"] if body is not None
                        else ["headers", "params", "timeout"])
    assert kw["headers"] == AUTH and kw["params"] == params and kw["timeout"] == timeout
    assert type(kw["timeout"]) is float
    if body is not None:
        assert kw["json"] == body and list(kw["json"]) == list(body)


@pytest.mark.parametrize("kwargs, body", [
    ({"shas": ["a", "b"], "dataset": "images"}, {"shas": ["a", "b"], "dataset": "images"}),
    ({"dataset": "images"}, {"dataset": "images"}),
    ({"relpaths": ["x.csv"]}, {"relpaths": ["x.csv"]}),
    # The body follows the table's order, not the call's.
    ({"argdepot": "dk-1", "job_id": "job-1"}, {"job_id": "job-1", "data_key": "dk-1"}),
    ({"dataset": "d", "relpaths": ["r"], "argdepot": "k", "job_id": "j", "shas": ["s"]},
     {"shas": ["s"], "job_id": "j", "relpaths": ["r"], "data_key": "k", "dataset": "d"}),
    ({"shas": [], "job_id": "j", "relpaths": None, "argdepot": "", "dataset": None}, {"job_id": "j"}),
])
def test_share_body(pool, sent, kwargs, body):
    call(pool, "share", **kwargs)
    (_, _, kw), = sent.calls
    assert list(kw["json"].items()) == list(body.items())


def test_share_body_holds_copies_of_the_lists(pool, sent):
    shas, relpaths = ["a"], ["r"]
    call(pool, "share", shas=shas, relpaths=relpaths)
    (_, _, kw), = sent.calls
    assert kw["json"]["shas"] is not shas and kw["json"]["relpaths"] is not relpaths


def test_share_needs_content_but_the_key_first(pool, sent):
    with pytest.raises(RuntimeError, match="^No API key found"):
        pool.share()
    with pytest.raises(ValueError) as e:
        pool.share(job_id="", shas=[], api_key="k")
    assert str(e.value) == "share() needs at least one of: shas, job_id, argdepot"
    assert sent.calls == []


@pytest.mark.parametrize("kwargs, extra", [
    ({"pip_packages": ["numpy==1.26"], "python_version": "3.11"},
     {"pip_packages": ["numpy==1.26"], "python_version": "3.11"}),
    ({"python_version": "", "pip_packages": []}, {"python_version": ""}),
    ({"base_image": "img", "description": "d"}, {"base_image": "img", "description": "d"}),
])
def test_save_environment_body(pool, sent, kwargs, extra):
    call(pool, "save_environment", "ml", **kwargs)
    (_, _, kw), = sent.calls
    body = {"name": "ml", "pip_packages": [], "python_version": None, "base_image": None, "description": None}
    body.update(extra)
    assert list(kw["json"].items()) == list(body.items())


def test_list_items_query(pool, sent):
    call(pool, "list_items", kind="blob", org_id="acme", sort="largest", limit=5, offset=10)
    call(pool, "list_items", kind="")
    assert [list(kw["params"].items()) for _, _, kw in sent.calls] == [
        [("org_id", "acme"), ("limit", 5), ("offset", 10), ("sort", "largest"), ("kind", "blob")],
        [("limit", 200), ("offset", 0), ("sort", "newest")],
    ]


def test_helpers_are_looked_up_at_each_call(pool, sent, monkeypatch):
    monkeypatch.setattr(pool, "_resolve_auth", lambda api_key, api_url: ["other-key", "http://other"])
    monkeypatch.setattr(pool, "_params", lambda org_id: {"team": org_id})
    monkeypatch.setattr(pool, "_raise_for_status", lambda resp: {"patched": resp.status_code})
    assert pool.list_items(org_id="t") == {"patched": 200}
    (_, args, kw), = sent.calls
    assert args == ("http://other/v1/corporate/data-pool",)
    assert kw["headers"] == {"Authorization": "Bearer other-key"}
    assert list(kw["params"]) == ["team", "limit", "offset", "sort"]


@pytest.mark.parametrize("status, content, message", [
    (404, b'{"detail": "Not found"}', "Pool request failed (404): Not found"),
    (400, b"not json at all", "Pool request failed (400): not json at all"),
    (500, b'{"error": "x"}', 'Pool request failed (500): {"error": "x"}'),
    (403, b"null", "Pool request failed (403): null"),
    (422, b'{"detail": [{"msg": "bad", "loc": ["body"]}]}',
     "Pool request failed (422): [{'msg': 'bad', 'loc': ['body']}]"),
])
def test_raise_for_status(pool, status, content, message):
    with pytest.raises(RuntimeError) as e:
        pool._raise_for_status(httpx.Response(status, content=content))
    assert str(e.value) == message
    assert e.value.__context__ is None


def test_raise_for_status_lets_interrupts_through(pool):
    class Reply:
        status_code = 500
        text = "body"

        def json(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        pool._raise_for_status(Reply())


# ---------------------------------------------------------------------------
# A request that never gets an answer
# ---------------------------------------------------------------------------

@pytest.fixture
def silent_server():
    """A listening socket that takes connections and never answers."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    yield "http://127.0.0.1:%d" % sock.getsockname()[1]
    sock.close()


def run_python(code, **env):
    full_env = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=120)


def test_exit_while_a_daemon_thread_waits_for_the_service(silent_server):
    out = run_python("""
        import threading, time, kestrin.pool as pool
        def wait():
            pool.get_environment("ml", api_key="k", api_url=URL, timeout=60)
        threading.Thread(target=wait, daemon=True).start()
        time.sleep(0.5)
        print("leaving")
    """.replace("URL", repr(silent_server)))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "leaving\n"


def test_ctrl_c_ends_a_waiting_request(silent_server):
    out = run_python("""
        import os, signal, threading, kestrin.pool as pool
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            pool.fetch_dataset_entries("d", api_key="k", api_url=URL, timeout=60)
        except KeyboardInterrupt:
            print("interrupted")
    """.replace("URL", repr(silent_server)))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "interrupted\n"


def test_transport_errors_pass_unchanged(pool, silent_server):
    with pytest.raises(httpx.ReadTimeout):
        pool.list_datasets(api_key="k", api_url=silent_server, timeout=0.2)
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    closed = "http://127.0.0.1:%d" % sock.getsockname()[1]
    sock.close()
    with pytest.raises(httpx.ConnectError):
        pool.list_environments(api_key="k", api_url=closed)
    with pytest.raises(httpx.UnsupportedProtocol):
        pool.list_environments(api_key="k", api_url="no-scheme")
