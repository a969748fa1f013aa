"""The stand-in service's shared request handling and state.

Routing on the raw path, the API-key check, the override hook and the request
log, the ASGI entry that uvicorn serves, the in-memory records every API area
keeps its state in, and the pieces the areas share: body and field checks,
presigning, jobs, organisations and the multipart completion in the store.
`Service` (standin.service) puts the areas' handlers on top of `ServiceCore`.
"""

from __future__ import annotations

import itertools
import json
import logging
import re
import secrets
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional
from urllib.parse import parse_qsl, quote, unquote_to_bytes

from starlette.concurrency import run_in_threadpool
from starlette.requests import ClientDisconnect, Request
from starlette.responses import JSONResponse, Response

_log = logging.getLogger("standin.service")
_SHA_RE = re.compile(r"[0-9a-f]{64}")
_UNSET: Any = object()


def encode_segment(value: str) -> str:
    """Percent-encode one path segment the way the clients do ("." and ".." too)."""
    enc = quote(value, safe="")
    if value in (".", ".."):
        enc = enc.replace(".", "%2E")
    return enc


class ServiceError(Exception):
    """Raised by a handler to answer an error status with {"detail": ...}."""

    def __init__(self, status: int, detail: Any, **extra: Any):
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.extra = extra

    def body(self) -> dict:
        out = {"detail": self.detail}
        out.update(self.extra)
        return out


# ---------------------------------------------------------------------------
# Routing on the raw path, so that "%2F", "%2E" and "%2E%2E" inside one
# segment stay one segment and never walk the path.

_ROUTES: list[tuple[tuple[str, ...], dict[str, str]]] = [
    (("v1", "jobs", "{job}", "workspace", "manifest"), {"POST": "manifest"}),
    (("v1", "jobs", "{job}", "workspace", "uploads", "complete"), {"POST": "uploads_complete"}),
    (("v1", "jobs", "{job}", "workspace", "blobs", "presign"), {"POST": "presign"}),
    (("v1", "jobs", "{job}", "workspace", "multipart", "create"), {"POST": "mp_create"}),
    (("v1", "jobs", "{job}", "workspace", "multipart", "presign-parts"), {"POST": "mp_presign_parts"}),
    (("v1", "jobs", "{job}", "workspace", "multipart", "complete"), {"POST": "mp_complete"}),
    (("v1", "jobs", "{job}", "workspace", "multipart", "abort"), {"POST": "mp_abort"}),
    (("v1", "jobs", "{job}", "outputs", "manifest"), {"GET": "outputs_manifest"}),
    (("v1", "jobs", "{job}", "outputs", "ack"), {"POST": "outputs_ack"}),
    (("v1", "data", "upload-init"), {"POST": "data_upload_init"}),
    (("v1", "data", "upload-complete"), {"POST": "data_upload_complete"}),
    (("v1", "data", "upload"), {"POST": "data_upload"}),
    (("v1", "data", "upload-init-multipart"), {"POST": "data_mp_init"}),
    (("v1", "data", "upload-presign-parts"), {"POST": "data_mp_presign"}),
    (("v1", "data", "upload-complete-multipart"), {"POST": "data_mp_complete"}),
    (("v1", "data", "upload-abort-multipart"), {"POST": "data_mp_abort"}),
    (("v1", "data", "{key}"), {"GET": "data_get", "DELETE": "data_delete"}),
    (("v1", "corporate", "data-pool", "contribute"), {"POST": "pool_contribute"}),
    (("v1", "corporate", "data-pool"), {"GET": "pool_list"}),
    (("v1", "corporate", "data-pool", "blobs", "{sha}"), {"DELETE": "pool_remove"}),
    (("v1", "corporate", "data-pool", "datasets"), {"GET": "pool_datasets"}),
    (("v1", "corporate", "data-pool", "datasets", "{dataset}"), {"GET": "pool_dataset"}),
    (("v1", "corporate", "environments"), {"POST": "env_save", "GET": "env_list"}),
    (("v1", "corporate", "environments", "{env}"), {"GET": "env_get", "DELETE": "env_delete"}),
]


ENDPOINTS = frozenset(name for _, methods in _ROUTES for name in methods.values())


