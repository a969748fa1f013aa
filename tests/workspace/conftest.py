import pytest


@pytest.fixture(autouse=True)
def _private_cache_dir(tmp_path, monkeypatch):
    # Hash caches go under the test's own directory, never the real home.
    monkeypatch.setenv("KESTRIN_CACHE_DIR", str(tmp_path / "kcache"))


@pytest.fixture
def ws():
    import kestrin.workspace as ws

    return ws


@pytest.fixture
def waits(ws, monkeypatch):
    """The back-off waits of storage transfers, recorded by attempt number instead of slept."""
    attempts = []
    monkeypatch.setattr(ws, "_sleep_backoff", attempts.append)
    return attempts


@pytest.fixture
def fake():
    """An in-process service and store (tests/workspace/transfer_fakes.py)."""
    from tests.workspace.transfer_fakes import FakeBed

    return FakeBed()


@pytest.fixture
def fake_client(ws, fake):
    c = fake.attach(ws.WorkspaceClient("http://api.test", "key"))
    yield c
    c.close()
