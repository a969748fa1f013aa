import httpx
import pytest


@pytest.fixture(autouse=True)
def _no_credentials_from_outside(monkeypatch):
    # The developer's own key or URL must never steer a test.
    for name in ("KESTRIN_API_KEY", "ORRISK_API_KEY", "KESTRIN_API_URL"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def pool():
    import kestrin.pool as pool

    return pool


class Recorder:
    """Stands in for httpx's one-shot functions and records each call."""

    def __init__(self, reply=None):
        self.calls = []
        self.reply = reply or (lambda: httpx.Response(200, json={"ok": True}))

    def fn(self, method):
        def send(*args, **kwargs):
            self.calls.append((method, args, kwargs))
            return self.reply()

        return send


@pytest.fixture
def sent(monkeypatch):
    """Every request the module sends, as (method, args, kwargs); nothing leaves the process."""
    rec = Recorder()
    for method in ("get", "post", "delete", "put", "request", "stream"):
        monkeypatch.setattr(httpx, method, rec.fn(method))
    return rec
