import pytest

from quorvane.embeddings import FunctionEmbeddings
from quorvane.memory import VectorStoreMemory

WORDS = ["cat", "dog", "car", "rain"]


class Recorder:
    """A bag-of-words embedder that records every batch it is given."""

    def __init__(self, fail_on=None, short=False):
        self.calls, self.fail_on, self.short = [], fail_on, short

    def __call__(self, texts):
        self.calls.append(list(texts))
        if self.fail_on is not None and any(self.fail_on in t for t in texts):
            raise RuntimeError("embedder down")
        vectors = [[float(t.lower().count(w)) for w in WORDS] for t in texts]
        return vectors[:-1] if self.short else vectors


def user(text):
    return {"role": "user", "content": text}


def test_append_queues_flush_embeds_in_one_batch_and_recall_ranks_by_cosine():
    rec = Recorder()
    mem = VectorStoreMemory(FunctionEmbeddings(rec, len(WORDS)))
    for text in ("my cat sleeps", "the car broke", "rain again", "cat and dog"):
        mem.append(user(text))
    mem.append({"role": "system", "content": "be brief"})  # pinned, never queued
    assert (mem.pending_len(), mem.embedded_len()) == (4, 0)
    assert repr(mem) == "VectorStoreMemory(embedded=0, pending=4)"
    assert rec.calls == []
    assert mem.flush() == 4 and mem.flush() == 0
    assert rec.calls == [["my cat sleeps", "the car broke", "rain again", "cat and dog"]]
    hits = mem.retrieve_for("cat", k=2)
    assert [h["message"]["content"] for h in hits] == ["my cat sleeps", "cat and dog"]
    assert list(hits[0]) == ["message", "score"]
    assert hits[0]["score"] == pytest.approx(1.0) and hits[1]["score"] == pytest.approx(2**-0.5)
    assert hits[0]["message"] == {"role": "user", "content": "my cat sleeps"}
    assert len(mem.retrieve_for("cat")) == 4  # default_top_k
    ctx = mem.build_context("car", {"role": "user", "content": "now?"}, k=1)
    assert [m["content"] for m in ctx] == ["be brief", "the car broke", "now?"]
    assert mem.pending_len() == 0 and mem.embedded_len() == 4


def test_recall_flushes_first_and_defaults():
    rec = Recorder()
    mem = VectorStoreMemory(FunctionEmbeddings(rec, len(WORDS)), default_top_k=0)
    assert mem.retrieve_for("cat") == []  # nothing stored: one query embedding only
    mem.append(user("cat"))
    mem.append(user("dog"))
    assert len(mem.retrieve_for("cat")) == 1  # a default of 0 is stored as 1
    assert mem.embedded_len() == 2 and mem.pending_len() == 0
    assert len(mem.retrieve_for("cat", k=10)) == 2
    mem.set_system(user("pinned user turn"))
    assert mem.build_context("x", user("cur"))[0]["content"] == "pinned user turn"
    mem.set_system()
    mem.clear()
    assert repr(mem) == "VectorStoreMemory(embedded=0, pending=0)"
    assert mem.build_context("cat", user("cur")) == [{"role": "user", "content": "cur"}]


def test_embedder_failures_surface_and_wrong_counts_are_refused():
    mem = VectorStoreMemory(FunctionEmbeddings(Recorder(short=True), len(WORDS)))
    mem.append(user("cat"))
    mem.append(user("dog"))
    with pytest.raises(RuntimeError, match=r"^other: VectorStoreMemory: embedder returned 1 vectors for 2 messages$"):
        mem.flush()
    assert mem.embedded_len() == 0
    failing = VectorStoreMemory(FunctionEmbeddings(Recorder(fail_on="boom"), len(WORDS)))
    failing.append(user("cat"))
    failing.flush()
    with pytest.raises(RuntimeError, match="embedder down"):
        failing.retrieve_for("boom")
    assert failing.embedded_len() == 1


@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda e: VectorStoreMemory(lambda texts: texts), TypeError),
        (lambda e: VectorStoreMemory(e, default_top_k=-1), OverflowError),
        (lambda e: VectorStoreMemory(e, default_top_k="4"), TypeError),
        (lambda e: VectorStoreMemory(e).retrieve_for(5), TypeError),
        (lambda e: VectorStoreMemory(e).retrieve_for("q", k=-1), OverflowError),
        (lambda e: VectorStoreMemory(e).append({"content": "no role"}), (TypeError, ValueError)),
        (lambda e: VectorStoreMemory(e).flush(1), TypeError),
        (lambda e: VectorStoreMemory(e).build_context("q", "not a dict"), (TypeError, ValueError)),
    ],
)
def test_bad_arguments(make, exc):
    with pytest.raises(exc):
        make(FunctionEmbeddings(Recorder(), len(WORDS)))


def test_class_form():
    assert VectorStoreMemory.__text_signature__ == "(embeddings, default_top_k=4)"
    assert VectorStoreMemory.__doc__.startswith("Vector-store memory \u2014 embeddings of each turn")
    assert VectorStoreMemory.retrieve_for.__doc__.splitlines()[1] == (
        'Returns list of dicts: `[{"message": {...}, "score": float}, ...]`.'
    )
    assert VectorStoreMemory.build_context.__text_signature__ == "($self, query, current, k=0)"
    with pytest.raises(TypeError):
        type("Sub", (VectorStoreMemory,), {})
