"""In-process conversation memories and summarize_conversation."""

import json
import random
import threading

import pytest

from fakes import openai_fake
from fakes.fake_http import FakeServer
from quorvane import memory as m
from quorvane import providers

DASH = "\u2014"
SYSTEM = ("You are a meticulous note-taker. Produce concise factual summaries " + DASH +
          " no filler, no hedging, no apology. Preserve names, numbers, decisions verbatim.")


def user(text):
    return {"role": "user", "content": text}


def sys_(text):
    return {"role": "system", "content": text}


def texts(msgs):
    return [x["content"] for x in msgs]


# ---- BufferMemory --------------------------------------------------------------------------------------------


def test_buffer_window_pin_and_clear():
    mem = m.BufferMemory()
    for i in range(25):
        mem.append(user(str(i)))
    assert texts(mem.messages()) == [str(i) for i in range(5, 25)]
    assert repr(mem) == "BufferMemory(messages=20)"
    mem.append(sys_("a"))
    mem.append(sys_("b"))  # a full window drops nothing for a new pin
    out = mem.messages()
    assert out[0] == sys_("b") and len(out) == 21 and out[1]["content"] == "5"
    mem.set_system(user("pinned user"))
    assert mem.messages()[0] == user("pinned user")
    mem.clear()
    assert mem.messages() == [user("pinned user")] and repr(mem) == "BufferMemory(messages=1)"
    mem.set_system()
    assert mem.messages() == []
    mem.set_system(sys_("x"))
    mem.set_system(None)
    assert mem.messages() == []


@pytest.mark.parametrize("args, exc, text", [
    ((None,), TypeError, "argument 'max_messages'"),
    (("3",), TypeError, "argument 'max_messages'"),
    ((-1,), OverflowError, None),
    ((2 ** 64,), OverflowError, None),
])
def test_buffer_limit_errors(args, exc, text):
    with pytest.raises(exc) as e:
        m.BufferMemory(*args)
    if text:
        assert str(e.value).startswith(text)


def test_zero_limit_keeps_one():
    mem = m.BufferMemory(max_messages=0)
    mem.append(user("a"))
    mem.append(user("b"))
    assert texts(mem.messages()) == ["b"]


@pytest.mark.parametrize("bad, text", [
    ("hi", "message must be dict"),
    ({"content": "x"}, "missing 'role'"),
    ({"role": "user"}, "missing 'content'"),
    ({"role": "boss", "content": "x"}, "bad role: boss"),
])
def test_bad_message_leaves_memory(bad, text):
    for mem in (m.BufferMemory(), m.TokenBufferMemory(100, len), m.SummaryBufferMemory()):
        mem.append(user("keep"))
        with pytest.raises(ValueError, match=text):
            mem.append(bad)
        assert texts(mem.messages()) == ["keep"]


def test_tool_turns_survive_memories_and_snapshots():
    tool_turn = [
        {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "add", "arguments": {"a": 1}}]},
        {"role": "tool", "content": "2", "tool_call_id": "c1", "name": "add"},
    ]
    mem = m.BufferMemory()
    for x in tool_turn:
        mem.append(x)
    again = m.BufferMemory.from_bytes(5, mem.to_bytes())
    out = again.messages()
    assert out[0]["tool_calls"][0]["id"] == "c1" and out[0]["tool_calls"][0]["name"] == "add"
    assert out[1]["tool_call_id"] == "c1" and out[1]["name"] == "add"


# ---- Snapshots -----------------------------------------------------------------------------------------------


def test_snapshot_bytes_exact_and_cross_class():
    assert m.BufferMemory().to_bytes() == b'{"version":1,"system":null,"history":[]}'
    mem = m.BufferMemory()
    mem.set_system(sys_("S"))
    mem.append({"role": "user", "content": "hi", "cache": True})
    blob = mem.to_bytes()
    assert blob == (b'{"version":1,"system":{"role":"system","content":[{"type":"text","text":"S"}]},'
                    b'"history":[{"role":"user","content":[{"type":"text","text":"hi"}],"cache":true}]}')
    tok = m.TokenBufferMemory(100, lambda d: 1)
    tok.restore(blob)
    assert tok.to_bytes() == blob
    summ = m.SummaryBufferMemory.from_bytes(5, 5, blob)
    assert summ.to_bytes() == blob
    assert summ.messages() == [sys_("S"), {"role": "user", "content": "hi", "cache": True}]


