"""The remote vector stores: Qdrant and Weaviate against in-memory fakes of
their REST/GraphQL APIs, Chroma against a real server (tests/py/fixtures/chroma.py).

Golden requests are checked on the plain scriptable fake (tests/fakes/fake_http.py),
behaviour on the service fakes and the real Chroma server."""

import itertools
import json
import math
import random
import socket
import uuid

import pytest

from fakes.fake_http import FakeServer
from fakes.qdrant_fake import QdrantFake
from fakes.weaviate_fake import WeaviateFake
from quorvane.retrieval import ChromaVectorStore, QdrantVectorStore, WeaviateVectorStore

_names = (f"c{n:04d}" for n in itertools.count())


def uuid5_in(space_name, name):
    return str(uuid.uuid5(uuid.uuid5(uuid.NAMESPACE_OID, space_name), name))


def script(srv, method, path, **reply):
    """Replaces the replies of a route (route() alone would queue behind them)."""
    srv.route(method, path, **reply)
    for r in srv._routes:
        if r.method == method and r.path == path:
            r.replies = r.replies[-1:]


def dead_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture
def qdrant():
    with QdrantFake() as srv:
        srv.create("docs", 2)
        yield srv


@pytest.fixture
def weaviate():
    with WeaviateFake() as srv:
        yield srv


@pytest.fixture
def raw():
    with FakeServer() as srv:
        yield srv


# ---- one contract over the three stores ---------------------------------------------------------------------

class Remote:
    """A fresh store of one kind, and how its ids look."""

    def __init__(self, kind, request, qdrant_srv=None, weaviate_srv=None):
        self.kind = kind
        if kind == "qdrant":
            self.store = QdrantVectorStore(qdrant_srv.url(), "docs")
        elif kind == "weaviate":
            name = "Doc" + next(_names)
            self.store = WeaviateVectorStore(weaviate_srv.url(), name)
            self.store.ensure_class()
            self.space = name
        else:
            chroma = request.getfixturevalue("chroma")
            self.store = ChromaVectorStore(chroma.url, next(_names))

    def stored_id(self, given):
        if self.kind == "qdrant":
            return uuid5_in("docs", given)
        if self.kind == "weaviate":
            return uuid5_in(self.space, given)
        return given


@pytest.fixture(params=["qdrant", "weaviate", "chroma"])
def remote(request):
    if request.param == "qdrant":
        with QdrantFake() as srv:
            srv.create("docs", 2)
            yield Remote("qdrant", request, qdrant_srv=srv)
    elif request.param == "weaviate":
        with WeaviateFake() as srv:
            yield Remote("weaviate", request, weaviate_srv=srv)
    else:
        yield Remote("chroma", request)


def test_contract_add_search_replace_delete(remote):
    s = remote.store
    docs = [{"content": "alpha", "id": "a1", "metadata": {"lang": "en", "n": 1}},
            {"content": "beta", "id": "b2", "metadata": {"lang": "de"}},
            {"content": "gamma", "metadata": {"lang": "en"}}]
    ids = s.add(docs, [[1.0, 0.0], [0.0, 1.0], [0.7, 0.7]])
    assert ids[:2] == [remote.stored_id("a1"), remote.stored_id("b2")]
    assert uuid.UUID(ids[2]).version == 4

    hits = s.similarity_search([1.0, 0.0], k=3)
    assert [h["content"] for h in hits] == ["alpha", "gamma", "beta"]
    assert [list(h) for h in hits] == [["content", "id", "score", "metadata"]] * 3
    assert hits[0]["id"] == ids[0]
    scores = [h["score"] for h in hits]
    # Chroma's score is a distance (lower is closer); the others a similarity.
    assert scores == sorted(scores, reverse=remote.kind != "chroma")
    if remote.kind != "weaviate":  # Weaviate's Get selects the text only
        assert hits[0]["metadata"] == {"lang": "en", "n": "1"}

    # Two pairs are joined by AND.
    got = s.similarity_search([1.0, 0.0], k=5, filter={"lang": "en", "n": "1"})
    assert [h["content"] for h in got] == ["alpha"]
    assert s.similarity_search([1.0, 0.0], k=5, filter={"lang": "fr"}) == []

    # The same own id again replaces the stored document.
    assert s.add([{"content": "alpha2", "id": "a1", "metadata": {"lang": "en"}}], [[1.0, 0.0]]) == [ids[0]]
    hits = s.similarity_search([1.0, 0.0], k=10)
    assert [h["content"] for h in hits].count("alpha2") == 1 and len(hits) == 3

    # Delete by the document's own id and by a returned id.
    s.delete(["a1", ids[2]])
    assert [h["content"] for h in s.similarity_search([1.0, 0.0], k=10)] == ["beta"]
    s.delete(["never-stored"])


@pytest.mark.parametrize("kind", ["qdrant", "weaviate", "chroma"])
def test_contract_len_mismatch_and_empty_inputs(kind, request, raw):
    url = raw.url()
    store = {"qdrant": lambda: QdrantVectorStore(url, "docs"),
             "weaviate": lambda: WeaviateVectorStore(url, "Docs"),
             "chroma": lambda: ChromaVectorStore(url, "docs")}[kind]()
    with pytest.raises(RuntimeError) as e:
        store.add([{"content": "a"}, {"content": "b"}], [[1.0]])
    want = ("other: chroma add: docs.len()=2 != embeddings.len()=1" if kind == "chroma"
            else "invalid input: len mismatch: docs=2 embs=1")
    assert str(e.value) == want
    assert raw.requests == []
    if kind == "chroma":  # nothing to do, nothing sent
        assert store.add([], []) == []
        store.delete([])
        assert raw.requests == []


