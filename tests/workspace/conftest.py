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
    """The back-off waits of storage retries, recorded instead of slept."""
    slept = []
    monkeypatch.setattr(ws, "_sleep_backoff", slept.append)
    return slept
