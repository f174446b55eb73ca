"""An in-memory Qdrant server: the REST endpoints a vector store uses, in the
shapes of the public API reference.

    PUT  /collections/{name}                      create ({"vectors": params or {name: params}}); 409 if it exists
    PUT  /collections/{name}/points?wait=true     upsert {"points": [{"id", "payload", "vector"}]}
    POST /collections/{name}/points/search        {"vector", "filter", "limit", "with_payload"}
    POST /collections/{name}/points/delete        {"points": [ids]}
    POST /collections/{name}/points/count         {"exact": true}

Point ids must be unsigned integers or UUIDs (400 otherwise, as the server
says). A named vector is searched as {"name": N, "vector": [...]}; the
points' {N: [...]} form and a "using" member are refused there, as the
search endpoint does. With `api_key` every request must carry it in
"api-key" (401 otherwise). Routes scripted with `route()` take precedence
over the service, so a test can inject any reply.
"""

from __future__ import annotations

import math
import re
import threading
import uuid
from typing import Optional
from urllib.parse import unquote

from fakes.fake_http import FakeServer, Reply

_COLLECTION = re.compile(r"^/collections/(?P<name>[^/]+)(?P<rest>/points(?:/search|/delete|/count)?)?$")


def _ok(result) -> Reply:
    return Reply(json={"result": result, "status": "ok", "time": 0.0001})


def _error(status: int, message: str) -> Reply:
    return Reply(status=status, json={"status": {"error": message}, "time": 0.0001})


def _point_id(value):
    """The canonical id, or None when the server would refuse it."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if value >= 0 else None
    if isinstance(value, str):
        try:
            return str(uuid.UUID(value))
        except ValueError:
            return None
    return None


def _cosine(a, b) -> float:
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    if na == 0 or nb == 0:
        return 0.0
    return sum(x * y for x, y in zip(a, b)) / (na * nb)


class QdrantFake(FakeServer):
    def __init__(self, *, api_key: Optional[str] = None):
        super().__init__()
        self.api_key = api_key
        self._state = threading.Lock()
        self.collections: dict = {}  # name -> {"params": ..., "named": bool, "points": {id: point}}

    # ---- test helpers ----------------------------------------------------------------------------------------

    def create(self, name: str, size: int, distance: str = "Cosine", vector_name: Optional[str] = None) -> None:
        params = {"size": size, "distance": distance}
        self.collections[name] = {"params": {vector_name: params} if vector_name is not None else params,
                                  "named": vector_name is not None, "points": {}}

    def points(self, name: str) -> dict:
        return self.collections[name]["points"]

    # ---- dispatch --------------------------------------------------------------------------------------------

    def _find(self, req):
        scripted = super()._find(req)
        if scripted is not None:
            return scripted
        return self._serve

    def _serve(self, req) -> Reply:
        with self._state:
            return self._serve_locked(req)

    def _serve_locked(self, req) -> Reply:
        if self.api_key is not None and req.headers.get("api-key") != self.api_key:
            return Reply(status=401, body="Must provide an API key or an Authorization bearer token")
        m = _COLLECTION.match(req.path)
        if not m:
            return Reply(status=404, body="")
        name, rest = unquote(m.group("name")), m.group("rest")
        try:
            body = req.json() if req.body else {}
        except ValueError as e:
            return _error(400, f"Format error in JSON body: {e}")
        if rest is None:
            if req.method != "PUT":
                return Reply(status=405, body="")
            return self._create(name, body)
        coll = self.collections.get(name)
        if coll is None:
            return _error(404, f"Not found: Collection `{name}` doesn't exist!")
        handler = {("PUT", "/points"): self._upsert, ("POST", "/points/search"): self._search,
                   ("POST", "/points/delete"): self._delete, ("POST", "/points/count"): self._count}.get(
            (req.method, rest))
        if handler is None:
            return Reply(status=405, body="")
        return handler(coll, body)

    def _create(self, name: str, body: dict) -> Reply:
        if name in self.collections:
            return _error(409, f"Wrong input: Collection `{name}` already exists!")
        vectors = body.get("vectors")
        if not isinstance(vectors, dict):
            return _error(400, "Format error in JSON body: missing field `vectors`")
        named = "size" not in vectors
        for params in (vectors.values() if named else [vectors]):
            if not isinstance(params, dict) or params.get("distance") not in ("Cosine", "Dot", "Euclid", "Manhattan"):
                return _error(400, "Format error in JSON body: vectors: unknown variant of distance")
        self.collections[name] = {"params": vectors, "named": named, "points": {}}
        return _ok(True)

    def _width(self, coll, vector_name):
        params = coll["params"]
        return params[vector_name]["size"] if coll["named"] else params["size"]

    def _upsert(self, coll, body) -> Reply:
        staged = {}
        for p in body.get("points", []):
            pid = _point_id(p.get("id"))
            if pid is None:
                return _error(400, f"Format error in JSON body: value {p.get('id')} is not a valid point ID, "
                                   "valid values are either an unsigned integer or a UUID")
            vec = p.get("vector")
            if coll["named"]:
                if not isinstance(vec, dict) or len(vec) != 1 or next(iter(vec)) not in coll["params"]:
                    return _error(400, "Wrong input: Not existing vector name error")
                name, values = next(iter(vec.items()))
            else:
                if not isinstance(vec, list):
                    return _error(400, "Wrong input: Vector params for  are not specified in config")
                name, values = None, vec
            if any(v is None for v in values):
                return _error(400, "Format error in JSON body: invalid type: null, expected f32")
            if len(values) != self._width(coll, name):
                return _error(400, f"Wrong input: Vector dimension error: expected dim: "
                                   f"{self._width(coll, name)}, got {len(values)}")
            staged[pid] = {"id": pid, "payload": p.get("payload") or {}, "vector": values}
        coll["points"].update(staged)
        return _ok({"operation_id": len(coll["points"]), "status": "completed"})

    @staticmethod
    def _matches(payload, flt) -> bool:
        for cond in flt.get("must", []):
            key, want = cond["key"], cond["match"]["value"]
            if key not in payload or payload[key] != want or type(payload[key]) is not type(want):
                return False
        return True

    def _search(self, coll, body) -> Reply:
        if "using" in body:
            return _error(400, "Format error in JSON body: unknown field `using`")
        vec = body.get("vector")
        if isinstance(vec, dict):
            if set(vec) != {"name", "vector"}:
                return _error(400, "Format error in JSON body: data did not match any variant of untagged enum "
                                   "NamedVectorStruct")
            name, values = vec["name"], vec["vector"]
            if not coll["named"] or name not in coll["params"]:
                return _error(400, f"Wrong input: Not existing vector name error: {name}")
        else:
            if coll["named"]:
                return _error(400, "Wrong input: Not existing vector name error: ")
            name, values = None, vec
        if not isinstance(values, list) or any(v is None for v in values):
            return _error(400, "Format error in JSON body: invalid type: null, expected f32")
        if len(values) != self._width(coll, name):
            return _error(400, f"Wrong input: Vector dimension error: expected dim: {self._width(coll, name)}, "
                               f"got {len(values)}")
        params = coll["params"][name] if coll["named"] else coll["params"]
        hits = []
        for p in coll["points"].values():
            if "filter" in body and not self._matches(p["payload"], body["filter"]):
                continue
            stored = p["vector"]
            if params["distance"] == "Dot":
                score = sum(x * y for x, y in zip(values, stored))
            else:
                score = _cosine(values, stored)
            hits.append((score, p))
        hits.sort(key=lambda h: -h[0])
        limit = body.get("limit", 10)
        out = []
        for score, p in hits[:limit]:
            hit = {"id": p["id"], "version": 0, "score": score}
            if body.get("with_payload"):
                hit["payload"] = p["payload"]
            out.append(hit)
        return _ok(out)

    def _delete(self, coll, body) -> Reply:
        ids = []
        for raw in body.get("points", []):
            pid = _point_id(raw)
            if pid is None:
                return _error(400, f"Format error in JSON body: value {raw} is not a valid point ID, "
                                   "valid values are either an unsigned integer or a UUID")
            ids.append(pid)
        for pid in ids:
            coll["points"].pop(pid, None)
        return _ok({"operation_id": 0, "status": "completed"})

    def _count(self, coll, body) -> Reply:
        return _ok({"count": len(coll["points"])})