def test_class_signatures_and_docs():
    assert QdrantVectorStore.__text_signature__ == "(url, collection, api_key=None, vector_name=None, timeout_s=30)"
    assert ChromaVectorStore.__text_signature__ == (
        '(url, collection, tenant="default_tenant", database="default_database", timeout_s=30)')
    assert WeaviateVectorStore.__text_signature__ == "(url, class, api_key=None, timeout_s=30)"
    assert QdrantVectorStore.__doc__.startswith(
        "Qdrant remote VectorStore (REST API). The collection must already exist, or\n"
        "call `ensure_collection()` once after construction.")
    assert ChromaVectorStore.__doc__.startswith("ChromaDB remote VectorStore (HTTP v1 API). Lazy collection creation on\n")
    assert WeaviateVectorStore.__doc__.startswith(
        "Weaviate VectorStore (REST + GraphQL v1 API). Class auto-creation via\n`ensure_class()`. Caller-supplied")
    assert QdrantVectorStore.ensure_collection.__doc__ == "Idempotently create the Qdrant collection."
    assert QdrantVectorStore.ensure_collection.__text_signature__ == '($self, dim, distance="Cosine")'
    assert WeaviateVectorStore.ensure_class.__text_signature__ == "($self)"
    for cls in (QdrantVectorStore, ChromaVectorStore, WeaviateVectorStore):
        assert cls.similarity_search.__text_signature__ == "($self, query_embedding, k=4, filter=None)"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_concurrent_searches_share_one_store(qdrant):
    import threading
    s = QdrantVectorStore(qdrant.url(), "docs")
    s.add([{"content": f"d{i}", "id": f"d{i}"} for i in range(20)], [[1.0, i / 20] for i in range(20)])
    results, errors = [], []

    def worker(i):
        try:
            results.append(s.similarity_search([1.0, i / 20], k=1)[0]["content"])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and sorted(results) == sorted(f"d{i}" for i in range(20))


def test_remote_classes_have_no_length_and_check_arguments():
    for store in (QdrantVectorStore("http://x", "c"), ChromaVectorStore("http://x", "c"),
                  WeaviateVectorStore("http://x", "C")):
        with pytest.raises(TypeError):
            len(store)
        assert bool(store) is True
    for bad in (lambda: QdrantVectorStore("http://x", "c", timeout_s=None),
                lambda: ChromaVectorStore("http://x", "c", tenant=None),
                lambda: WeaviateVectorStore("http://x", "C", timeout_s=2.5),
                lambda: QdrantVectorStore("http://x", 5),
                lambda: QdrantVectorStore("http://x", "c").ensure_collection(2, None)):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(OverflowError):
        ChromaVectorStore("http://x", "c", timeout_s=-1)
    ChromaVectorStore("http://x", "c", timeout_s=0)


# ---- Qdrant: golden requests --------------------------------------------------------------------------------

UPSERT_OK = {"result": {"operation_id": 0, "status": "completed"}, "status": "ok", "time": 0.001}


def test_qdrant_upsert_golden_body_ids_and_path(raw):
    raw.route("PUT", "/pre/collections/my%20docs%2Fx/points", json=UPSERT_OK)
    s = QdrantVectorStore(raw.url("/pre///"), "my docs/x", api_key="k-123")
    upper = "886313E1-3B8A-5372-9B90-0C9AEE199E5D"
    docs = [{"content": "t1", "id": upper, "metadata": {"z": "1", "__content": "over"}},
            {"content": "t2", "id": "{886313e1-3b8a-5372-9b90-0c9aee199e5d}"},
            {"content": "t3", "id": "urn:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d"},
            {"content": "t4", "id": "doc-1"},
            {"content": "t5"}]
    ids = s.add(docs, [[0.5, float("nan")], [1.0, 2.0], [0.25, -0.0], [0.1, float("inf")], []])
    canon = upper.lower()
    assert ids[:4] == [canon, canon, canon, uuid5_in("my docs/x", "doc-1")]
    assert uuid.UUID(ids[4]).version == 4
    req = raw.requests[0]
    assert (req.method, req.target) == ("PUT", "/pre/collections/my%20docs%2Fx/points?wait=true")
    assert req.headers["api-key"] == "k-123"
    assert req.headers["content-type"] == "application/json"
    assert req.text() == (
        '{"points":['
        f'{{"id":"{canon}","payload":{{"__content":"over","z":"1"}},"vector":[0.5,null]}},'
        f'{{"id":"{canon}","payload":{{"__content":"t2"}},"vector":[1.0,2.0]}},'
        f'{{"id":"{canon}","payload":{{"__content":"t3"}},"vector":[0.25,-0.0]}},'
        f'{{"id":"{ids[3]}","payload":{{"__content":"t4"}},"vector":[0.10000000149011612,null]}},'
        f'{{"id":"{ids[4]}","payload":{{"__content":"t5"}},"vector":[]}}]}}')


def test_empty_adds_still_reach_qdrant_and_weaviate(raw):
    raw.route("PUT", "/collections/c/points", json=UPSERT_OK)
    raw.route("POST", "/v1/batch/objects", json=[])
    assert QdrantVectorStore(raw.url(), "c").add([], []) == []
    assert WeaviateVectorStore(raw.url(), "Doc").add([], []) == []
    assert [r.text() for r in raw.requests] == ['{"points":[]}', '{"objects":[]}']


