import pytest


@pytest.fixture(scope="session")
def s3store(testbed):
    return testbed.store


@pytest.fixture
def proxy(testbed):
    """The bed's proxy with no rules and an empty log; it must not fail on its own."""
    p = testbed.proxy
    p.clear_rules()
    p.clear_log()
    yield p
    p.clear_rules()
    assert p.errors == []
