"""The stand-in service's team data pool and saved environments: contributions
of held blobs, jobs and data keys, the pool's items and datasets, and the
environments an organisation saves.
"""

from __future__ import annotations

import json
import secrets
from typing import Any, Optional

from .core import _SHA_RE, Call, ServiceError, _OrgState


class TeamPool:
    """The team-pool and environment endpoints and their setters, a part of `Service`."""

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


def _public_item(item: dict) -> dict:
    return {k: v for k, v in item.items() if not k.startswith("_")}