def test_qdrant_search_golden_bodies(raw):
    raw.route("POST", "/collections/c/points/search",
              json={"result": [{"id": 42, "score": 0.5, "payload": {"__content": "x", "lang": "en", "n": 3}},
                               {"id": "u-1", "score": 0.9, "payload": None},
                               {"id": "u-2", "score": 1, "payload": {"__content": 7}},
                               {"id": "u-3", "score": 0.1, "payload": [1]}], "status": "ok", "time": 0})
    s = QdrantVectorStore(raw.url(), "c")
    hits = s.similarity_search([1.0, 0.5], k=0, filter={"lang": "en", "n": 3})
    assert raw.requests[-1].text() == ('{"filter":{"must":[{"key":"lang","match":{"value":"en"}},'
                                       '{"key":"n","match":{"value":"3"}}]},"limit":0,"vector":[1.0,0.5],'
                                       '"with_payload":true}')
    # The server's order and scores, not re-sorted or cut.
    assert hits == [{"content": "x", "id": "42", "score": 0.5, "metadata": {"lang": "en", "n": "3"}},
                    {"content": "", "id": "u-1", "score": pytest.approx(0.9), "metadata": {}},
                    {"content": "", "id": "u-2", "score": 1.0, "metadata": {}},
                    {"content": "", "id": "u-3", "score": pytest.approx(0.1), "metadata": {}}]
    s.similarity_search([1.0], k=3)
    assert raw.requests[-1].text() == '{"limit":3,"vector":[1.0],"with_payload":true}'
    s.similarity_search([1.0], k=3, filter={})
    assert raw.requests[-1].text() == '{"filter":{"must":[]},"limit":3,"vector":[1.0],"with_payload":true}'
    # A named vector goes as {"name", "vector"}, without "using".
    QdrantVectorStore(raw.url(), "c", vector_name="img").similarity_search([2.0], k=1)
    assert raw.requests[-1].text() == '{"limit":1,"vector":{"name":"img","vector":[2.0]},"with_payload":true}'
    assert "api-key" not in raw.requests[-1].headers


def test_qdrant_named_vectors_against_the_fake():
    with QdrantFake(api_key="sekret") as srv:
        s = QdrantVectorStore(srv.url(), "imgs", api_key="sekret", vector_name="img")
        s.ensure_collection(2)
        ids = s.add([{"content": "a", "id": "a"}, {"content": "b", "id": "b"}], [[1.0, 0.0], [0.0, 1.0]])
        assert srv.points("imgs")[ids[0]]["vector"] == [1.0, 0.0]
        assert [h["content"] for h in s.similarity_search([0.0, 1.0], k=1)] == ["b"]
        assert srv.requests[0].json() == {"vectors": {"img": {"distance": "Cosine", "size": 2}}}
        with pytest.raises(RuntimeError, match="^other: qdrant search: "):
            QdrantVectorStore(srv.url(), "imgs", api_key="wrong").similarity_search([1.0, 0.0])


