"""The stand-in service's job outputs: the artifacts a job offers (files, or
directories as zip archives, put in the store by `add_artifact`), the outputs
manifest with their download URLs, and the acknowledgement.
"""

from __future__ import annotations

import hashlib
import io
import os
import secrets
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

from .core import _UNSET, Call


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


class JobOutputs:
    """The output endpoints and `add_artifact`, a part of `Service`."""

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
