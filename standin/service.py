"""The stand-in for the remote service: a small Starlette app served by uvicorn
on a background thread, speaking real HTTP on a loopback port.

It keeps its state in memory, presigns real URLs for the local store (SigV4,
path style) and checks uploads against the store itself, so a client that
sends the wrong bytes fails here as it would against production.  Tests steer
it through the setters below and through `override`; see standin/README.md.
"""

from __future__ import annotations

import base64
import binascii
import concurrent.futures
import hashlib
import io
import itertools
import json
import logging
import os
import re
import secrets
import socket
import threading
import time
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional
from urllib.parse import parse_qsl, quote, unquote_to_bytes

from starlette.concurrency import run_in_threadpool
from starlette.requests import ClientDisconnect, Request
from starlette.responses import JSONResponse, RedirectResponse, Response, StreamingResponse

__all__ = ["Service", "ServiceError", "Call", "LoggedRequest", "Override", "ENDPOINTS", "encode_segment"]

_log = logging.getLogger("standin.service")
_SHA_RE = re.compile(r"[0-9a-f]{64}")
_UNSET: Any = object()
_READ_CHUNK = 8 * 1024 * 1024


def encode_segment(value: str) -> str:
    """Percent-encode one path segment the way the clients do ("." and ".." too)."""
    enc = quote(value, safe="")
    if value in (".", ".."):
        enc = enc.replace(".", "%2E")
    return enc


def _checksum_b64(sha_hex: str) -> str:
    return base64.b64encode(bytes.fromhex(sha_hex)).decode("ascii")


def _is_checksum_b64(text: Any) -> bool:
    if not isinstance(text, str) or len(text) != 44:
        return False
    try:
        return len(base64.b64decode(text, validate=True)) == 32
    except (binascii.Error, ValueError):
        return False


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

    service: "Service"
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


@dataclass
class Artifact:
    """An output a job offers for download."""

    relpath: str
    key: str  # object key in the store
    data: bytes  # the bytes stored (the zip archive for a directory)
    sha256: Optional[str]  # what the manifest states, None for no entry
    is_directory: bool
    save_to: Any = _UNSET
    direct: bool = False
    url: Any = _UNSET
    extra: dict = field(default_factory=dict)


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


# ---------------------------------------------------------------------------