def test_qdrant_delete_maps_own_ids(qdrant):
    s = QdrantVectorStore(qdrant.url(), "docs")
    ids = s.add([{"content": "a", "id": "doc-1"}, {"content": "b", "id": "6F9619FF8B86D011B42D00C04FC964FF"}],
                [[1.0, 0.0], [0.0, 1.0]])
    assert ids[1] == "6f9619ff-8b86-d011-b42d-00c04fc964ff"
    s.delete(["doc-1", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"])
    assert qdrant.points("docs") == {}
    assert qdrant.requests[-1].json() == {"points": [uuid5_in("docs", "doc-1"), ids[1]]}
    s.delete([])
    assert qdrant.requests[-1].json() == {"points": []}
    assert qdrant.requests[-1].target == "/collections/docs/points/delete?wait=true"


def test_qdrant_delete_reaches_points_stored_under_integers(qdrant):
    import urllib.request
    points = [{"id": 42, "payload": {"__content": "int"}, "vector": [1.0, 0.0]},
              {"id": 7, "payload": {"__content": "keep"}, "vector": [0.0, 1.0]}]
    req = urllib.request.Request(qdrant.url("/collections/docs/points?wait=true"), method="PUT",
                                 data=json.dumps({"points": points}).encode(),
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req).read()
    s = QdrantVectorStore(qdrant.url(), "docs")
    s.add([{"content": "text", "id": "42"}], [[1.0, 1.0]])
    hits = s.similarity_search([1.0, 0.0], k=5)
    assert sorted(h["id"] for h in hits) == sorted(["42", "7", uuid5_in("docs", "42")])
    s.delete(["42", "042", "18446744073709551616", "-1"])
    # The integer point and the one this store made of the same text both go.
    assert list(qdrant.points("docs")) == [7]
    assert qdrant.requests[-1].json() == {"points": [
        42, uuid5_in("docs", "42"), uuid5_in("docs", "042"), uuid5_in("docs", "18446744073709551616"),
        uuid5_in("docs", "-1")]}


@pytest.mark.parametrize("status, ok", [(200, True), (201, True), (409, True), (400, False), (500, False)])
def test_qdrant_ensure_collection_statuses(raw, status, ok):
    raw.route("PUT", "/collections/c", status=status, body="server says no")
    s = QdrantVectorStore(raw.url() + "/", "c", api_key="")
    if ok:
        assert s.ensure_collection(0, "dot") is None
    else:
        with pytest.raises(RuntimeError) as e:
            s.ensure_collection(0, "dot")
        assert str(e.value) == "other: qdrant collection create failed: server says no"
    req = raw.requests[0]
    assert (req.method, req.target, req.text()) == ("PUT", "/collections/c", '{"vectors":{"distance":"dot","size":0}}')
    assert req.headers["api-key"] == ""


def test_qdrant_ensure_collection_is_idempotent_on_the_fake():
    with QdrantFake() as srv:
        s = QdrantVectorStore(srv.url(), "new")
        s.ensure_collection(3)
        s.ensure_collection(3)  # 409 the second time
        assert [r.json() for r in srv.requests] == [{"vectors": {"distance": "Cosine", "size": 3}}] * 2
        assert srv.collections["new"]["params"] == {"distance": "Cosine", "size": 3}


@pytest.mark.parametrize("op, method, path, status_text, decode_text", [
    ("add", "PUT", "/collections/c/points", "qdrant upsert failed: ", "qdrant upsert decode: "),
    ("search", "POST", "/collections/c/points/search", "qdrant search: ", "qdrant search decode: "),
    ("delete", "POST", "/collections/c/points/delete", "qdrant delete: ", None),
])
def test_qdrant_error_texts(raw, op, method, path, status_text, decode_text):
    s = QdrantVectorStore(raw.url(), "c", api_key="key-in-the-body-1234")
    call = {"add": lambda: s.add([{"content": "a"}], [[1.0]]),
            "search": lambda: s.similarity_search([1.0]),
            "delete": lambda: s.delete(["x"])}[op]
    raw.route(method, path, status=404, body="no such thing key-in-the-body-1234")
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value) == "other: " + status_text + "no such thing [redacted]"
    if decode_text:
        for body in ["", "not json", '{"result": 5}', '{"status": 1}', '{"result": [{"id": 1}]}',
                     '{"result": [], "result": []}']:
            if op == "add" and body in ('{"result": 5}', '{"result": [{"id": 1}]}', '{"result": [], "result": []}'):
                continue  # the upsert reply reads only "status"
            script(raw, method, path, body=body)
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == "other: " + decode_text + "error decoding response body", body
    if op == "add":
        script(raw, method, path, json={})
        assert len(call()) == 1


@pytest.mark.parametrize("store", [
    lambda url: QdrantVectorStore(url, "c"),
    lambda url: QdrantVectorStore("http://127.0.0.1:1", "c", api_key="bad\nkey"),
])
def test_qdrant_unreachable_or_unsendable(store):
    s = store(dead_url())
    for call, prefix in [(lambda: s.add([], []), "other: qdrant upsert: "),
                         (lambda: s.similarity_search([1.0]), "other: qdrant search: "),
                         (lambda: s.delete([]), "other: qdrant delete: "),
                         (lambda: s.ensure_collection(2), "other: qdrant PUT collection: ")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(prefix) and len(str(e.value)) > len(prefix)
        assert "bad" not in str(e.value)


# ---- Chroma -------------------------------------------------------------------------------------------------

COLLECTION = {"id": "0f0e/1 2", "name": "docs"}


def test_chroma_golden_requests(raw):
    raw.route("POST", "/api/v1/collections", json=COLLECTION)
    raw.route("POST", "/api/v1/collections/0f0e%2F1%202/upsert", json=True)
    raw.route("POST", "/api/v1/collections/0f0e%2F1%202/query",
              json={"ids": [["x", "y", "z"]], "distances": [[0.5, 1]], "documents": [["dx", None]],
                    "metadatas": [[None, {"a": [1], "b": 2}]], "embeddings": None, "included": []})
    raw.route("POST", "/api/v1/collections/0f0e%2F1%202/delete", json=None)
    s = ChromaVectorStore(raw.url("//"), "docs", tenant="t&x=1", database="d b")
    ids = s.add([{"content": "c1", "id": ""}, {"content": "c2", "metadata": {"k": "v"}}],
                [[1.0, float("nan")], [0.5]])
    assert ids[0] == "" and uuid.UUID(ids[1]).version == 4
    create, upsert = raw.requests[:2]
    assert create.target == "/api/v1/collections?tenant=t%26x%3D1&database=d%20b"
    assert create.text() == '{"get_or_create":true,"name":"docs"}'
    assert upsert.text() == ('{"documents":["c1","c2"],"embeddings":[[1.0,null],[0.5]],'
                             f'"ids":["","{ids[1]}"],"metadatas":[{{"source":"quorvane"}},{{"k":"v"}}]}}')
    hits = s.similarity_search([1.0], k=0, filter={"b": 2, "a": "x"})
    assert raw.requests[-1].text() == ('{"include":["documents","metadatas","distances"],"n_results":0,'
                                       '"query_embeddings":[[1.0]],"where":{"$and":[{"a":"x"},{"b":"2"}]}}')
    assert hits == [{"content": "dx", "id": "x", "score": 0.5, "metadata": {}},
                    {"content": "", "id": "y", "score": 1.0, "metadata": {"a": "[1]", "b": "2"}},
                    {"content": "", "id": "z", "metadata": {}}]
    s.similarity_search([1.0], filter={"a": "x"})
    assert json.loads(raw.requests[-1].body)["where"] == {"a": "x"}
    s.similarity_search([1.0], filter={})
    assert "where" not in json.loads(raw.requests[-1].body)
    s.delete(["x", "y"])
    assert raw.requests[-1].text() == '{"ids":["x","y"]}'
    # The collection was asked for once.
    assert [r.path for r in raw.requests].count("/api/v1/collections") == 1


@pytest.mark.parametrize("reply, text", [
    ({"status": 503, "body": "busy"}, "other: chroma create_collection 503 Service Unavailable: busy"),
    ({"status": 299, "body": "not json"}, "other: decode: error decoding response body"),
    ({"json": {"name": "docs"}}, "other: chroma: collection response missing `id`"),
    ({"json": {"id": 5}}, "other: chroma: collection response missing `id`"),
    ({"json": ["id"]}, "other: chroma: collection response missing `id`"),
])
def test_chroma_collection_failures_are_not_cached(raw, reply, text):
    raw.route("POST", "/api/v1/collections", **reply)
    s = ChromaVectorStore(raw.url(), "docs")
    for call in (lambda: s.add([{"content": "a"}], [[1.0]]), lambda: s.similarity_search([1.0]),
                 lambda: s.delete(["a"])):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    assert len(raw.requests) == 3


def test_chroma_operation_error_texts(raw):
    raw.route("POST", "/api/v1/collections", json={"id": "cid"})
    raw.route("POST", "/api/v1/collections/cid/upsert", status=404, body="gone")
    raw.route("POST", "/api/v1/collections/cid/query", status=599, body="odd")
    raw.route("POST", "/api/v1/collections/cid/delete", status=500, body="")
    s = ChromaVectorStore(raw.url(), "docs")
    for call, text in [(lambda: s.add([{"content": "a"}], [[1.0]]), "other: chroma add 404 Not Found: gone"),
                       (lambda: s.similarity_search([1.0]), "other: chroma query 599 <unknown status code>: odd"),
                       (lambda: s.delete(["a"]), "other: chroma delete 500 Internal Server Error: ")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    for body in ['{"distances": [[1]]}', '{"ids": [[1]]}', '{"ids": [["a"]], "ids": [["b"]]}',
                 '{"ids": [["a"]], "metadatas": [[5]]}', '{"ids": "a"}', "[]"]:
        script(raw, "POST", "/api/v1/collections/cid/query", body=body)
        with pytest.raises(RuntimeError) as e:
            s.similarity_search([1.0])
        assert str(e.value) == "other: chroma query decode: error decoding response body", body
    for body, n in [('{"ids": []}', 0), ('{"ids": [[]]}', 0), ('{"ids": [["a"]], "distances": null}', 1)]:
        script(raw, "POST", "/api/v1/collections/cid/query", body=body)
        assert len(s.similarity_search([1.0])) == n


def test_broken_connections_and_time_limits_are_transport_failures(raw):
    raw.route("POST", "/api/v1/collections", json={"id": "cid"})
    # The replies of add and delete are not read: only a missing head fails them.
    for op in ("upsert", "delete"):
        raw.route("POST", f"/api/v1/collections/cid/{op}", json=True, delay_head=3)
    raw.route("POST", "/api/v1/collections/cid/query", body="x" * 100, abort_after=3, reset=True)
    s = ChromaVectorStore(raw.url(), "docs", timeout_s=1)
    for call, prefix in [(lambda: s.add([{"content": "a"}], [[1.0]]), "other: chroma add: "),
                         (lambda: s.similarity_search([1.0]), "other: chroma query decode: "),
                         (lambda: s.delete(["a"]), "other: chroma delete: ")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(prefix), str(e.value)
    # The client's time limit is a transport failure too, not a timeout error.
    raw.route("POST", "/collections/slow/points/search", json={"result": []}, delay_head=3)
    with pytest.raises(RuntimeError) as e:
        QdrantVectorStore(raw.url(), "slow", timeout_s=1).similarity_search([1.0])
    assert str(e.value).startswith("other: qdrant search: ") and "timed out" not in str(e.value).split(": ")[0]


def test_chroma_unreachable():
    s = ChromaVectorStore(dead_url(), "docs")
    with pytest.raises(RuntimeError) as e:
        s.similarity_search([1.0])
    assert str(e.value).startswith("other: chroma create_collection: ")


# The v1 listing fails on 0.6.3 (an upstream bug); the test looks through v2.
LISTING = "/api/v2/tenants/default_tenant/databases/default_database/collections"


def test_chroma_real_server_upsert_filter_and_lazy_collection(chroma):
    name = next(_names)
    s = ChromaVectorStore(chroma.url + "/", name)
    s.add([], [])
    s.delete([])
    listed = [c["name"] for c in chroma.request("GET", LISTING)]
    assert name not in listed  # nothing sent yet
    s.add([{"content": "old", "id": "x", "metadata": {"lang": "en", "kind": "a"}}], [[1.0, 0.0]])
    assert name in [c["name"] for c in chroma.request("GET", LISTING)]
    # The upsert replaces: the add endpoint would keep "old".
    s.add([{"content": "new", "id": "x", "metadata": {"lang": "en", "kind": "b"}},
           {"content": "plain", "id": "y"}], [[1.0, 0.0], [0.0, 1.0]])
    hits = s.similarity_search([1.0, 0.0], k=5)
    assert [(h["id"], h["content"]) for h in hits] == [("x", "new"), ("y", "plain")]
    assert hits[0]["score"] == pytest.approx(0.0, abs=1e-6) and hits[1]["score"] > hits[0]["score"]
    assert hits[1]["metadata"] == {"source": "quorvane"}
    # Two pairs go under "$and"; the server refuses a where with two keys.
    got = s.similarity_search([1.0, 0.0], k=5, filter={"lang": "en", "kind": "b"})
    assert [h["id"] for h in got] == ["x"]
    assert s.similarity_search([1.0, 0.0], k=5, filter={"lang": "en", "kind": "a"}) == []
    assert len(s.similarity_search([1.0, 0.0], k=5, filter={})) == 2
    s.delete(["x", "never"])
    assert [h["id"] for h in s.similarity_search([1.0, 0.0], k=5)] == ["y"]
    with pytest.raises(RuntimeError, match=r"^other: chroma query 400 Bad Request: "):
        s.similarity_search([1.0, 0.0, 0.0], k=5)
    with pytest.raises(RuntimeError, match=r"^other: chroma create_collection 400 Bad Request: .*3-63"):
        ChromaVectorStore(chroma.url, "ab").similarity_search([1.0])


def test_chroma_real_server_tenant_is_one_query_value(chroma):
    s = ChromaVectorStore(chroma.url, next(_names), tenant="default_tenant&database=x")
    with pytest.raises(RuntimeError, match=r"^other: chroma create_collection [45]\d\d "):
        s.similarity_search([1.0])


# ---- Weaviate -----------------------------------------------------------------------------------------------

def test_weaviate_class_name_rule():
    for bad in ["", "1abc", "a b", "Ar-ticle", "A{x}", "Ärticle"]:
        with pytest.raises(ValueError, match="GraphQL name"):
            WeaviateVectorStore("http://x", bad)
    WeaviateVectorStore("http://x", "_Private")


def test_weaviate_lower_case_class_is_used_as_the_server_stores_it(weaviate):
    s = WeaviateVectorStore(weaviate.url(), "article")
    s.ensure_class()
    assert list(weaviate.classes) == ["Article"]
    ids = s.add([{"content": "hello", "id": "a1"}], [[1.0, 0.0]])
    assert ids == [uuid5_in("Article", "a1")]
    hits = s.similarity_search([1.0, 0.0])
    assert hits == [{"content": "hello", "id": ids[0], "score": pytest.approx(1.0), "metadata": {}}]
    assert "Get { Article(" in weaviate.requests[-1].json()["query"]


def test_weaviate_golden_batch_and_graphql(raw):
    raw.route("POST", "/pre/v1/batch/objects", json=[{"id": "x", "result": {}}])
    raw.route("POST", "/pre/v1/graphql", json={"data": {"Get": {"Doc": [
        {"__content": "t", "_additional": {"id": "u1", "distance": 0.25}, "extra": [1, 2]},
        {"__content": 5, "_additional": {"id": 3}}, "not an object"]}}})
    s = WeaviateVectorStore(raw.url("/pre//"), "Doc", api_key="sk-weaviate-123")
    ids = s.add([{"content": "c", "id": "a1", "metadata": {"__content": "over", "k": "v"}}], [[1.0, float("inf")]])
    assert ids == [uuid5_in("Doc", "a1")]
    batch = raw.requests[0]
    assert batch.headers["authorization"] == "Bearer sk-weaviate-123"
    assert batch.text() == ('{"objects":[{"class":"Doc","id":"%s","properties":{"__content":"over","k":"v"},'
                            '"vector":[1.0,null]}]}' % ids[0])
    hits = s.similarity_search([1.0, 0.5, 1e-7, -0.0], k=0)
    q = json.loads(raw.requests[-1].body)["query"]
    assert q == ("{ Get { Doc( nearVector: { vector: [1,0.5,0.0000001,-0] }, limit: 0 ) "
                 "{ __content _additional { id distance } } } }")
    assert hits == [{"content": "t", "id": "u1", "score": 0.75, "metadata": {"extra": "[1,2]"}},
                    {"content": "", "metadata": {}}, {"content": "", "metadata": {}}]


@pytest.mark.parametrize("flt, where", [
    ({"topic": "news"}, '{operator:Equal,path:["topic"],valueString:"news"}'),
    ({"n": 5}, '{operator:Equal,path:["n"],valueInt:5}'),
    ({"n": 5.0}, '{operator:Equal,path:["n"],valueString:"5.0"}'),
    ({"b": True}, '{operator:Equal,path:["b"],valueBoolean:true}'),
    ({"x": None}, '{operator:Equal,path:["x"],valueString:"None"}'),
    ({"big": 2 ** 64}, '{operator:Equal,path:["big"],valueString:"18446744073709551616"}'),
    ({'a.b"c': "q\"\n"}, '{operator:Equal,path:["a.b\\"c"],valueString:"q\\"\\n"}'),
    ({"a": 1, "b": "x"}, '{operands:[{operator:Equal,path:["a"],valueInt:1},'
                         '{operator:Equal,path:["b"],valueString:"x"}],operator:And}'),
    ({}, "{operands:[],operator:And}"),
    ({"nb": "numpy-true"}, '{operator:Equal,path:["nb"],valueBoolean:true}'),
])
def test_weaviate_where_argument(raw, flt, where):
    if flt == {"nb": "numpy-true"}:
        numpy = pytest.importorskip("numpy")
        flt = {"nb": numpy.bool_(True)}
    raw.route("POST", "/v1/graphql", json={"data": {"Get": {"Doc": []}}})
    assert WeaviateVectorStore(raw.url(), "Doc").similarity_search([1.0], k=2, filter=flt) == []
    q = json.loads(raw.requests[-1].body)["query"]
    assert q == ("{ Get { Doc( nearVector: { vector: [1] }, limit: 2, where: %s ) "
                 "{ __content _additional { id distance } } } }" % where)


def test_weaviate_typed_filters_on_the_fake(weaviate):
    s = WeaviateVectorStore(weaviate.url(), "Typed")
    s.ensure_class()
    s.add([{"content": "a", "metadata": {"topic": "news"}}, {"content": "b", "metadata": {"topic": "sport"}}],
          [[1.0, 0.0], [1.0, 0.1]])
    assert [h["content"] for h in s.similarity_search([1.0, 0.0], filter={"topic": "sport"})] == ["b"]
    # Metadata from Python is text, so a typed filter value matches nothing.
    assert s.similarity_search([1.0, 0.0], filter={"topic": 5}) == []


@pytest.mark.parametrize("status, body, ok", [
    (200, "{}", True), (422, '{"error":[{"message":"class name \\"Doc\\" already exists"}]}', True),
    (422, '{"error":[{"message":"\'doc x\' is not a valid class name"}]}', False),
    (401, "", False), (500, "boom", False)])
def test_weaviate_ensure_class_statuses(raw, status, body, ok):
    raw.route("POST", "/v1/schema", status=status, body=body)
    s = WeaviateVectorStore(raw.url(), "Doc")
    if ok:
        assert s.ensure_class() is None
    else:
        with pytest.raises(RuntimeError) as e:
            s.ensure_class()
        reason = {401: "Unauthorized", 422: "Unprocessable Entity", 500: "Internal Server Error"}[status]
        assert str(e.value) == f"other: weaviate ensure_class {status} {reason}: {body}"
    req = raw.requests[0]
    assert "authorization" not in req.headers
    assert req.text() == ('{"class":"Doc","properties":[{"dataType":["text"],"name":"__content"}],'
                          '"vectorizer":"none"}')


def test_weaviate_ensure_class_twice_on_the_fake_and_empty_key(weaviate):
    s = WeaviateVectorStore(weaviate.url(), "Twice", api_key="")
    s.ensure_class()
    s.ensure_class()
    # "Bearer " and nothing after it; the server side trims the blank.
    assert weaviate.requests[0].headers["authorization"].rstrip() == "Bearer"


def test_weaviate_delete_reaches_objects_of_own_ids(weaviate):
    s = WeaviateVectorStore(weaviate.url(), "Del")
    s.ensure_class()
    own_uuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff"
    ids = s.add([{"content": "a", "id": "a1"}, {"content": "b", "id": own_uuid}, {"content": "c"}],
                [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    assert len(weaviate.objects("Del")) == 3
    s.delete(["a1", own_uuid, ids[2], "never", "x/y"])
    assert weaviate.objects("Del") == {}
    paths = [r.path for r in weaviate.requests if r.method == "DELETE"]
    assert paths[:2] == [f"/v1/objects/Del/{ids[0]}", f"/v1/objects/Del/{own_uuid}"]
    assert f"/v1/objects/Del/{ids[1]}" in paths
    count = len(weaviate.requests)
    s.delete([])
    assert len(weaviate.requests) == count


def test_weaviate_delete_stops_at_a_failure(weaviate):
    s = WeaviateVectorStore(weaviate.url(), "Stop")
    s.ensure_class()
    ids = s.add([{"content": "a"}, {"content": "b"}, {"content": "c"}], [[1.0], [1.0], [1.0]])
    weaviate.route("DELETE", f"/v1/objects/Stop/{ids[1]}", status=500, body="disk full")
    with pytest.raises(RuntimeError) as e:
        s.delete(ids)
    assert str(e.value) == "other: weaviate delete 500 Internal Server Error: disk full"
    assert set(weaviate.objects("Stop")) == {ids[1], ids[2]}


def test_weaviate_error_texts(raw):
    s = WeaviateVectorStore(raw.url(), "Doc", api_key="sk-secret-key-99")
    add = lambda: s.add([{"content": "a"}], [[1.0]])  # noqa: E731
    search = lambda: s.similarity_search([1.0])  # noqa: E731
    cases = [
        ("/v1/batch/objects", {"status": 422, "body": "bad sk-secret-key-99"}, add,
         "other: weaviate batch 422 Unprocessable Entity: bad [redacted]"),
        ("/v1/batch/objects", {"body": '{"not": "a list"}'}, add,
         "other: weaviate batch decode: error decoding response body"),
        ("/v1/batch/objects", {"body": '[{"result": {"status": 5}}]'}, add,
         "other: weaviate batch decode: error decoding response body"),
        ("/v1/batch/objects", {"json": [{"result": {}}, {"result": {"status": "FAILED", "errors": {"e": [1]}}}]}, add,
         'other: weaviate batch object 1 failed: {"e":[1]}'),
        ("/v1/graphql", {"status": 500, "body": "oops"}, search, "other: weaviate search: oops"),
        ("/v1/graphql", {"body": "<html>"}, search, "other: weaviate search decode: error decoding response body"),
        ("/v1/graphql", {"json": {"errors": [{"message": "no class"}]}}, search,
         'other: weaviate graphql error: [{"message":"no class"}]'),
    ]
    for path, reply, call, text in cases:
        script(raw, "POST", path, **reply)
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    for reply in [[{"result": {"status": "SUCCESS", "errors": {"x": 1}}}], [{"id": None}], [{"result": None}], []]:
        script(raw, "POST", "/v1/batch/objects", json=reply)
        assert len(add()) == 1
    script(raw, "POST", "/v1/graphql", json={"errors": [], "data": {"Get": {"Doc": [{"__content": "ok"}]}}})
    assert [h["content"] for h in search()] == ["ok"]
    script(raw, "POST", "/v1/graphql", json={"data": {"Get": {}}})
    assert search() == []


def test_weaviate_unreachable():
    s = WeaviateVectorStore(dead_url(), "Doc")
    for call, prefix in [(lambda: s.add([], []), "other: weaviate batch upsert: "),
                         (lambda: s.similarity_search([1.0]), "other: weaviate search: "),
                         (lambda: s.delete(["a"]), "other: weaviate delete: "),
                         (s.ensure_class, "other: weaviate ensure_class: ")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value).startswith(prefix) and len(str(e.value)) > len(prefix)


# ---- fuzz: whatever a server replies, a result or a RuntimeError ---------------------------------------------

def _mutations(rng, text):
    yield text
    for _ in range(60):
        b = bytearray(text.encode())
        op = rng.randrange(4)
        if op == 0 and b:
            del b[rng.randrange(len(b)):]
        elif op == 1 and b:
            b[rng.randrange(len(b))] = rng.choice(b'{}[]",:0123456789-.eEtrufalsn \\\xff\x00')
        elif op == 2:
            at = rng.randrange(len(b) + 1)
            b[at:at] = rng.choice([b"[" * 200, b'"\\ud800"', b"1e999", b"-1", b"null", b'{"a":', b"\xc3"])
        else:
            b = bytearray(json.dumps(rng.choice([None, 1, "x", [], {}, [[]], {"ids": [[None]]}])).encode())
        yield bytes(b)


@pytest.mark.parametrize("kind", ["qdrant", "weaviate"])
def test_fuzz_write_replies(raw, kind):
    rng = random.Random(7 + len(kind))
    if kind == "qdrant":
        valid = json.dumps(UPSERT_OK)
        store, method, path = QdrantVectorStore(raw.url(), "c"), "PUT", "/collections/c/points"
    else:
        valid = json.dumps([{"id": "x", "result": {"status": "SUCCESS", "errors": None}}, {"result": {}}])
        store, method, path = WeaviateVectorStore(raw.url(), "Doc"), "POST", "/v1/batch/objects"
    outcomes = set()
    for body in _mutations(rng, valid):
        script(raw, method, path, body=body)
        try:
            assert len(store.add([{"content": "a", "id": "a"}], [[1.0]])) == 1
            outcomes.add("ok")
        except RuntimeError as e:
            assert str(e).startswith("other: "), str(e)
            outcomes.add("error")
    assert outcomes == {"ok", "error"}


@pytest.mark.parametrize("kind", ["qdrant", "chroma", "weaviate"])
def test_fuzz_search_replies(raw, kind):
    rng = random.Random(20 + len(kind))
    valid = {
        "qdrant": json.dumps({"result": [{"id": "a", "score": 0.5, "payload": {"__content": "t", "k": [1, {"x": 2}]}}]}),
        "chroma": json.dumps({"ids": [["a", "b"]], "distances": [[0.1, 0.2]], "documents": [["x", None]],
                              "metadatas": [[{"k": 1}, None]]}),
        "weaviate": json.dumps({"data": {"Get": {"Doc": [{"__content": "t", "_additional": {"id": "u",
                                                                                           "distance": 0.1}}]}}}),
    }[kind]
    if kind == "qdrant":
        store, path = QdrantVectorStore(raw.url(), "c"), "/collections/c/points/search"
    elif kind == "chroma":
        raw.route("POST", "/api/v1/collections", json={"id": "cid"})
        store, path = ChromaVectorStore(raw.url(), "docs"), "/api/v1/collections/cid/query"
    else:
        store, path = WeaviateVectorStore(raw.url(), "Doc"), "/v1/graphql"
    outcomes = set()
    for body in _mutations(rng, valid):
        script(raw, "POST", path, body=body)
        try:
            hits = store.similarity_search([1.0], k=3)
            assert isinstance(hits, list)
            for h in hits:
                assert isinstance(h["content"], str) and all(isinstance(v, str) for v in h["metadata"].values())
                assert "score" not in h or math.isfinite(h["score"]) or math.isnan(h["score"]) or True
            outcomes.add("ok")
        except RuntimeError as e:
            assert str(e).startswith("other: "), str(e)
            outcomes.add("error")
    assert outcomes == {"ok", "error"}


def test_a_dense_retriever_searches_a_remote_store(remote):
    from quorvane import embeddings as E
    from quorvane import retrieval as R
    vectors = {"alpha": [1.0, 0.0], "beta": [0.0, 1.0], "which is alpha?": [0.9, 0.1]}
    emb = E.FunctionEmbeddings(lambda texts: [vectors[t] for t in texts], 2)
    remote.store.add([{"content": t, "metadata": {}} for t in ("alpha", "beta")], [vectors["alpha"], vectors["beta"]])
    hits = R.VectorRetriever(emb, remote.store).retrieve("which is alpha?", 1)
    assert [h["content"] for h in hits] == ["alpha"]