# The only endpoint a caller reaches without the API key: where a call runs,
# arguments are fetched by data key alone.
_NO_AUTH = frozenset({"data_get"})


def _split_raw_path(raw: bytes) -> list[str]:
    if not raw.startswith(b"/"):
        raise ServiceError(404, "Not Found")
    segs = raw[1:].split(b"/")
    return [unquote_to_bytes(s).decode("utf-8", "surrogateescape") for s in segs]


def _match(method: str, segments: list[str]) -> tuple[str, dict[str, str]]:
    path_matched = False
    for pattern, methods in _ROUTES:
        if len(pattern) != len(segments):
            continue
        params: dict[str, str] = {}
        for pat, seg in zip(pattern, segments):
            if pat.startswith("{"):
                params[pat[1:-1]] = seg
            elif pat != seg:
                break
        else:
            if method in methods:
                return methods[method], params
            path_matched = True
    if path_matched:
        raise ServiceError(405, "Method Not Allowed")
    raise ServiceError(404, "Not Found")


# ---------------------------------------------------------------------------
# Records tests read.


@dataclass
class LoggedRequest:
    """One request the service answered."""

    method: str
    path: str  # the raw path as sent, percent-encoding intact
    query: dict  # decoded query parameters (last value wins)
    json: Any  # decoded JSON body, or None (no body, not JSON, or a byte upload)
    endpoint: Optional[str]  # endpoint name (see ENDPOINTS), None when no route matched
    params: dict  # decoded path parameters, e.g. {"job": "a/b"}
    status: int
    authorization: Optional[str]  # the Authorization header as sent, or None
    body_size: int
    overridden: bool = False


@dataclass
class Call:
    """What a handler (and an override callable) sees of one request."""

    service: "ServiceCore"
    endpoint: str
    method: str
    path: str
    query: dict
    params: dict
    body: bytes
    json: Any
    org: Optional[str]
    headers: dict

    @property
    def job_id(self) -> Optional[str]:
        return self.params.get("job")

    def default(self) -> tuple[int, Any]:
        """Run the normal handling and return (status, body) without sending it.

        Error statuses come back as (status, {"detail": ...}); a reply that is
        not JSON (the data GET) is returned as the response object itself.
        """
        try:
            out = self.service._handlers[self.endpoint](self)
        except ServiceError as exc:
            return exc.status, exc.body()
        if isinstance(out, Response):
            return out.status_code, out
        return 200, out


@dataclass
class Override:
    """An injected reply for one endpoint; see Service.override."""

    endpoint: str
    reply: Any
    status: int
    json: Any
    body: Optional[bytes]
    headers: Optional[dict]
    times: Optional[int]
    skip: int
    seen: int = 0
    hits: int = 0
    _service: Any = None

    def remove(self) -> None:
        if self._service is not None:
            self._service._remove_override(self)


# ---------------------------------------------------------------------------
# The state the API areas keep.


@dataclass
class _Job:
    job_id: str
    org: str
    manifest: Optional[dict] = None
    requested: set = field(default_factory=set)  # digests the manifest reply asked for
    sizes: dict = field(default_factory=dict)  # digest -> size from the manifest
    relpaths: dict = field(default_factory=dict)  # relpath -> digest
    artifacts: list = field(default_factory=list)
    completed: bool = False
    acks: int = 0


@dataclass
class _Upload:
    kind: str  # "blob" or "data"
    key: str  # object key in the store
    name: str  # digest or data key
    org: str
    checksum: bool
    job: Optional[str] = None


@dataclass
class _DataObject:
    org: str
    key: str  # object key in the store
    state: str  # "pending" until the upload is confirmed, then "stored"
    size: Optional[int] = None


@dataclass
class _Policy:
    enabled: bool = False
    protocol: Optional[int] = 2
    threshold: Optional[int] = None
    part_size: Optional[int] = None
    checksum_parts: bool = False
    presign_endpoint: bool = True


class _OrgState:
    def __init__(self) -> None:
        self.items: list[dict] = []
        self.datasets: dict[str, dict] = {}
        self.environments: dict[str, dict] = {}