def test_restore_keeps_limit_and_from_bytes_uses_given():
    big = m.BufferMemory(100)
    for i in range(30):
        big.append(user(str(i)))
    small = m.BufferMemory()
    small.set_system(sys_("gone"))
    small.restore(big.to_bytes())
    assert texts(small.messages()) == [str(i) for i in range(10, 30)]
    assert texts(m.BufferMemory.from_bytes(5, big.to_bytes()).messages()) == [str(i) for i in range(25, 30)]


@pytest.mark.parametrize("blob, text", [
    (b"", "other: memory deserialize: "),
    (b"not json", "other: memory deserialize: "),
    (b'{"version":1,"history":[]} x', "other: memory deserialize: "),
    (b'{"system":null,"history":[]}', "other: memory deserialize: "),
    (b'{"version":1,"system":null}', "other: memory deserialize: "),
    (b'{"version":2,"system":null,"history":[]}', "other: memory snapshot version mismatch: got 2, expected 1"),
    (b'[1,null]', "other: memory deserialize: "),
    (b'{"version":1,"history":[{"role":"user"}]}', "other: memory deserialize: "),
])
def test_bad_snapshots_leave_state(blob, text):
    for mem in (m.BufferMemory(), m.TokenBufferMemory(100, len), m.SummaryBufferMemory()):
        mem.append(user("keep"))
        with pytest.raises(RuntimeError) as e:
            mem.restore(blob)
        assert str(e.value).startswith(text)
        assert texts(mem.messages()) == ["keep"]
    with pytest.raises(RuntimeError):
        m.BufferMemory.from_bytes(3, blob)


def test_snapshot_accepts_array_form_and_absent_system():
    mem = m.BufferMemory()
    mem.restore(b' [1, null, [{"role":"user","content":[{"type":"text","text":"a"}]}]] ')
    assert texts(mem.messages()) == ["a"]
    mem.restore(b'{"history":[],"version":1,"extra":5}')
    assert mem.messages() == []


@pytest.mark.parametrize("arg", ["text", bytearray(b"{}"), None])
def test_restore_wants_bytes(arg):
    with pytest.raises(TypeError, match="argument 'bytes'"):
        m.BufferMemory().restore(arg)


def test_snapshot_fuzz_never_crashes():
    rng = random.Random(28)
    mem = m.BufferMemory()
    mem.set_system(sys_("pin"))
    for i in range(4):
        mem.append({"role": "user", "content": [{"type": "text", "text": f"t{i}"},
                                                {"type": "image_url", "image_url": {"url": "http://x"}}]})
    seed = mem.to_bytes()
    for _ in range(400):
        b = bytearray(seed)
        for _ in range(rng.randint(1, 6)):
            op = rng.random()
            pos = rng.randrange(len(b))
            if op < 0.4:
                b[pos] = rng.randrange(256)
            elif op < 0.7:
                del b[pos:pos + rng.randint(1, 8)]
            else:
                b[pos:pos] = bytes([rng.choice(b'{}[]",:0\\\x00u')])
            if not b:
                break
        for target in (m.BufferMemory(3), m.SummaryBufferMemory()):
            before = target.messages()
            try:
                target.restore(bytes(b))
            except RuntimeError as e:
                assert str(e).startswith("other: memory")
                assert target.messages() == before


# ---- TokenBufferMemory ---------------------------------------------------------------------------------------


def test_token_budget_evicts_oldest_and_pin_counts():
    seen = []

    def counter(d):
        seen.append(list(d))
        return len(d["content"])

    mem = m.TokenBufferMemory(5, counter)
    for t in ["abc", "de", "f"]:
        mem.append(user(t))
    assert texts(mem.messages()) == ["de", "f"]
    assert all(keys == ["role", "content"] for keys in seen)
    mem.append(sys_("pppp"))  # pins are not counted on append
    assert len(mem.messages()) == 3
    mem.append(user("g"))  # 4 + 1 fits; de and f go
    assert texts(mem.messages()) == ["pppp", "g"]
    mem.set_system(sys_("way over budget"))
    mem.append(user("h"))
    assert texts(mem.messages()) == ["way over budget"]
    assert repr(mem) == "TokenBufferMemory(messages=1)"


