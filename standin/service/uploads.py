"""The stand-in service's workspace uploads: a job's manifest, the small-file
presign, the multipart create / presign-parts / complete / abort of one blob,
and uploads/complete, which checks every requested blob in the store.  Blobs
are held, and stored, per organisation.
"""

from __future__ import annotations

import base64
import binascii
import concurrent.futures
import hashlib
from typing import Any, Optional

from .core import Call, ServiceError, _client_error_code, _Upload, encode_segment

_READ_CHUNK = 8 * 1024 * 1024


def _checksum_b64(sha_hex: str) -> str:
    return base64.b64encode(bytes.fromhex(sha_hex)).decode("ascii")


def _is_checksum_b64(text: Any) -> bool:
    if not isinstance(text, str) or len(text) != 44:
        return False
    try:
        return len(base64.b64decode(text, validate=True)) == 32
    except (binascii.Error, ValueError):
        return False


def _size_fault(stored: int, announced: Optional[int]) -> Optional[str]:
    if announced is None or stored == announced:
        return None
    return f"{stored} bytes stored, the manifest says {announced}"


class WorkspaceUploads:
    """The workspace-upload endpoints and their setters, a part of `Service`."""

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

    def set_upload_check(self, enabled: bool = True) -> None:
        """uploads/complete re-reads every requested blob from the store and
        hashes it (the default).  Benches of large uploads may turn that off;
        the store is then only asked for each object's size."""
        with self._lock:
            self._check_uploads = bool(enabled)

    def blob_key(self, sha: str, org: Optional[str] = None) -> str:
        """The store key of a blob of `org` (the bed's own by default): each
        organisation's uploads land under keys of its own, so one cannot
        overwrite what another uploaded."""
        return f"{self._prefix}{encode_segment(org or self.org)}/blobs/{sha}"

    def stored_blob(self, sha: str, org: Optional[str] = None) -> Optional[bytes]:
        return self._get_bytes(self.blob_key(sha, org))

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
