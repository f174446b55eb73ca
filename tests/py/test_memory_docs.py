"""Docstrings of the memory classes: the text after each method's signature."""

import pytest

from quorvane import memory as m

PG_CLEAR = (
    "Drop all conversation messages for this session. The system pin\n"
    "is preserved \u2014 use `delete_session()` to wipe everything."
)
SQLITE_CLEAR = (
    "Drops all conversation messages for this session. The system pin\n"
    "is preserved (use `delete_session()` to wipe everything)."
)
SET_PIN = "Set or clear the system pin. Pass `None` to remove."

# (class, method, text after the signature; None where the text is this module's own)
DOCS = [
    (m.SqliteChatHistory, "open",
     "Open a sqlite file at `path` for the given `session_id`. Creates the\n"
     "schema idempotently. Multiple opens against the same file are safe\n"
     "(sqlite WAL mode + per-handle Mutex)."),
    (m.SqliteChatHistory, "in_memory", "In-memory variant \u2014 no file. For tests or ephemeral sessions."),
    (m.SqliteChatHistory, "session",
     "Same backing store, addressed at a different session id. Cheap \u2014\nno new sqlite connection."),
    (m.SqliteChatHistory, "clear", SQLITE_CLEAR),
    (m.SqliteChatHistory, "set_system", SET_PIN),
    (m.PostgresChatHistory, "connect",
     "Connect via libpq DSN. Schema is created idempotently on first\nconnect."),
    (m.PostgresChatHistory, "session", "Same backing pool, addressed at a different session id. Cheap."),
    (m.PostgresChatHistory, "clear", PG_CLEAR),
    (m.PostgresChatHistory, "set_system", SET_PIN),
    (m.BufferMemory, "clear", "Drop all non-pinned messages."),
    (m.BufferMemory, "set_system", "Replace the pinned system message; pass `None` to remove it."),
    (m.TokenBufferMemory, "restore",
     "Restore from a `to_bytes()` blob into the existing instance \u2014 the\n"
     "counter callback bound at construction is reused, so persistence\n"
     "doesn't need to know about it."),
    (m.SummaryBufferMemory, "compact_all",
     "Force-summarize the ENTIRE recent buffer into the running summary.\nUseful at session boundaries."),
    (m.VectorStoreMemory, "build_context", "Build the next-turn message list: `[system?, ...top_k, current]`."),
] + [
    (cls, name, None)
    for cls in (m.SqliteChatHistory, m.PostgresChatHistory)
    for name in ("append", "append_all", "messages", "delete_session", "message_count", "list_sessions")
] + [
    (cls, name, None)
    for cls in (m.TokenBufferMemory, m.SummaryBufferMemory)
    for name in ("append", "messages", "clear", "set_system", "to_bytes")
] + [
    (m.VectorStoreMemory, name, None)
    for name in ("append", "set_system", "embedded_len", "pending_len", "clear")
]


@pytest.mark.parametrize("cls,name,text", DOCS, ids=lambda v: getattr(v, "__name__", None) or str(v)[:20])
def test_method_docstring(cls, name, text):
    doc = getattr(cls, name).__doc__
    if text is None:
        assert doc.split("\n")[0].strip() and "\n--\n" not in doc
    else:
        assert doc == text


def test_postgres_class_doc_opens_with_its_own_lines():
    lines = m.PostgresChatHistory.__doc__.splitlines()
    assert lines[:3] == [
        "Postgres-backed durable conversation history. Distributed counterpart",
        "to `SqliteChatHistory` \u2014 for cloud / multi-instance deployments where",
        "chat sessions need to be readable + writable from multiple workers.",
    ]
    assert "# Across worker processes / restarts:" in lines
