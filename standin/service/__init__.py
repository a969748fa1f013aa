"""The stand-in for the remote service: a small Starlette app served by uvicorn
on a background thread, speaking real HTTP on a loopback port.

It keeps its state in memory, presigns real URLs for the local store (SigV4,
path style) and checks uploads against the store itself, so a client that
sends the wrong bytes fails here as it would against production.  Tests steer
it through the setters below and through `override`; see standin/README.md.

One module per API area, each a part of `Service`:

    core.py       shared request handling and state (routing, key check,
                  overrides, log, ASGI, records, multipart completion)
    uploads.py    workspace uploads of a job
    outputs.py    job outputs
    datastore.py  the data store of large arguments
    pool.py       team data pool and saved environments
"""

from __future__ import annotations

from .core import ENDPOINTS, Call, LoggedRequest, Override, ServiceCore, ServiceError, encode_segment
from .datastore import DataStore
from .outputs import Artifact, JobOutputs
from .pool import TeamPool
from .uploads import WorkspaceUploads

__all__ = ["Service", "ServiceError", "Call", "LoggedRequest", "Override", "ENDPOINTS", "encode_segment", "Artifact"]


class Service(WorkspaceUploads, JobOutputs, DataStore, TeamPool, ServiceCore):
    """The stand-in service.

    `store` is the running `Store` (any object with `.client(endpoint=None)`,
    `.bucket` and `.endpoint` will do); `sign_endpoint` is the address written
    into presigned URLs (the fault proxy's URL in tests, the store's own for
    benches); `api_key` belongs to organisation `org`.
    """