def test_token_restore_cuts_to_this_budget():
    big = m.BufferMemory(100)
    for t in ["aaaa", "bb", "cc"]:
        big.append(user(t))
    mem = m.TokenBufferMemory(4, lambda d: len(d["content"]))
    mem.restore(big.to_bytes())
    assert texts(mem.messages()) == ["bb", "cc"]


def _raises(d):
    raise ValueError("counter failed")


@pytest.mark.parametrize("counter, expected", [
    (_raises, ["x" * 8]),                        # raising: len // 4 == 2 per message, 2 fit in 4
    (lambda d: 2.5, ["x" * 8, "x" * 8, "x" * 8]),  # unusable result counts 0
    (lambda d: "9", ["x" * 8, "x" * 8, "x" * 8]),
    (lambda d: None, ["x" * 8, "x" * 8, "x" * 8]),
    (lambda d: -50, ["x" * 8, "x" * 8, "x" * 8]),
    (lambda d: 2 ** 70, ["x" * 8, "x" * 8, "x" * 8]),
    (lambda d: True, ["x" * 8, "x" * 8, "x" * 8]),
    ("not callable", ["x" * 8]),
])
def test_token_counter_fallbacks(counter, expected):
    mem = m.TokenBufferMemory(3, counter)
    for _ in range(3):
        mem.append(user("x" * 8))
    assert texts(mem.messages()) == expected


def test_token_fallback_counts_characters_not_bytes():
    mem = m.TokenBufferMemory(2, _raises)
    mem.append(user("\u00e9" * 8))  # 8 characters (16 bytes): 2 tokens, fits
    assert len(mem.messages()) == 1


def test_token_counter_reentering_memory_fails_instead_of_hanging():
    box = {}

    def counter(d):
        box["mem"].messages()
        return 1

    mem = m.TokenBufferMemory(10, counter)
    box["mem"] = mem
    mem.append(user("a"))  # the counter's own error only costs the count
    assert texts(mem.messages()) == ["a"]
    assert repr(mem) == "TokenBufferMemory(messages=1)"


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_token_counter_interrupt_reaches_caller(exc):
    def counter(d):
        raise exc()

    mem = m.TokenBufferMemory(10, counter)
    with pytest.raises(exc):
        mem.append(user("a"))
    mem.clear()
    assert mem.messages() == []


def test_token_counter_from_tokenizers():
    from quorvane import tokenizers
    def count(text):
        return tokenizers.count_tokens(text, "cl100k_base")

    turns = ["hello world", "one two three", "four five"]
    budget = count(turns[1]) + count(turns[2])
    mem = m.TokenBufferMemory(budget, lambda d: count(d["content"]))
    for t in turns:
        mem.append(user(t))
    assert texts(mem.messages()) == turns[1:]


