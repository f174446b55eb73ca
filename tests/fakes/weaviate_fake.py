"""An in-memory Weaviate server: the v1 endpoints a vector store uses, in the
shapes of the public REST and GraphQL reference.

    POST   /v1/schema                     create a class; 422 "class name ... already exists"
    POST   /v1/batch/objects              {"objects": [...]} -> one entry per object, with "result"
    POST   /v1/graphql                    Get (nearVector, limit, where) and Aggregate meta count
    DELETE /v1/objects/{class}/{id}       204, 404 when missing, 422 for an id that is no UUID

The GraphQL text is really parsed (a small parser for the subset these
queries use): a syntax error or an unknown class comes back as an "errors"
list with status 200, as the server does. Class names are stored with an
upper-case first letter. With `api_key` every request must carry
"Authorization: Bearer <key>" (401 otherwise). Routes scripted with `route()`
take precedence over the service.
"""

from __future__ import annotations

import math
import re
import threading
import uuid
from typing import Optional
from urllib.parse import unquote

from fakes.fake_http import FakeServer, Reply

_OBJECT = re.compile(r"^/v1/objects/(?P<cls>[^/]+)/(?P<id>[^/]+)$")
_CLASS_NAME = re.compile(r"^[A-Z][_0-9A-Za-z]*$")


def _errors(message: str) -> Reply:
    return Reply(status=422, json={"error": [{"message": message}]})


# ---- a GraphQL subset: selections with arguments, input values ----------------------------------------------

class GraphQLError(Exception):
    pass


_TOKEN = re.compile(r'\s*(?:(?P<punct>[{}()\[\]:,])|(?P<name>[_A-Za-z][_0-9A-Za-z]*)|'
                    r'(?P<num>-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)|(?P<str>"(?:[^"\\]|\\.)*"))')


def _tokens(text: str):
    pos, out = 0, []
    while True:
        while pos < len(text) and text[pos] in " \t\n\r,":
            pos += 1
        if pos >= len(text):
            return out
        m = _TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise GraphQLError(f"Syntax Error GraphQL request (1:{pos + 1}) Unexpected character "
                               f"\"{text[pos]}\"")
        kind = m.lastgroup
        value = m.group(kind)
        if kind == "punct" and value == ",":
            pos = m.end()
            continue
        out.append((kind, value, pos + 1))
        pos = m.end()


class _Parser:
    def __init__(self, text: str):
        self.toks = _tokens(text)
        self.i = 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else ("eof", "", 0)

    def take(self, value=None, kind=None):
        tok = self.peek()
        if (value is not None and tok[1] != value) or (kind is not None and tok[0] != kind) or tok[0] == "eof":
            raise GraphQLError(f"Syntax Error GraphQL request (1:{tok[2]}) Unexpected {tok[1] or '<EOF>'}")
        self.i += 1
        return tok

    def document(self):
        sel = self.selection_set()
        if self.peek()[0] != "eof":
            self.take(value="<end>")
        return sel

    def selection_set(self):
        self.take("{")
        fields = []
        while self.peek()[1] != "}":
            name = self.take(kind="name")[1]
            args = {}
            if self.peek()[1] == "(":
                self.take("(")
                while self.peek()[1] != ")":
                    key = self.take(kind="name")[1]
                    self.take(":")
                    args[key] = self.value()
                self.take(")")
            sub = self.selection_set() if self.peek()[1] == "{" else None
            fields.append((name, args, sub))
        self.take("}")
        return fields

    def value(self):
        kind, text, _ = self.peek()
        if text == "[":
            self.take("[")
            items = []
            while self.peek()[1] != "]":
                items.append(self.value())
            self.take("]")
            return items
        if text == "{":
            self.take("{")
            obj = {}
            while self.peek()[1] != "}":
                key = self.take(kind="name")[1]
                self.take(":")
                obj[key] = self.value()
            self.take("}")
            return obj
        self.take()
        if kind == "num":
            return float(text) if any(c in text for c in ".eE") else int(text)
        if kind == "str":
            import json
            return json.loads(text)
        if kind == "name":
            return {"true": True, "false": False, "null": None}.get(text, ("enum", text))
        raise GraphQLError(f"Syntax Error GraphQL request (1:{_}) Unexpected {text}")


def _cosine_distance(a, b) -> float:
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    if na == 0 or nb == 0:
        return 1.0
    return 1.0 - sum(x * y for x, y in zip(a, b)) / (na * nb)


class WeaviateFake(FakeServer):
    def __init__(self, *, api_key: Optional[str] = None):
        super().__init__()
        self.api_key = api_key
        self._state = threading.Lock()
        self.classes: dict = {}  # name -> {"definition": ..., "objects": {uuid: object}}

    def objects(self, cls: str) -> dict:
        return self.classes[cls]["objects"]

    def _find(self, req):
        scripted = super()._find(req)
        if scripted is not None:
            return scripted
        return self._serve

    def _serve(self, req) -> Reply:
        with self._state:
            return self._serve_locked(req)

    def _serve_locked(self, req) -> Reply:
        if self.api_key is not None and req.headers.get("authorization") != f"Bearer {self.api_key}":
            return Reply(status=401, json={"code": 401, "message": "anonymous access not enabled"})
        if req.method == "POST" and req.path == "/v1/schema":
            return self._schema(req.json())
        if req.method == "POST" and req.path == "/v1/batch/objects":
            return self._batch(req.json())
        if req.method == "POST" and req.path == "/v1/graphql":
            return self._graphql(req.json())
        m = _OBJECT.match(req.path)
        if m and req.method == "DELETE":
            return self._delete(unquote(m.group("cls")), unquote(m.group("id")))
        return Reply(status=404, body="")

    def _schema(self, body) -> Reply:
        name = body.get("class", "")
        if name[:1].islower():
            name = name[0].upper() + name[1:]
        if not _CLASS_NAME.match(name):
            return _errors(f"'{body.get('class', '')}' is not a valid class name")
        if name in self.classes:
            return _errors(f'class name "{name}" already exists')
        self.classes[name] = {"definition": dict(body, **{"class": name}), "objects": {}}
        return Reply(json=self.classes[name]["definition"])

    def _batch(self, body) -> Reply:
        out = []
        for obj in body.get("objects", []):
            entry = dict(obj)
            cls = self.classes.get(obj.get("class"))
            vector = obj.get("vector")
            if cls is None:
                entry["result"] = {"errors": {"error": [{"message": f"class '{obj.get('class')}' not found"}]}}
            elif not isinstance(vector, list) or any(v is None for v in vector):
                entry["result"] = {"errors": {"error": [{"message": "invalid vector"}]}}
            else:
                try:
                    oid = str(uuid.UUID(obj["id"]))
                except (KeyError, ValueError):
                    oid = str(uuid.uuid4())
                cls["objects"][oid] = {"id": oid, "properties": obj.get("properties", {}), "vector": vector}
                entry["id"] = oid
                entry["result"] = {}
            out.append(entry)
        return Reply(json=out)

    def _delete(self, cls: str, oid: str) -> Reply:
        try:
            key = str(uuid.UUID(oid))
        except ValueError:
            return _errors(f'id in path must be of type uuid: "{oid}"')
        objects = self.classes.get(cls, {}).get("objects", {})
        if key not in objects:
            return Reply(status=404, body="")
        del objects[key]
        return Reply(status=204, body="")

    # ---- GraphQL ---------------------------------------------------------------------------------------------

    def _graphql(self, body) -> Reply:
        try:
            fields = _Parser(body.get("query", "")).document()
            if len(fields) != 1 or fields[0][0] not in ("Get", "Aggregate"):
                raise GraphQLError("unsupported operation")
            op, _, sub = fields[0]
            data = {}
            for cls_name, args, selection in sub or []:
                if cls_name not in self.classes:
                    raise GraphQLError(f'Cannot query field "{cls_name}" on type "{op}ObjectsObj".')
                if op == "Get":
                    data[cls_name] = self._get(cls_name, args)
                else:
                    data[cls_name] = [{"meta": {"count": len(self.classes[cls_name]["objects"])}}]
            return Reply(json={"data": {op: data}})
        except GraphQLError as e:
            return Reply(json={"data": None, "errors": [{"locations": [{"column": 1, "line": 1}],
                                                          "message": str(e), "path": None}]})

    def _match(self, props, where) -> bool:
        op = where.get("operator")
        if op == ("enum", "And"):
            return all(self._match(props, w) for w in where.get("operands", []))
        if op != ("enum", "Equal"):
            raise GraphQLError(f"unsupported operator {op}")
        key = where["path"][0]
        value_keys = [k for k in where if k.startswith("value")]
        if len(value_keys) != 1:
            raise GraphQLError("where: exactly one value is needed")
        want = where[value_keys[0]]
        kind = value_keys[0]
        have = props.get(key)
        if have is None:
            return False
        if kind == "valueString":
            return isinstance(have, str) and have == want
        if kind == "valueBoolean":
            return isinstance(have, bool) and have == want
        if kind in ("valueInt", "valueNumber"):
            return isinstance(have, (int, float)) and not isinstance(have, bool) and have == want
        raise GraphQLError(f"unsupported value {kind}")

    def _get(self, cls_name: str, args: dict) -> list:
        near = args.get("nearVector", {}).get("vector")
        if not isinstance(near, list):
            raise GraphQLError("nearVector: vector is required")
        limit = args.get("limit", 10)
        where = args.get("where")
        hits = []
        for obj in self.classes[cls_name]["objects"].values():
            if where is not None and not self._match(obj["properties"], where):
                continue
            hits.append((_cosine_distance(near, obj["vector"]), obj))
        hits.sort(key=lambda h: h[0])
        return [{"__content": obj["properties"].get("__content"),
                 "_additional": {"id": obj["id"], "distance": d}} for d, obj in hits[:limit]]
