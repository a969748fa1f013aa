import pytest

from standin.proxy import FaultProxy
from standin.store import Store


@pytest.fixture(scope="session")
def s3store():
    with Store() as store:
        yield store


@pytest.fixture(scope="session")
def _session_proxy(s3store):
    with FaultProxy(s3store.endpoint) as proxy:
        yield proxy


@pytest.fixture
def proxy(_session_proxy):
    """The session's proxy with no rules and an empty log."""
    _session_proxy.clear_rules()
    _session_proxy.clear_log()
    yield _session_proxy
    _session_proxy.clear_rules()
    assert _session_proxy.errors == []