class Service:
    """The stand-in service.

    `store` is the running `Store` (any object with `.client(endpoint=None)`,
    `.bucket` and `.endpoint` will do); `sign_endpoint` is the address written
    into presigned URLs (the fault proxy's URL in tests, the store's own for
    benches); `api_key` belongs to organisation `org`.
    """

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
        self.sign_endpoint = (sign_endpoint or store.endpoint).rstrip("/")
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

    def start(self) -> "Service":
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

    def __enter__(self) -> "Service":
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

    def hold_blobs(self, *shas: str, size: Optional[int] = None, org: Optional[str] = None) -> None:
        """Blobs the service already holds for `org` (the bed's own by
        default): that organisation's manifests list them under "skip" and
        its multipart creates answer {"skip": true}."""
        with self._lock:
            held = self._held_by(org or self.org)
            for sha in shas:
                held[sha] = size

    def drop_blobs(self, *shas: str, org: Optional[str] = None) -> None:
        with self._lock:
            held = self._held_by(org or self.org)
            for sha in shas:
                held.pop(sha, None)

    def held_blobs(self, org: Optional[str] = None) -> set:
        with self._lock:
            return set(self._held_by(org or self.org))

    def _held_by(self, org: str) -> dict:
        held = self._held.get(org)
        if held is None:
            held = self._held[org] = {}
        return held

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

    def add_artifact(
        self,
        job_id: str,
        relpath: str,
        data: Optional[bytes] = None,
        *,
        files: Any = None,
        sha256: Any = True,
        save_to: Any = _UNSET,
        direct: bool = False,
        url: Any = _UNSET,
        extra: Optional[dict] = None,
        org: Optional[str] = None,
    ) -> Artifact:
        """Offer an output of `job_id` for download.

        Give `data` (bytes) for a file, or `files` for a directory offered as a
        zip archive: a mapping {member name: bytes} or a local directory path.
        `sha256`: True states the digest of the stored bytes, False leaves the
        entry out, a string is stated as given.  `save_to`, when given, is put
        in the record as is.  `direct=True` signs the URL for the store rather
        than the proxy; `url` replaces the download URL outright ("" or None
        included); `extra` is merged into the record last.  The bytes are put
        in the store now."""
        if (data is None) == (files is None):
            raise ValueError("give exactly one of data= and files=")
        if files is not None:
            payload = _zip_bytes(files)
            is_dir = True
        else:
            payload = bytes(data)
            is_dir = False
        if sha256 is True:
            digest: Optional[str] = hashlib.sha256(payload).hexdigest()
        elif sha256 in (False, None):
            digest = None
        else:
            digest = sha256
        with self._lock:
            job = self._job_for_setter(job_id, org)
            # The key never depends on the relpath: tests offer unsafe ones.
            key = f"{self._prefix}outputs/{secrets.token_hex(8)}"
        self._s3.put_object(Bucket=self.bucket, Key=key, Body=payload)
        art = Artifact(relpath, key, payload, digest, is_dir, save_to, direct, url, dict(extra or {}))
        with self._lock:
            job.artifacts.append(art)
        return art

    def set_upload_check(self, enabled: bool = True) -> None:
        """uploads/complete re-reads every requested blob from the store and
        hashes it (the default).  Benches of large uploads may turn that off;
        the store is then only asked whether each object exists."""
        with self._lock:
            self._check_uploads = bool(enabled)

    def set_data_redirect(self, redirect: bool = True) -> None:
        """GET /v1/data/{key}: answer 307 to a presigned store GET (True) or
        the bytes themselves (False, the default)."""
        with self._lock:
            self._data_redirect = bool(redirect)

    def put_data(self, data: bytes, *, org: Optional[str] = None) -> str:
        """Store bytes under a new data key, as a finished upload would."""
        key = "dk-" + secrets.token_hex(12)
        with self._lock:
            okey = f"{self._prefix}data/{key}"
        self._s3.put_object(Bucket=self.bucket, Key=okey, Body=data)
        with self._lock:
            self._data[key] = _DataObject(org or self.org, okey, "stored", len(data))
        return key

    def data_keys(self) -> dict:
        """{data key: "pending" or "stored"} of the keys the service knows."""
        with self._lock:
            return {k: v.state for k, v in self._data.items()}

    def add_dataset(
        self,
        name: Any,
        blobs: Any = (),
        *,
        id: Optional[str] = None,
        org: Optional[str] = None,
        hold: bool = True,
        extra: Optional[dict] = None,
    ) -> str:
        """A team-pool dataset.  `blobs` are records kept exactly as given
        (normally {"sha256", "relpath", "size_bytes"}); with `hold` their
        valid digests count as held by the service.  Returns the dataset id."""
        ds_id = id if id is not None else "ds-" + secrets.token_hex(6)
        with self._lock:
            org = org or self.org
            st = self._org(org)
            rec = {"id": ds_id, "name": name, "blobs": [dict(b) for b in blobs], "created_at": self._now()}
            rec.update(extra or {})
            st.datasets[ds_id] = rec
            for b in rec["blobs"]:
                sha = b.get("sha256")
                if isinstance(sha, str) and _SHA_RE.fullmatch(sha):
                    st.items.append(self._item(sha, b.get("relpath") or sha, b.get("size_bytes")))
                    if hold:
                        self._held_by(org).setdefault(
                            sha, b.get("size_bytes") if isinstance(b.get("size_bytes"), int) else None
                        )
        return ds_id

    def add_environment(
        self,
        name: str,
        pip_packages: Any = (),
        *,
        python_version: Optional[str] = None,
        base_image: Optional[str] = None,
        description: Optional[str] = None,
        org: Optional[str] = None,
    ) -> dict:
        with self._lock:
            return self._save_env(
                self._org(org or self.org),
                {
                    "name": name,
                    "pip_packages": list(pip_packages),
                    "python_version": python_version,
                    "base_image": base_image,
                    "description": description,
                },
            )

    def environments(self, org: Optional[str] = None) -> dict:
        with self._lock:
            return {k: dict(v) for k, v in self._org(org or self.org).environments.items()}

    def pool_items(self, org: Optional[str] = None) -> list:
        with self._lock:
            return [dict(i) for i in self._org(org or self.org).items]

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

    # -- store helpers for tests ------------------------------------------

    def blob_key(self, sha: str, org: Optional[str] = None) -> str:
        """The store key of a blob of `org` (the bed's own by default): each
        organisation's uploads land under keys of its own, so one cannot
        overwrite what another uploaded."""
        return f"{self._prefix}{encode_segment(org or self.org)}/blobs/{sha}"

    def data_object_key(self, data_key: str) -> str:
        return f"{self._prefix}data/{data_key}"

    @property
    def prefix(self) -> str:
        """The store key prefix of the current test's objects."""
        return self._prefix

    def stored_blob(self, sha: str, org: Optional[str] = None) -> Optional[bytes]:
        return self._get_bytes(self.blob_key(sha, org))

    def stored_data(self, data_key: str) -> Optional[bytes]:
        return self._get_bytes(self.data_object_key(data_key))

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
        pns = Service._field(body, "part_numbers", list)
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

    def _check_blob(self, org: str, sha: str, size: Optional[int]) -> Optional[str]:
        """None when the store holds `size` bytes hashing to `sha` for `org`,
        else the fault."""
        key = self.blob_key(sha, org)
        with self._lock:
            check = self._check_uploads
        if not check:
            stored = self._object_size(key)
            if stored is None:
                return "missing"
            return _size_fault(stored, size)
        try:
            obj = self._s3.get_object(Bucket=self.bucket, Key=key)
        except Exception as exc:
            code, _ = _client_error_code(exc)
            if code in ("NoSuchKey", "404", "NotFound"):
                return "missing"
            raise
        fault = _size_fault(int(obj["ContentLength"]), size)
        if fault is not None:
            obj["Body"].close()
            return fault
        etag = obj.get("ETag") or ""
        with self._lock:
            if etag and (key, etag) in self._verified:
                obj["Body"].close()
                return self._verified[(key, etag)]
        h = hashlib.sha256()
        body = obj["Body"]
        try:
            for chunk in iter(lambda: body.read(_READ_CHUNK), b""):
                h.update(chunk)
        finally:
            body.close()
        got = h.hexdigest()
        fault = None if got == sha else f"content hashes to {got}"
        if etag:
            with self._lock:
                self._verified[(key, etag)] = fault
        return fault

    # -- job workspace -----------------------------------------------------

    def _h_manifest(self, call: Call) -> Any:
        body = self._body(call)
        files = body.get("files", [])
        if not isinstance(files, list):
            raise ServiceError(422, "Field 'files' must be a list")
        sizes: dict = {}
        relpaths: dict = {}
        for f in files:
            if not isinstance(f, dict):
                raise ServiceError(422, "Each file must be an object")
            sha = self._sha(f.get("sha256"), "files[].sha256")
            rel = f.get("relpath")
            if not isinstance(rel, str) or not rel:
                raise ServiceError(422, "files[].relpath must be non-empty text")
            size = f.get("size")
            if not isinstance(size, int) or isinstance(size, bool) or size < 0:
                raise ServiceError(422, "files[].size must be a non-negative integer")
            sizes.setdefault(sha, size)
            relpaths[rel] = sha
        job = self._job(call, create=True)
        with self._lock:
            held = set(self._held_by(job.org))
            pol = self._policy
            job.manifest = body
            job.sizes = sizes
            job.relpaths = relpaths
            job.completed = False
            need = [s for s in sizes if s not in held]
            job.requested = set(need)
        put_urls = {s: self._presign("put_object", {"Key": self.blob_key(s, job.org)}) for s in need}
        enc = encode_segment(job.job_id)
        base = f"/v1/jobs/{enc}/workspace"
        mp: dict = {
            "enabled": pol.enabled,
            "upload_protocol": pol.protocol,
            "threshold_bytes": pol.threshold,
            "part_size_bytes": pol.part_size,
            "checksum_parts": pol.checksum_parts,
        }
        if pol.presign_endpoint:
            mp["presign_endpoint"] = base + "/blobs/presign"
        mp.update(
            {
                "create_endpoint": base + "/multipart/create",
                "presign_parts_endpoint": base + "/multipart/presign-parts",
                "complete_endpoint": base + "/multipart/complete",
                "abort_endpoint": base + "/multipart/abort",
            }
        )
        return {
            "job_id": job.job_id,
            "put_urls": put_urls,
            "skip": sorted(s for s in sizes if s in held),
            "multipart": mp,
        }

    def _h_uploads_complete(self, call: Call) -> Any:
        job = self._job(call)
        with self._lock:
            wanted = sorted(job.requested)
            sizes = [job.sizes.get(s) for s in wanted]
        faults: dict = {}
        if wanted:
            with concurrent.futures.ThreadPoolExecutor(min(16, len(wanted))) as pool:
                checks = pool.map(self._check_blob, [job.org] * len(wanted), wanted, sizes)
                for sha, fault in zip(wanted, checks):
                    if fault is not None:
                        faults[sha] = fault
        if faults:
            listed = ", ".join(f"{s} ({why})" for s, why in faults.items())
            raise ServiceError(409, f"Blobs missing or wrong in storage: {listed}", blobs=faults)
        with self._lock:
            held = self._held_by(job.org)
            for sha in wanted:
                held[sha] = job.sizes.get(sha)
            job.completed = True
        return {"job_id": job.job_id, "status": "uploaded", "blobs": len(wanted)}

    def _h_presign(self, call: Call) -> Any:
        job = self._job(call)
        body = self._body(call)
        shas = self._field(body, "shas", list)
        for s in shas:
            self._sha(s, "shas[]")
        with self._lock:
            held = set(self._held_by(job.org))
        urls = {}
        for s in shas:
            if s in held:
                continue
            # The client sends the whole-object checksum with every PUT of this path.
            key = self.blob_key(s, job.org)
            urls[s] = self._presign("put_object", {"Key": key, "ChecksumSHA256": _checksum_b64(s)})
        return {"urls": urls, "skip": [s for s in shas if s in held]}

    def _h_mp_create(self, call: Call) -> Any:
        job = self._job(call)
        sha = self._sha(self._field(self._body(call), "sha", str))
        with self._lock:
            if sha in self._held_by(job.org):
                return {"skip": True}
            checksum = self._policy.checksum_parts
        key = self.blob_key(sha, job.org)
        extra = {"ChecksumAlgorithm": "SHA256"} if checksum else {}
        resp = self._s3.create_multipart_upload(Bucket=self.bucket, Key=key, **extra)
        upload_id = resp["UploadId"]
        with self._lock:
            self._uploads[upload_id] = _Upload("blob", key, sha, call.org, checksum, job.job_id)
        return {"skip": False, "upload_id": upload_id}

    def _h_mp_presign_parts(self, call: Call) -> Any:
        job = self._job(call)
        body = self._body(call)
        upload_id, up = self._upload_record(body, "blob", "sha", call.org, job.job_id)
        pns = self._part_numbers(body)
        checksums = self._field(body, "checksums", dict, required=False) or {}
        with self._lock:
            mode = self._policy.checksum_parts or up.checksum
        urls = {}
        for pn in pns:
            params = {"Key": up.key, "UploadId": upload_id, "PartNumber": pn}
            ck = checksums.get(str(pn))
            if mode and ck is not None:
                if not _is_checksum_b64(ck):
                    raise ServiceError(422, f"checksums[{pn!r}] is not a base64 SHA-256")
                # Signed only where the client will send the header.
                params["ChecksumSHA256"] = ck
            urls[str(pn)] = self._presign("upload_part", params)
        return {"urls": urls}

    def _h_mp_complete(self, call: Call) -> Any:
        job = self._job(call)
        body = self._body(call)
        upload_id, up = self._upload_record(body, "blob", "sha", call.org, job.job_id)
        resp = self._complete_in_store(upload_id, up, body.get("parts"))
        return {"status": "completed", "sha": up.name, "etag": (resp.get("ETag") or "").strip('"')}

    def _h_mp_abort(self, call: Call) -> Any:
        job = self._job(call)
        body = self._body(call)
        upload_id, up = self._upload_record(body, "blob", "sha", call.org, job.job_id)
        self._abort_in_store(upload_id, up)
        return {"status": "aborted"}

    # -- job outputs -------------------------------------------------------

    def _h_outputs_manifest(self, call: Call) -> Any:
        job = self._job(call)
        with self._lock:
            arts = list(job.artifacts)
        out = []
        for a in arts:
            rec: dict = {"relpath": a.relpath}
            if a.save_to is not _UNSET:
                rec["save_to"] = a.save_to
            rec["size"] = len(a.data)
            if a.sha256 is not None:
                rec["sha256"] = a.sha256
            rec["is_directory"] = a.is_directory
            if a.url is _UNSET:
                rec["download_url"] = self._presign("get_object", {"Key": a.key}, direct=a.direct)
            else:
                rec["download_url"] = a.url
            rec.update(a.extra)
            out.append(rec)
        return {"job_id": job.job_id, "artifacts": out}

    def _h_outputs_ack(self, call: Call) -> Any:
        job = self._job(call)
        with self._lock:
            job.acks += 1
        return {"status": "acknowledged"}

    # -- data store --------------------------------------------------------

    def _new_data_key(self, org: str) -> tuple[str, str]:
        key = "dk-" + secrets.token_hex(12)
        with self._lock:
            okey = f"{self._prefix}data/{key}"
            self._data[key] = _DataObject(org, okey, "pending")
        return key, okey

    def _data_object(self, key: str, org: Optional[str]) -> _DataObject:
        with self._lock:
            obj = self._data.get(key)
        if obj is None:
            raise ServiceError(404, f"Data key {key!r} not found")
        if org is not None and obj.org != org:
            raise ServiceError(403, "Data key belongs to another organization")
        return obj

    def _h_data_upload_init(self, call: Call) -> Any:
        key, okey = self._new_data_key(call.org)
        return {"data_key": key, "put_url": self._presign("put_object", {"Key": okey})}

    def _h_data_upload_complete(self, call: Call) -> Any:
        body = self._body(call)
        key = self._field(body, "data_key", str)
        size = self._field(body, "size", int, required=False)
        obj = self._data_object(key, call.org)
        actual = self._object_size(obj.key)
        if actual is None:
            raise ServiceError(409, f"Data key {key!r}: nothing was uploaded")
        if size is not None and size != actual:
            raise ServiceError(409, f"Data key {key!r}: {actual} bytes stored, {size} announced")
        with self._lock:
            obj.state, obj.size = "stored", actual
        return {"data_key": key, "size": actual, "status": "stored"}

    def _h_data_upload(self, call: Call) -> Any:
        if "content-length" not in call.headers:
            # A streamed upload declares its length, as storage requires of a PUT.
            raise ServiceError(411, "Length Required: the upload must declare its Content-Length")
        key, okey = self._new_data_key(call.org)
        self._s3.put_object(Bucket=self.bucket, Key=okey, Body=call.body)
        with self._lock:
            obj = self._data[key]
            obj.state, obj.size = "stored", len(call.body)
        return {"data_key": key, "size": len(call.body)}

    def _h_data_mp_init(self, call: Call) -> Any:
        key, okey = self._new_data_key(call.org)
        upload_id = self._s3.create_multipart_upload(Bucket=self.bucket, Key=okey)["UploadId"]
        with self._lock:
            self._uploads[upload_id] = _Upload("data", okey, key, call.org, False)
        return {"data_key": key, "upload_id": upload_id}

    def _h_data_mp_presign(self, call: Call) -> Any:
        body = self._body(call)
        upload_id, up = self._upload_record(body, "data", "data_key", call.org)
        pns = self._part_numbers(body)
        return {
            "urls": {
                str(pn): self._presign("upload_part", {"Key": up.key, "UploadId": upload_id, "PartNumber": pn})
                for pn in pns
            }
        }

    def _h_data_mp_complete(self, call: Call) -> Any:
        body = self._body(call)
        upload_id, up = self._upload_record(body, "data", "data_key", call.org)
        size = self._field(body, "size", int, required=False)
        self._complete_in_store(upload_id, up, body.get("parts"))
        actual = self._object_size(up.key)
        if actual is None or (size is not None and size != actual):
            raise ServiceError(409, f"Data key {up.name!r}: {actual} bytes stored, {size} announced")
        with self._lock:
            obj = self._data.get(up.name)
            if obj is not None:
                obj.state, obj.size = "stored", actual
        return {"data_key": up.name, "size": actual, "status": "stored"}

    def _h_data_mp_abort(self, call: Call) -> Any:
        body = self._body(call)
        upload_id, up = self._upload_record(body, "data", "data_key", call.org)
        self._abort_in_store(upload_id, up)
        with self._lock:
            obj = self._data.get(up.name)
            if obj is not None and obj.state == "pending":
                del self._data[up.name]
        return {"status": "aborted"}

    def _h_data_delete(self, call: Call) -> Any:
        key = call.params["key"]
        obj = self._data_object(key, call.org)
        self._s3.delete_object(Bucket=self.bucket, Key=obj.key)
        with self._lock:
            self._data.pop(key, None)
        return {"deleted": key}

    def _h_data_get(self, call: Call) -> Any:
        key = call.params["key"]
        obj = self._data_object(key, None)
        with self._lock:
            redirect = self._data_redirect
        if redirect:
            return RedirectResponse(self._presign("get_object", {"Key": obj.key}), status_code=307)
        try:
            resp = self._s3.get_object(Bucket=self.bucket, Key=obj.key)
        except Exception as exc:
            code, _ = _client_error_code(exc)
            if code in ("NoSuchKey", "404", "NotFound"):
                raise ServiceError(404, f"Data key {key!r} has no stored bytes")
            raise
        stream = resp["Body"]

        def chunks():
            try:
                yield from iter(lambda: stream.read(1024 * 1024), b"")
            finally:
                stream.close()

        return StreamingResponse(
            chunks(),
            media_type="application/octet-stream",
            headers={"Content-Length": str(resp["ContentLength"])},
        )

    # -- team data pool ----------------------------------------------------

    def _h_pool_contribute(self, call: Call) -> Any:
        st = self._corporate_org(call)
        body = self._body(call)
        shas = self._field(body, "shas", list, required=False) or []
        relpaths = self._field(body, "relpaths", list, required=False) or []
        job_id = self._field(body, "job_id", str, required=False)
        data_key = self._field(body, "data_key", str, required=False)
        dataset = self._field(body, "dataset", str, required=False)
        if not (shas or job_id or data_key):
            raise ServiceError(422, "Nothing to contribute: give shas, job_id or data_key")
        for s in shas:
            self._sha(s, "shas[]")
        for r in relpaths:
            if not isinstance(r, str):
                raise ServiceError(422, "relpaths[] must be text")
        if relpaths and len(relpaths) != len(shas):
            raise ServiceError(400, f"{len(shas)} shas but {len(relpaths)} relpaths: give one relpath per sha")
        new: list = []
        with self._lock:
            held = dict(self._held_by(call.org))
        for i, s in enumerate(shas):
            rel = relpaths[i] if relpaths else s
            new.append((s, rel, held.get(s)))
        if job_id:
            with self._lock:
                job = self._jobs.get(job_id)
                if job is None or job.manifest is None:
                    raise ServiceError(404, f"Job {job_id!r} not found")
                if job.org != call.org:
                    raise ServiceError(403, f"Job {job_id!r} belongs to another organization")
                for rel, s in job.relpaths.items():
                    new.append((s, rel, job.sizes.get(s)))
        # Only what this organisation holds can enter its pool: a digest alone
        # proves nothing, and another organisation's blobs are not ours to share.
        unheld = sorted({s for s, _, _ in new if s not in held})
        if unheld:
            raise ServiceError(400, "Blobs not held by this organization: " + ", ".join(unheld), shas=unheld)
        data_item = None
        if data_key:
            obj = self._data_object(data_key, call.org)
            data_item = (obj.size,)
        with self._lock:
            items = [self._item(s, rel, size) for s, rel, size in new]
            if data_item is not None:
                items.append(self._item("", data_key, data_item[0], kind="data", data_key=data_key))
            st.items.extend(items)
            ds_out = None
            if dataset:
                ds = next((d for d in st.datasets.values() if d.get("name") == dataset), None)
                if ds is None:
                    ds_id = "ds-" + secrets.token_hex(6)
                    ds = st.datasets[ds_id] = {"id": ds_id, "name": dataset, "blobs": [], "created_at": self._now()}
                have = {(b.get("sha256"), b.get("relpath")) for b in ds["blobs"]}
                for it in items:
                    if it["kind"] == "blob" and (it["sha256"], it["relpath"]) not in have:
                        ds["blobs"].append(
                            {"sha256": it["sha256"], "relpath": it["relpath"], "size_bytes": it["size_bytes"]}
                        )
                ds_out = {"id": ds["id"], "name": ds["name"]}
        return {"added": len(items), "items": [_public_item(i) for i in items], "dataset": ds_out}

    def _h_pool_list(self, call: Call) -> Any:
        st = self._corporate_org(call)
        q = call.query
        try:
            limit = int(q.get("limit", "200"))
            offset = int(q.get("offset", "0"))
        except ValueError:
            raise ServiceError(422, "limit and offset must be whole numbers")
        if limit < 1 or limit > 1000 or offset < 0:
            raise ServiceError(422, "limit must be 1..1000 and offset not negative")
        sort = q.get("sort", "newest")
        keys = {
            "newest": (lambda i: -i["_seq"]),
            "oldest": (lambda i: i["_seq"]),
            "largest": (lambda i: (-i["size_bytes"], -i["_seq"])),
            "smallest": (lambda i: (i["size_bytes"], -i["_seq"])),
            "name": (lambda i: (i["relpath"], -i["_seq"])),
        }
        if sort not in keys:
            raise ServiceError(422, f"Unknown sort {sort!r}")
        kind = q.get("kind")
        if kind is not None and kind not in ("blob", "data"):
            raise ServiceError(422, f"Unknown kind {kind!r}")
        with self._lock:
            items = [i for i in st.items if kind is None or i["kind"] == kind]
        items.sort(key=keys[sort])
        page = items[offset:offset + limit]
        return {
            "items": [_public_item(i) for i in page],
            "total": len(items),
            "limit": limit,
            "offset": offset,
            "sort": sort,
        }

    def _h_pool_remove(self, call: Call) -> Any:
        st = self._corporate_org(call)
        sha = call.params["sha"]
        with self._lock:
            keep = [i for i in st.items if not (i["kind"] == "blob" and i["sha256"] == sha)]
            removed = len(st.items) - len(keep)
            if not removed:
                raise ServiceError(404, f"Blob {sha!r} is not in the team pool")
            st.items = keep
            for ds in st.datasets.values():
                ds["blobs"] = [b for b in ds["blobs"] if b.get("sha256") != sha]
        return {"removed": sha, "items": removed}

    def _h_pool_datasets(self, call: Call) -> Any:
        st = self._corporate_org(call)
        with self._lock:
            out = []
            for ds in st.datasets.values():
                rec = {k: v for k, v in ds.items() if k != "blobs"}
                rec["blob_count"] = len(ds["blobs"])
                rec["size_bytes"] = sum(b.get("size_bytes") for b in ds["blobs"] if isinstance(b.get("size_bytes"), int))
                out.append(rec)
        return {"datasets": out}

    def _h_pool_dataset(self, call: Call) -> Any:
        st = self._corporate_org(call)
        ds_id = call.params["dataset"]
        with self._lock:
            ds = st.datasets.get(ds_id)
            if ds is None:
                raise ServiceError(404, f"Dataset {ds_id!r} not found")
            return json.loads(json.dumps(ds))

    # -- saved environments ------------------------------------------------

    def _save_env(self, st: _OrgState, body: dict) -> dict:
        name = body.get("name")
        now = self._now()
        old = st.environments.get(name)
        rec = {
            "id": old["id"] if old else "env-" + secrets.token_hex(6),
            "name": name,
            "pip_packages": list(body.get("pip_packages") or []),
            "python_version": body.get("python_version"),
            "base_image": body.get("base_image"),
            "description": body.get("description"),
            "created_at": old["created_at"] if old else now,
            "updated_at": now,
        }
        st.environments[name] = rec
        return dict(rec)

    def _find_env(self, st: _OrgState, name_or_id: str) -> dict:
        env = st.environments.get(name_or_id)
        if env is None:
            env = next((e for e in st.environments.values() if e["id"] == name_or_id), None)
        if env is None:
            raise ServiceError(404, f"Environment {name_or_id!r} not found")
        return env

    def _h_env_save(self, call: Call) -> Any:
        st = self._corporate_org(call)
        body = self._body(call)
        name = body.get("name")
        if not isinstance(name, str) or not name.strip():
            raise ServiceError(422, "Field 'name' must be non-empty text")
        pips = body.get("pip_packages")
        if pips is not None and (not isinstance(pips, list) or not all(isinstance(p, str) for p in pips)):
            raise ServiceError(422, "Field 'pip_packages' must be a list of text")
        for f in ("python_version", "base_image", "description"):
            if body.get(f) is not None and not isinstance(body[f], str):
                raise ServiceError(422, f"Field {f!r} must be text or null")
        with self._lock:
            return self._save_env(st, body)

    def _h_env_list(self, call: Call) -> Any:
        st = self._corporate_org(call)
        with self._lock:
            return {"environments": [dict(e) for e in st.environments.values()]}

    def _h_env_get(self, call: Call) -> Any:
        st = self._corporate_org(call)
        with self._lock:
            return dict(self._find_env(st, call.params["env"]))

    def _h_env_delete(self, call: Call) -> Any:
        st = self._corporate_org(call)
        with self._lock:
            env = self._find_env(st, call.params["env"])
            del st.environments[env["name"]]
        return {"deleted": env["name"], "id": env["id"]}


def _size_fault(stored: int, announced: Optional[int]) -> Optional[str]:
    if announced is None or stored == announced:
        return None
    return f"{stored} bytes stored, the manifest says {announced}"


def _public_item(item: dict) -> dict:
    return {k: v for k, v in item.items() if not k.startswith("_")}


def _to_response(status: int, payload: Any) -> Response:
    if isinstance(payload, Response):
        return payload
    if isinstance(payload, (bytes, bytearray)):
        return Response(bytes(payload), status_code=status, media_type="application/octet-stream")
    return JSONResponse(payload, status_code=status)


def _zip_bytes(files: Any) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        if isinstance(files, (str, os.PathLike)):
            root = Path(files)
            for p in sorted(root.rglob("*")):
                if p.is_file():
                    zf.write(p, p.relative_to(root).as_posix())
        else:
            for name, data in files.items():
                zf.writestr(name, data)
    return buf.getvalue()
