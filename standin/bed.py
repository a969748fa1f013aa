"""The whole local test bed in one object: the store, the fault proxy in front
of it, and the stand-in service that presigns URLs for the proxy.

    with TestBed() as bed:
        bed.service.set_policy(True, checksum_parts=True)
        bed.proxy.add_rule(method="PUT", part=2, times=1, status=503)
        client = WorkspaceClient(bed.api_url, bed.api_key)
"""

from __future__ import annotations

import atexit
import os
import secrets
import threading
import weakref
from typing import Any, Optional

from .proxy import FaultProxy
from .service import Service
from .store import Store

__all__ = ["TestBed"]

_live: "weakref.WeakSet[TestBed]" = weakref.WeakSet()


@atexit.register
def _stop_all() -> None:
    for bed in list(_live):
        try:
            bed.stop()
        except Exception:
            pass


class TestBed:
    """Store, FaultProxy and Service started together.

    `direct=True` signs storage URLs for the store itself instead of the proxy
    (benches: no proxy hop); the proxy still runs so `.proxy` is always there.
    """

    __test__ = False  # not a pytest test class

    def __init__(
        self,
        *,
        direct: bool = False,
        bucket: str = "kestrin-test",
        api_key: Optional[str] = None,
        org: str = "org-test",
        service_port: int = 0,
    ) -> None:
        self.direct = direct
        self._bucket = bucket
        self.api_key = api_key or "kestrin-test-" + secrets.token_hex(8)
        self.org = org
        self._service_port = service_port
        self.store: Any = None
        self.proxy: Any = None
        self.service: Any = None
        self._lock = threading.Lock()
        # The process that started the bed; a child forked from it that
        # exits, however, leaves the bed alone (see stop()).
        self._owner: Optional[int] = None

    @property
    def api_url(self) -> str:
        return self.service.url

    def env(self) -> dict:
        """The environment a client needs to reach this bed."""
        return {"KESTRIN_API_URL": self.api_url, "KESTRIN_API_KEY": self.api_key}

    def start(self) -> "TestBed":
        """Start all three; on any failure stop what was started and raise."""
        with self._lock:
            if self.service is not None:
                return self
            _live.add(self)
            self._owner = os.getpid()
            try:
                self.store = Store(self._bucket)
                self.store.start()
                self.proxy = FaultProxy(self.store.endpoint)
                self.proxy.start()
                sign = self.store.endpoint if self.direct else self.proxy.url
                service = Service(self.store, sign, api_key=self.api_key, org=self.org, port=self._service_port)
                self.service = service
                service.start()
            except BaseException:
                self._stop_locked()
                raise
            return self

    def reset(self) -> None:
        """Fresh service state, no proxy rules, empty logs."""
        self.service.reset()
        self.proxy.clear_rules()
        self.proxy.clear_log()

    def stop(self) -> None:
        """Stop all three and remove their temporary files.  Safe to call twice.

        Only in the process that started the bed: in a child forked from it
        (whose exit hooks and `with` blocks call this too) the store, the
        proxy and the service are the parent's, still in use, and the lock
        may have been taken by a parent thread that the child does not have.
        """
        if self._owner is not None and self._owner != os.getpid():
            return
        with self._lock:
            self._stop_locked()

    def _stop_locked(self) -> None:
        _live.discard(self)
        service, proxy, store = self.service, self.proxy, self.store
        self.service = self.proxy = self.store = None
        errors = []
        for part in (service, proxy, store):
            if part is None:
                continue
            try:
                part.stop()
            except Exception as exc:  # stop the others all the same
                errors.append(exc)
        if errors:
            raise errors[0]

    def __enter__(self) -> "TestBed":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()
