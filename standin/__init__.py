"""The local test bed: a real S3-compatible store, a fault-injecting proxy in
front of it, and a stand-in for the remote service.  Not installed with
kestrin; see standin/README.md."""

from .bed import TestBed
from .proxy import FaultProxy
from .service import Service, ServiceError
from .store import Store, StoreError

__all__ = ["TestBed", "Store", "StoreError", "FaultProxy", "Service", "ServiceError"]
