"""The stand-in service's data store: data keys for large arguments, filled by
a presigned PUT, a legacy upload through the service or a multipart upload,
fetched without a key where a call runs, and deleted.
"""

from __future__ import annotations

import secrets
from typing import Any, Optional

from starlette.responses import RedirectResponse, StreamingResponse

from .core import Call, ServiceError, _client_error_code, _DataObject, _Upload


class DataStore:
    """The data-store endpoints and their setters, a part of `Service`."""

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

    def data_object_key(self, data_key: str) -> str:
        return f"{self._prefix}data/{data_key}"

    def stored_data(self, data_key: str) -> Optional[bytes]:
        return self._get_bytes(self.data_object_key(data_key))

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