def _client_error_code(exc: Exception) -> tuple[Optional[str], str]:
    resp = getattr(exc, "response", None)
    if isinstance(resp, dict):
        err = resp.get("Error") or {}
        return err.get("Code"), err.get("Message") or str(exc)
    return None, str(exc)


def _to_response(status: int, payload: Any) -> Response:
    if isinstance(payload, Response):
        return payload
    if isinstance(payload, (bytes, bytearray)):
        return Response(bytes(payload), status_code=status, media_type="application/octet-stream")
    return JSONResponse(payload, status_code=status)


# ---------------------------------------------------------------------------


class ServiceCore:
    """What every API area of the stand-in service shares; see `Service`."""

    DEFAULT_EXPIRY = 3600

    def __init__(
        self,
        store: Any,
        sign_endpoint: Optional[str] = None,
        *,
        api_key: str = "kestrin-test-key",
        org: str = "org-test",
        host: str = "127.0.0.1",
        port: int = 0,
    ) -> None:
        self.store = store
        self.bucket = store.bucket
        self._sign_endpoint = (sign_endpoint or store.endpoint).rstrip("/")
        self.api_key = api_key
        self.org = org
        self._host = host
        self._port = port
        self._s3 = store.client()
        self._signers: dict[str, Any] = {}
        self._lock = threading.RLock()
        self._log: list[LoggedRequest] = []
        self._overrides: list[Override] = []
        self._keys: dict[str, str] = {api_key: org}
        self._verified: dict[tuple[str, str], Optional[str]] = {}
        self._gen = itertools.count(1)
        self._server = None
        self._thread: Optional[threading.Thread] = None
        self._sock: Optional[socket.socket] = None
        self.url = ""
        self._handlers: dict[str, Callable[[Call], Any]] = {
            name: getattr(self, "_h_" + name) for name in ENDPOINTS
        }
        self._reset_state()

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> "ServiceCore":
        import uvicorn

        if self._thread is not None:
            return self
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self._host, self._port))
        sock.listen(512)
        self._sock = sock
        port = sock.getsockname()[1]
        self.url = f"http://{self._host}:{port}"
        config = uvicorn.Config(
            self._asgi,
            # No logging configuration of its own: the test process's stays as it was.
            log_config=None,
            log_level="warning",
            access_log=False,
            lifespan="off",
            interface="asgi3",
            proxy_headers=False,
            timeout_graceful_shutdown=2,
            timeout_keep_alive=30,
        )
        server = uvicorn.Server(config)
        self._server = server
        self._thread = threading.Thread(
            target=server.run, kwargs={"sockets": [sock]}, name="standin-service", daemon=True
        )
        self._thread.start()
        deadline = time.monotonic() + 30
        while not server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("stand-in service did not start")
            time.sleep(0.01)
        return self

    def stop(self) -> None:
        server, thread, sock = self._server, self._thread, self._sock
        self._server = self._thread = self._sock = None
        if server is not None:
            server.should_exit = True
        if thread is not None:
            thread.join(10)
            if thread.is_alive() and server is not None:
                server.force_exit = True
                thread.join(5)
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass

    def __enter__(self) -> "ServiceCore":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # -- per-test state ----------------------------------------------------

    def _reset_state(self) -> None:
        with self._lock:
            self._prefix = f"g{next(self._gen)}-{secrets.token_hex(3)}/"
            self._policy = _Policy()
            self._expiry = self.DEFAULT_EXPIRY
            # organisation -> {digest: size or None}: what one organisation
            # holds tells another nothing.
            self._held: dict[str, dict[str, Optional[int]]] = {}
            self._jobs: dict[str, _Job] = {}
            self._uploads: dict[str, _Upload] = {}
            self._data: dict[str, _DataObject] = {}
            self._orgs: dict[str, _OrgState] = {}
            self._overrides = []
            self._log = []
            self._keys = {self.api_key: self.org}
            self._data_redirect = False
            self._check_uploads = True
            self._verified = {}
            self._tick = itertools.count(1)

    def reset(self) -> None:
        """Forget every job, blob, data key, pool item, override and log entry,
        restore the default policy and expiry, and clear what the previous
        test left in the store (objects and unfinished multipart uploads)."""
        old_prefix = self._prefix
        self._reset_state()
        self._purge_prefix(old_prefix)

    def _purge_prefix(self, prefix: str) -> None:
        # Every test writes under a fresh prefix, so leftovers can never make a
        # later test pass; deleting them only keeps the store small.
        try:
            paginator = self._s3.get_paginator("list_objects_v2")
            for page in paginator.paginate(Bucket=self.bucket, Prefix=prefix):
                objs = [{"Key": o["Key"]} for o in page.get("Contents", [])]
                for i in range(0, len(objs), 1000):
                    self._s3.delete_objects(Bucket=self.bucket, Delete={"Objects": objs[i:i + 1000], "Quiet": True})
        except Exception:
            pass
        try:
            for up in self._s3.list_multipart_uploads(Bucket=self.bucket, Prefix=prefix).get("Uploads", []):
                try:
                    self._s3.abort_multipart_upload(Bucket=self.bucket, Key=up["Key"], UploadId=up["UploadId"])
                except Exception:
                    pass
        except Exception:
            pass

    def set_policy(
        self,
        enabled: bool = True,
        *,
        protocol: Optional[int] = 2,
        threshold: Optional[int] = None,
        part_size: Optional[int] = None,
        checksum_parts: bool = False,
        presign_endpoint: bool = True,
    ) -> None:
        """The multipart policy of the manifest reply.  `threshold` and
        `part_size` None send null (the client's own defaults apply);
        `presign_endpoint=False` leaves "presign_endpoint" out."""
        with self._lock:
            self._policy = _Policy(enabled, protocol, threshold, part_size, checksum_parts, presign_endpoint)

    def set_url_expiry(self, seconds: int) -> None:
        """Lifetime of every presigned URL minted from now on."""
        if int(seconds) < 1:
            raise ValueError("expiry must be at least 1 second")
        with self._lock:
            self._expiry = int(seconds)

    def add_key(self, api_key: str, org: str) -> None:
        """Another API key, belonging to `org` (for 403 tests)."""
        with self._lock:
            self._keys[api_key] = org

    def add_job(self, job_id: str, *, org: Optional[str] = None) -> None:
        """Make a job known without a manifest (jobs are otherwise created by
        their first manifest or by add_artifact)."""
        with self._lock:
            self._job_for_setter(job_id, org)

    def _job_for_setter(self, job_id: str, org: Optional[str]) -> _Job:
        job = self._jobs.get(job_id)
        if job is None:
            job = self._jobs[job_id] = _Job(job_id, org or self.org)
        elif org is not None:
            job.org = org
        return job

    def job_state(self, job_id: str) -> Optional[dict]:
        """What the service knows of a job: manifest, requested digests,
        completed, acks (None for an unknown job)."""
        with self._lock:
            job = self._jobs.get(job_id)
            if job is None:
                return None
            return {
                "org": job.org,
                "manifest": job.manifest,
                "requested": set(job.requested),
                "completed": job.completed,
                "acks": job.acks,
                "artifacts": list(job.artifacts),
            }

    @property
    def prefix(self) -> str:
        """The store key prefix of the current test's objects."""
        return self._prefix

    def open_uploads(self) -> list:
        """Unfinished multipart uploads in the store under this test's prefix,
        as (key, upload id) pairs."""
        resp = self._s3.list_multipart_uploads(Bucket=self.bucket, Prefix=self._prefix)
        return [(u["Key"], u["UploadId"]) for u in resp.get("Uploads", [])]

    def _get_bytes(self, key: str) -> Optional[bytes]:
        try:
            return self._s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()
        except Exception as exc:
            code, _ = _client_error_code(exc)
            if code in ("NoSuchKey", "404", "NotFound"):
                return None
            raise

    # -- request log and overrides ----------------------------------------

    @property
    def log(self) -> list:
        with self._lock:
            return list(self._log)

    def clear_log(self) -> None:
        with self._lock:
            self._log = []

    def calls(self, endpoint: Optional[str] = None, *, job_id: Optional[str] = None) -> list:
        """Logged requests, optionally only those of one endpoint or job."""
        if endpoint is not None and endpoint not in ENDPOINTS:
            raise ValueError(f"unknown endpoint {endpoint!r}")
        return [
            r
            for r in self.log
            if (endpoint is None or r.endpoint == endpoint) and (job_id is None or r.params.get("job") == job_id)
        ]

    def override(
        self,
        endpoint: str,
        reply: Any = None,
        *,
        status: int = 200,
        json: Any = _UNSET,
        body: Optional[bytes] = None,
        headers: Optional[dict] = None,
        times: Optional[int] = None,
        skip: int = 0,
    ) -> Override:
        """Answer requests of `endpoint` with an injected reply.

        Fixed reply: `status` with `json` (default {"detail": "injected <status>"}
        for 400 and above, {} below) or raw `body` bytes.  Callable reply:
        `reply(call)` gets a `Call` and returns None (normal handling), a
        `(status, json)` pair, any other JSON value (sent with 200), or a
        Starlette Response; `call.default()` runs the normal handling and
        returns its (status, body) so a test can edit it.  The override lets
        the first `skip` matching requests through, then applies to `times`
        requests (None: all).  Applied after the key check."""
        if endpoint not in ENDPOINTS:
            raise ValueError(f"unknown endpoint {endpoint!r}; one of {sorted(ENDPOINTS)}")
        ov = Override(endpoint, reply, status, json, body, headers, times, skip, _service=self)
        with self._lock:
            self._overrides.append(ov)
        return ov

    def clear_overrides(self) -> None:
        with self._lock:
            self._overrides = []

    def _remove_override(self, ov: Override) -> None:
        with self._lock:
            self._overrides = [o for o in self._overrides if o is not ov]

    def _take_override(self, endpoint: str) -> Optional[Override]:
        with self._lock:
            for ov in self._overrides:
                if ov.endpoint != endpoint:
                    continue
                if ov.times is not None and ov.hits >= ov.times:
                    continue
                ov.seen += 1
                if ov.seen <= ov.skip:
                    continue
                ov.hits += 1
                return ov
        return None

    # -- ASGI --------------------------------------------------------------

    async def _asgi(self, scope: dict, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return
        request = Request(scope, receive)
        raw_path = scope.get("raw_path") or scope["path"].encode("utf-8")
        raw_path = raw_path.split(b"?", 1)[0]
        path_text = raw_path.decode("latin-1")
        query = dict(parse_qsl(scope.get("query_string", b"").decode("latin-1"), keep_blank_values=True))
        method = scope["method"]
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope["headers"]}
        authz = headers.get("authorization")
        endpoint: Optional[str] = None
        params: dict = {}
        decoded: Any = None
        body = b""
        overridden = False
        try:
            body = await request.body()
        except ClientDisconnect:
            # Nobody is left to answer; the log still shows the attempt.
            entry = LoggedRequest(method, path_text, query, None, None, {}, 499, authz, 0)
            with self._lock:
                self._log.append(entry)
            return
        try:
            endpoint, params = _match(method, _split_raw_path(raw_path))
            org = None
            if endpoint not in _NO_AUTH:
                org = self._authenticate(authz)
            if body and endpoint != "data_upload":
                try:
                    decoded = json.loads(body)
                except ValueError:
                    raise ServiceError(400, "Request body is not valid JSON")
            call = Call(self, endpoint, method, path_text, query, params, body, decoded, org, headers)
            ov = self._take_override(endpoint)
            if ov is not None:
                overridden = True
                response = await run_in_threadpool(self._apply_override, ov, call)
            else:
                response = await run_in_threadpool(self._run_handler, call)
        except ServiceError as exc:
            response = JSONResponse(exc.body(), status_code=exc.status)
            if exc.status == 401:
                response.headers["WWW-Authenticate"] = "Bearer"
        except Exception as exc:  # a fault of the stand-in itself: say so plainly
            _log.exception("stand-in service failed on %s %s", method, path_text)
            response = JSONResponse({"detail": f"stand-in service error: {type(exc).__name__}: {exc}"}, status_code=500)
        if endpoint == "data_upload":
            decoded = None
        entry = LoggedRequest(
            method, path_text, query, decoded, endpoint, params, response.status_code, authz, len(body), overridden
        )
        with self._lock:
            self._log.append(entry)
        await response(scope, receive, send)

    def _authenticate(self, authz: Optional[str]) -> str:
        if not authz:
            raise ServiceError(401, "Not authenticated")
        scheme, _, token = authz.partition(" ")
        if scheme.lower() != "bearer" or not token:
            raise ServiceError(401, "Not authenticated")
        with self._lock:
            org = self._keys.get(token)
        if org is None:
            raise ServiceError(401, "Invalid API key")
        return org

    def _run_handler(self, call: Call) -> Response:
        return _to_response(*call.default())

    def _apply_override(self, ov: Override, call: Call) -> Response:
        if callable(ov.reply):
            out = ov.reply(call)
            if out is None:
                return self._run_handler(call)
            if isinstance(out, Response):
                return out
            if isinstance(out, tuple) and len(out) == 2 and isinstance(out[0], int):
                return _to_response(out[0], out[1])
            return _to_response(200, out)
        if ov.body is not None:
            resp = Response(ov.body, status_code=ov.status, media_type="application/json")
        else:
            payload = ov.json
            if payload is _UNSET:
                payload = {"detail": f"injected {ov.status}"} if ov.status >= 400 else {}
            resp = _to_response(ov.status, payload)
        for k, v in (ov.headers or {}).items():
            resp.headers[k] = v
        return resp

    # -- shared pieces of the handlers -------------------------------------

    def _now(self) -> float:
        return time.time()

    def _org(self, org: str) -> _OrgState:
        st = self._orgs.get(org)
        if st is None:
            st = self._orgs[org] = _OrgState()
        return st

    def _item(self, sha: str, relpath: str, size: Any, *, kind: str = "blob", **more: Any) -> dict:
        item = {"sha256": sha, "relpath": relpath, "size_bytes": size if isinstance(size, int) else 0, "kind": kind}
        item.update(more)
        item["added_at"] = self._now()
        item["_seq"] = next(self._tick)
        return item

    @property
    def sign_endpoint(self) -> str:
        return self._sign_endpoint

    @sign_endpoint.setter
    def sign_endpoint(self, url: str) -> None:
        """Presigned URLs name `url` from now on.  Its signer is made here, as
        a real service has its own ready before it answers: made on the first
        request that presigns, it would add a client's construction (a tenth
        of a second or more) to that one reply."""
        url = url.rstrip("/")
        self._sign_endpoint = url
        self._signer()

    def _signer(self, direct: bool = False) -> Any:
        endpoint = self.store.endpoint.rstrip("/") if direct else self.sign_endpoint
        with self._lock:
            cli = self._signers.get(endpoint)
            if cli is None:
                cli = self._signers[endpoint] = self.store.client(endpoint)
            return cli

    def _presign(self, op: str, params: dict, *, direct: bool = False) -> str:
        with self._lock:
            expiry = self._expiry
        return self._signer(direct).generate_presigned_url(
            op, Params={"Bucket": self.bucket, **params}, ExpiresIn=expiry
        )

    def _job(self, call: Call, *, create: bool = False) -> _Job:
        job_id = call.params["job"]
        with self._lock:
            job = self._jobs.get(job_id)
            if job is None:
                if not create or not job_id:
                    raise ServiceError(404, f"Job {job_id!r} not found")
                job = self._jobs[job_id] = _Job(job_id, call.org)
            if job.org != call.org:
                raise ServiceError(403, f"Job {job_id!r} belongs to another organization")
            return job

    def _corporate_org(self, call: Call) -> _OrgState:
        wanted = call.query.get("org_id")
        if wanted and wanted != call.org:
            raise ServiceError(403, f"Not a member of organization {wanted!r}")
        return self._org(call.org)

    @staticmethod
    def _body(call: Call) -> dict:
        if not isinstance(call.json, dict):
            raise ServiceError(422, "Request body must be a JSON object")
        return call.json

    @staticmethod
    def _field(body: dict, name: str, typ: Any, *, required: bool = True) -> Any:
        if name not in body or body[name] is None:
            if required:
                raise ServiceError(422, f"Field {name!r} is required")
            return None
        value = body[name]
        if not isinstance(value, typ) or (typ is int and isinstance(value, bool)):
            raise ServiceError(422, f"Field {name!r} has the wrong type")
        return value

    @staticmethod
    def _sha(value: Any, what: str = "sha") -> str:
        if not isinstance(value, str) or not _SHA_RE.fullmatch(value):
            raise ServiceError(422, f"{what} must be 64 lower-case hex digits, got {value!r}")
        return value

    @staticmethod
    def _part_numbers(body: dict) -> list:
        pns = ServiceCore._field(body, "part_numbers", list)
        for pn in pns:
            if not isinstance(pn, int) or isinstance(pn, bool) or not 1 <= pn <= 10000:
                raise ServiceError(422, f"Invalid part number {pn!r}")
        return pns

    def _upload_record(
        self, body: dict, kind: str, name_field: str, org: str, job: Optional[str] = None
    ) -> tuple[str, _Upload]:
        upload_id = self._field(body, "upload_id", str)
        name = self._field(body, name_field, str)
        with self._lock:
            up = self._uploads.get(upload_id)
        # An upload of another job or organisation is answered exactly like
        # one that never existed: an upload id opens nothing but its own upload.
        if up is None or up.kind != kind or up.org != org or up.job != job:
            raise ServiceError(404, f"NoSuchUpload: unknown upload id {upload_id!r}")
        if up.name != name:
            raise ServiceError(404, f"NoSuchUpload: upload {upload_id!r} is not for {name!r}")
        return upload_id, up

    @staticmethod
    def _completion_list(up: _Upload, parts: Any) -> list:
        """The completion list as the store takes it, after the checks the
        store itself would not make: every ETag bare, every part number from
        1 to the last listed exactly once."""
        if not isinstance(parts, list) or not parts:
            raise ServiceError(422, "Field 'parts' must be a non-empty list")
        out = []
        seen: set = set()
        for p in parts:
            if not isinstance(p, dict):
                raise ServiceError(422, "Each part must be an object")
            pn, etag = p.get("PartNumber"), p.get("ETag")
            if not isinstance(pn, int) or isinstance(pn, bool) or not isinstance(etag, str):
                raise ServiceError(422, f"Bad part record {p!r}")
            if etag.startswith('"') or etag.endswith('"'):
                raise ServiceError(400, f"InvalidPart: the ETag of part {pn} is sent with its quotes: {etag!r}")
            if pn in seen:
                raise ServiceError(400, f"InvalidPartOrder: part {pn} is listed more than once")
            seen.add(pn)
            # The store wants the quoted form it handed out; clients send it bare.
            rec = {"PartNumber": pn, "ETag": f'"{etag}"'}
            ck = p.get("ChecksumSHA256")
            if up.checksum and ck:
                rec["ChecksumSHA256"] = ck
            out.append(rec)
        skipped = sorted(set(range(1, max(seen) + 1)) - seen)
        if skipped:
            raise ServiceError(400, f"InvalidPart: part {skipped[0]} is missing from the completion list")
        return out

    def _complete_in_store(self, upload_id: str, up: _Upload, parts: Any) -> dict:
        out = self._completion_list(up, parts)
        try:
            resp = self._s3.complete_multipart_upload(
                Bucket=self.bucket, Key=up.key, UploadId=upload_id, MultipartUpload={"Parts": out}
            )
        except Exception as exc:
            code, msg = _client_error_code(exc)
            if code == "NoSuchUpload":
                with self._lock:
                    self._uploads.pop(upload_id, None)
                raise ServiceError(404, f"NoSuchUpload: {msg}")
            if code is None:
                raise
            raise ServiceError(400, f"{code}: {msg}")
        with self._lock:
            self._uploads.pop(upload_id, None)
        return resp

    def _abort_in_store(self, upload_id: str, up: _Upload) -> None:
        try:
            self._s3.abort_multipart_upload(Bucket=self.bucket, Key=up.key, UploadId=upload_id)
        except Exception as exc:
            code, msg = _client_error_code(exc)
            if code != "NoSuchUpload":
                raise
        finally:
            with self._lock:
                self._uploads.pop(upload_id, None)

    def _object_size(self, key: str) -> Optional[int]:
        try:
            return int(self._s3.head_object(Bucket=self.bucket, Key=key)["ContentLength"])
        except Exception as exc:
            code, _ = _client_error_code(exc)
            if code in ("NoSuchKey", "404", "NotFound"):
                return None
            raise