def test_threads_mix_append_messages_repr():
    mems = [m.BufferMemory(50), m.TokenBufferMemory(10 ** 6, lambda d: len(d["content"])), m.SummaryBufferMemory()]
    errors = []

    def work(mem, tid):
        try:
            for i in range(200):
                mem.append(user(f"{tid}:{i}"))
                if i % 10 == 0:
                    mem.messages()
                    repr(mem)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    for mem in mems:
        threads = [threading.Thread(target=work, args=(mem, t)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors
    for mem in mems[1:]:
        got = texts(mem.messages())
        assert len(got) == 800
        for tid in range(4):
            mine = [int(x.split(":")[1]) for x in got if x.startswith(f"{tid}:")]
            assert mine == list(range(200))


# ---- Summaries through the fake OpenAI server ----------------------------------------------------------------


@pytest.fixture
def chat():
    with FakeServer() as srv:
        def script(*replies, **fields):
            for r in replies:
                srv.route("POST", "/v1/chat/completions", **openai_fake.chat_completion(r), **fields)
        srv.script = script
        srv.model = providers.OpenAIChat("sk-test", "gpt-4o", base_url=srv.url("/v1"))
        yield srv


def prompts(srv):
    return [r.json()["messages"] for r in srv.requests]


def test_summarize_conversation_prompts_and_options(chat):
    chat.script("S1", "S2")
    msgs = [user("hi"), {"role": "assistant", "content": [{"type": "text", "text": "he"},
                                                          {"type": "text", "text": "llo"}]}]
    assert m.summarize_conversation(chat.model, msgs) == "S1"
    assert m.summarize_conversation(chat.model, msgs, prior_summary="old") == "S2"
    first, second = prompts(chat)
    assert first[0] == {"role": "system", "content": SYSTEM}
    assert first[1]["content"] == (
        "Conversation transcript:\nuser: hi\nassistant: hello\n\nDistill into a brief summary that preserves "
        "facts, decisions, and unresolved questions so a future assistant can pick up the thread. Stay terse "
        + DASH + " drop pleasantries.")
    assert second[1]["content"].startswith("Previous summary:\nold\n\nNew conversation turns to incorporate:\n"
                                           "user: hi\nassistant: hello\n\nUpdate the summary")
    body = chat.requests[0].json()
    assert body["temperature"] == 0.0
    assert body.get("max_tokens", body.get("max_completion_tokens")) == 800


def test_summarize_conversation_edges(chat):
    assert m.summarize_conversation(chat.model, []) == ""
    assert m.summarize_conversation(chat.model, [], "prior") == "prior"
    assert chat.requests == []
    with pytest.raises(TypeError, match="argument 'messages'"):
        m.summarize_conversation(chat.model, (user("a"),))
    with pytest.raises(TypeError, match="argument 'prior_summary'"):
        m.summarize_conversation(chat.model, [], 5)
    with pytest.raises(ValueError, match="^model must be "):
        m.summarize_conversation(object(), [user("a")])
    chat.script("")
    with pytest.raises(RuntimeError, match="^other: summarize_conversation: empty summary$"):
        m.summarize_conversation(chat.model, [user("a")])


def test_buffer_summarize_and_compact(chat):
    mem = m.BufferMemory()
    mem.set_system(sys_("P"))
    for i in range(10):
        mem.append(user(f"m{i}"))
    mem.summarize_and_compact(chat.model, 0)
    mem.summarize_and_compact(chat.model, 11)
    assert chat.requests == []
    chat.script("the summary ")
    mem.summarize_and_compact(chat.model, 4)
    [sent] = prompts(chat)
    assert sent[1]["content"].startswith("Previous summary:\nP\n\nNew conversation turns to incorporate:\n"
                                         "user: m0\nuser: m1\nuser: m2\nuser: m3\n\n")
    assert mem.messages() == [sys_("the summary ")] + [user(f"m{i}") for i in range(4, 10)]
    chat.reset()
    chat.script("")
    before = mem.messages()
    with pytest.raises(RuntimeError, match="empty summary"):
        mem.summarize_and_compact(chat.model, 6)
    assert mem.messages() == before
    with pytest.raises(ValueError, match="^model must be "):
        mem.summarize_and_compact("model", 1)


def test_compaction_keeps_appends_made_while_model_runs(chat):
    mem = m.BufferMemory(6)
    for i in range(6):
        mem.append(user(f"m{i}"))
    chat.script("SUM", delay_head=0.5)
    t = threading.Thread(target=mem.summarize_and_compact, args=(chat.model, 3))
    t.start()
    chat.wait_for_requests(1)
    for i in range(6, 8):  # the window evicts m0 and m1 meanwhile
        mem.append(user(f"m{i}"))
    t.join()
    assert mem.messages() == [sys_("SUM")] + [user(f"m{i}") for i in range(3, 8)]

    summ = m.SummaryBufferMemory(max_recent_messages=2, summarize_chunk=2)
    for i in range(3):
        summ.append(user(f"r{i}"))
    chat.reset()
    chat.script("RS", delay_head=0.5)
    t = threading.Thread(target=summ.compact, args=(chat.model,))
    t.start()
    chat.wait_for_requests(1)
    summ.append(user("late"))
    t.join()
    assert summ.running_summary() == "RS"
    assert texts(summ.messages()) == ["Summary of earlier turns:\nRS", "r2", "late"]


def test_clear_during_compaction_wins(chat):
    mem = m.BufferMemory()
    for i in range(4):
        mem.append(user(f"m{i}"))
    chat.script("SUM", delay_head=0.5)
    t = threading.Thread(target=mem.summarize_and_compact, args=(chat.model, 2))
    t.start()
    chat.wait_for_requests(1)
    mem.clear()
    mem.append(user("after"))
    t.join()
    assert mem.messages() == [user("after")]


# ---- SummaryBufferMemory -------------------------------------------------------------------------------------


def test_summary_buffer_compact_paths(chat):
    mem = m.SummaryBufferMemory(max_recent_messages=3, summarize_chunk=2)
    mem.set_system(sys_("PIN"))
    for i in range(3):
        mem.append(user(f"u{i}"))
    assert not mem.needs_compact() and mem.compact(chat.model) is False and chat.requests == []
    mem.append(user("u3"))
    assert mem.needs_compact() and mem.recent_len() == 4
    chat.script("first", "second")
    assert mem.compact(chat.model) is True
    assert mem.running_summary() == "first"
    assert texts(mem.messages()) == ["PIN", "Summary of earlier turns:\nfirst", "u2", "u3"]
    assert repr(mem) == "SummaryBufferMemory(recent=2, summary=yes)"
    assert mem.compact_all(chat.model) is True
    assert prompts(chat)[1][1]["content"].startswith("Previous summary:\nfirst\n\n")
    assert mem.recent_len() == 0 and mem.compact_all(chat.model) is False
    blob = mem.to_bytes()
    assert json.loads(blob)["system"]["content"][0]["text"] == "PIN\n\n[Conversation summary so far]\nsecond"
    again = m.SummaryBufferMemory.from_bytes(1, 1, blob)
    assert again.running_summary() == "second" and texts(again.messages())[0] == "PIN"
    mem.clear()
    assert mem.running_summary() is None and texts(mem.messages()) == ["PIN"]
    assert repr(m.SummaryBufferMemory()) == "SummaryBufferMemory(recent=0, summary=no)"


@pytest.mark.parametrize("system_text, pin, summary", [
    ("PIN\n\n[Conversation summary so far]\nS", "PIN", "S"),
    ("\n\n[Conversation summary so far]\nS", None, "S"),
    ("PIN\n\n[Conversation summary so far]\n", "PIN", None),
    ("[Conversation summary so far]\n", None, ""),
    ("[Conversation summary so far]\nS", None, "S"),
    ("plain", "plain", None),
])
def test_summary_restore_splits_system_text(system_text, pin, summary):
    blob = json.dumps({"version": 1, "system": {"role": "system", "content": [{"type": "text", "text": system_text}]},
                       "history": []}).encode()
    mem = m.SummaryBufferMemory()
    mem.restore(blob)
    assert mem.running_summary() == summary
    got_pin = [x["content"] for x in mem.messages() if not x["content"].startswith("Summary of earlier turns:")]
    assert got_pin == ([pin] if pin is not None else [])


@pytest.mark.parametrize("obj, signature", [
    (m.BufferMemory, "(max_messages=20)"),
    (m.TokenBufferMemory, "(max_tokens, counter)"),
    (m.SummaryBufferMemory, "(max_recent_messages=20, summarize_chunk=10)"),
    (m.BufferMemory.from_bytes, "(max_messages, bytes)"),
    (m.SummaryBufferMemory.from_bytes, "(max_recent_messages, summarize_chunk, bytes)"),
    (m.BufferMemory.summarize_and_compact, "($self, model, summarize_count)"),
    (m.SqliteChatHistory.open, "(path, session_id)"),
    (m.PostgresChatHistory.connect, "(dsn, session_id)"),
    (m.summarize_conversation, "(model, messages, prior_summary=None)"),
])
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature
