"""Request body build and reply parse of the chat providers for a
200-message conversation with 8 tools, microseconds per call: OpenAI Chat
Completions (build_openai_chat_body + dump, parse + parse_openai_chat_reply)
and Anthropic Messages (build_anthropic_body, parse_anthropic_reply), native
program bench_providers_body. Reference: the same job in Python, building
the body dicts from message objects and serialising them with json, then
json.loads of the reply and reading it into a response object.
Goal: < 1 ms per call (build + parse).

The build directory comes from QV_BUILD_DIR (default "build").
"""

import json
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional
from benchlib import build_dir

MESSAGES = 200


@dataclass
class ToolCall:
    id: str
    name: str
    arguments: object


@dataclass
class Message:
    role: str
    content: list  # ("text", str) or ("image_url", str)
    tool_calls: list = field(default_factory=list)
    tool_call_id: Optional[str] = None
    name: Optional[str] = None


@dataclass
class Response:
    text: str
    tool_calls: list
    finish_reason: str
    usage: dict
    model: str


def load_conversation(path: Path) -> tuple:
    raw = json.loads(path.read_text(encoding="utf-8"))
    messages = []
    for m in raw["messages"]:
        parts = []
        for p in m["content"]:
            if p["type"] == "text":
                parts.append(("text", p["text"]))
            else:
                parts.append(("image_url", p["source"]["url"]))
        calls = [ToolCall(c["id"], c["name"], c["arguments"]) for c in m.get("tool_calls", [])]
        messages.append(Message(m["role"], parts, calls, m.get("tool_call_id"), m.get("name")))
    return messages, raw["tools"]


def compact(v) -> str:
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def text_of(m: Message) -> str:
    return "".join(t for kind, t in m.content if kind == "text")


def openai_body(messages, tools) -> str:
    out = []
    for m in messages:
        if all(kind == "text" for kind, _ in m.content):
            content = text_of(m)
        else:
            content = [{"type": "text", "text": v} if kind == "text" else {"type": "image_url", "image_url": {"url": v}}
                       for kind, v in m.content]
        d = {"role": m.role, "content": content}
        if m.tool_calls:
            d["tool_calls"] = [{"id": c.id, "type": "function",
                                "function": {"name": c.name, "arguments": compact(c.arguments)}} for c in m.tool_calls]
        if m.tool_call_id is not None:
            d["tool_call_id"] = m.tool_call_id
        if m.name is not None:
            d["name"] = m.name
        out.append(d)
    body = {"model": "gpt-4o", "messages": out, "stream": False, "temperature": 0.2, "max_tokens": 1024,
            "tools": [{"type": "function", "function": {"name": t["name"], "description": t["description"],
                                                        "parameters": t["parameters"]}} for t in tools]}
    return compact(body)


def openai_parse(text: str) -> Response:
    reply = json.loads(text)
    msg = reply["choices"][0]["message"]
    calls = []
    for c in msg.get("tool_calls") or []:
        try:
            args = json.loads(c["function"]["arguments"])
        except ValueError:
            args = None
        calls.append(ToolCall(c["id"], c["function"]["name"], args))
    u = reply.get("usage") or {}
    return Response(msg.get("content") or "", calls, reply["choices"][0].get("finish_reason") or "stop",
                    {"prompt": u.get("prompt_tokens", 0), "completion": u.get("completion_tokens", 0),
                     "total": u.get("total_tokens", 0)}, reply.get("model", "gpt-4o"))


def anthropic_body(messages, tools) -> str:
    system, conv = [], []
    for m in messages:
        if m.role == "system":
            t = text_of(m)
            if t:
                system.append({"type": "text", "text": t})
            continue
        if m.role == "tool":
            blocks = [{"type": "tool_result", "tool_use_id": m.tool_call_id or "", "content": text_of(m)}]
        elif m.role == "assistant" and m.tool_calls:
            t = text_of(m)
            blocks = [{"type": "text", "text": t}] if t else []
            blocks += [{"type": "tool_use", "id": c.id, "name": c.name, "input": c.arguments} for c in m.tool_calls]
        elif any(kind == "image_url" for kind, _ in m.content):
            blocks = [{"type": "text", "text": v} if kind == "text"
                      else {"type": "image", "source": {"type": "url", "url": v}} for kind, v in m.content]
        else:
            blocks = [{"type": "text", "text": text_of(m)}]
        conv.append({"role": "assistant" if m.role == "assistant" else "user", "content": blocks})
    body = {"max_tokens": 1024, "messages": conv, "model": "claude-3-5-sonnet-20241022", "stream": False,
            "system": system, "temperature": 0.2,
            "tools": [{"name": t["name"], "description": t["description"], "input_schema": t["parameters"]}
                      for t in tools]}
    return compact(body)


def anthropic_parse(text: str) -> Response:
    reply = json.loads(text)
    texts, calls = [], []
    for b in reply["content"]:
        if b["type"] == "text":
            texts.append(b["text"])
        elif b["type"] == "tool_use":
            calls.append(ToolCall(b["id"], b["name"], b.get("input")))
    u = reply.get("usage") or {}
    usage = {"prompt": u.get("input_tokens", 0), "completion": u.get("output_tokens", 0),
             "cache_read": u.get("cache_read_input_tokens", 0)}
    usage["total"] = usage["prompt"] + usage["completion"]
    return Response("".join(texts), calls, reply.get("stop_reason") or "end_turn", usage, reply.get("model", ""))


def us_per_call(fn, min_seconds: float = 0.5) -> float:
    best, start, rounds = float("inf"), time.perf_counter(), 0
    while rounds < 5 or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        for _ in range(20):
            fn()
        best = min(best, (time.perf_counter() - t0) / 20)
        rounds += 1
    return best * 1e6


def main() -> None:
    build = build_dir()
    print(f"build dir: {build}")
    exe = build / "bench" / "bench_providers_body"
    if not exe.exists():
        print(f"{exe} missing; build target bench_providers_body")
        sys.exit(1)
    with tempfile.TemporaryDirectory() as tmp:
        conv_path = Path(tmp) / "conversation.json"
        out = subprocess.run([str(exe), str(MESSAGES), str(conv_path)], capture_output=True, text=True, timeout=120)
        if out.returncode != 0:
            print(f"bench_providers_body failed: {out.stderr.strip()}")
            sys.exit(1)
        native = json.loads(out.stdout.strip().splitlines()[-1])
        messages, tools = load_conversation(conv_path)

    print(f"{native['messages']} messages, {len(tools)} tools; us per call")
    print(f"  {'':10s} {'':6s} {'ours':>9s} {'python':>9s} {'ratio':>7s}   body bytes ours/python")
    for name, build_fn, parse_fn in (("openai", openai_body, openai_parse), ("anthropic", anthropic_body, anthropic_parse)):
        n = native[name]
        reply = native[f"{name}_reply"]
        py_size = len(build_fn(messages, tools).encode())
        pb = us_per_call(lambda: build_fn(messages, tools))
        pp = us_per_call(lambda: parse_fn(reply))
        total, py_total = n["build_us"] + n["parse_us"], pb + pp
        print(f"  {name:10s} build  {n['build_us']:9.1f} {pb:9.1f} {pb / n['build_us']:6.2f}x   "
              f"{n['body_bytes']}/{py_size}")
        print(f"  {'':10s}  of which dump (text only) {n['dump_us']:.1f} us")
        print(f"  {'':10s} parse  {n['parse_us']:9.1f} {pp:9.1f} {pp / n['parse_us']:6.2f}x")
        print(f"  {'':10s} total  {total:9.1f} {py_total:9.1f} {py_total / total:6.2f}x   "
              f"goal < 1000 us: {'MET' if total < 1000 else 'MISSED'}")


if __name__ == "__main__":
    main()
