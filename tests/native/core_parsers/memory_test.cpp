#include "core/memory.hpp"

#include <gtest/gtest.h>

#include "../core/run_util.hpp"
#include "core/error.hpp"
#include "scripted_model.hpp"

namespace {

using qv::core::BufferMemory;
using qv::core::MemorySnapshot;
using qv::core::Message;
using qv::core::Role;
using qv::core::SummaryBufferMemory;
using qv::core::TokenBufferMemory;
using qv::testing::run;

std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(qv::core::message_text(m));
  return out;
}

using Texts = std::vector<std::string>;

TEST(BufferMemory, EvictsOldestAndKeepsThePin) {
  struct Case {
    const char* label;
    std::size_t max;
    std::vector<Message> appends;
    Texts expected;
  } cases[] = {
      {"window of two", 2, {Message::user("u1"), Message::assistant("a1"), Message::user("u2")}, {"a1", "u2"}},
      {"pin first", 2,
       {Message::user("u1"), Message::system("P"), Message::assistant("a1"), Message::user("u2")},
       {"P", "a1", "u2"}},
      {"second pin replaces, evicts nothing", 2,
       {Message::user("u1"), Message::user("u2"), Message::system("P1"), Message::system("P2")}, {"P2", "u1", "u2"}},
      {"zero keeps only the pin", 0, {Message::user("u1"), Message::system("P"), Message::user("u2")}, {"P"}},
      {"zero and no pin", 0, {Message::user("u1")}, {}},
  };
  for (auto& c : cases) {
    BufferMemory m;
    m.max_messages = c.max;
    for (auto& msg : c.appends) qv::core::buffer_memory_append(m, msg);
    EXPECT_EQ(texts(qv::core::memory_messages(m)), c.expected) << c.label;
  }
}

TEST(TokenBufferMemory, EvictsWithinTheBudget) {
  // Each message costs its text length; the pin counts too.
  auto by_length = [](const Message& m) { return qv::core::message_text(m).size(); };
  struct Case {
    const char* label;
    std::size_t budget;
    std::optional<std::string> pin;
    Texts appends;
    Texts expected;
    std::size_t last_total;
  } cases[] = {
      {"last two fit", 25, std::nullopt, {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"}, {"bbbbbbbbbb", "cccccccccc"}, 20},
      {"pin leaves room for one", 25, "pppppppppp", {"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"},
       {"pppppppppp", "cccccccccc"}, 20},
      {"equal to the budget stays", 20, std::nullopt, {"aaaaaaaaaa", "bbbbbbbbbb"}, {"aaaaaaaaaa", "bbbbbbbbbb"}, 20},
      {"newest too big evicts itself", 5, "pp", {"a", "bbbbbbbbbb"}, {"pp"}, 2},
      {"pin alone too big", 3, "pppp", {"a"}, {"pppp"}, 4},
      {"free messages never go", 0, std::nullopt, {"", "", ""}, {"", "", ""}, 0},
  };
  for (auto& c : cases) {
    TokenBufferMemory m;
    m.counter = by_length;
    m.max_tokens = c.budget;
    if (c.pin) qv::core::token_buffer_append(m, Message::system(*c.pin));
    std::size_t total = 0;
    for (auto& t : c.appends) total = qv::core::token_buffer_append(m, Message::user(t));
    EXPECT_EQ(texts(qv::core::memory_messages(m)), c.expected) << c.label;
    EXPECT_EQ(total, c.last_total) << c.label;
  }
}

TEST(Summariser, PromptsAndResults) {
  using qv::testing::ScriptedModel;
  auto model = std::make_shared<ScriptedModel>();
  // Empty input: no call, prior summary (or nothing) back.
  EXPECT_EQ(run(qv::core::summarize_conversation(model, {}, std::string("S"))), "S");
  EXPECT_EQ(run(qv::core::summarize_conversation(model, {}, std::nullopt)), "");
  EXPECT_TRUE(model->calls().empty());

  Message image_only;
  image_only.role = Role::User;
  image_only.content.push_back(qv::core::ContentPart::Image{});
  qv::core::ChatResponse two_parts;
  two_parts.message.content = {qv::core::ContentPart::text("a"), qv::core::ContentPart::text("b")};
  model->push(two_parts);
  model->push_text(" ");
  EXPECT_EQ(run(qv::core::summarize_conversation(model, {Message::user("hi"), Message::assistant("hello"), image_only},
                                                 std::string())),
            "ab");
  EXPECT_EQ(run(qv::core::summarize_conversation(model, {Message::user("x")}, std::string("OLD"))), " ");
  auto calls = model->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].messages[0],
            Message::system("You are a meticulous note-taker. Produce concise factual summaries \u2014 no filler, no "
                            "hedging, no apology. Preserve names, numbers, decisions verbatim."));
  EXPECT_EQ(calls[0].messages[1],
            Message::user("Conversation transcript:\nuser: hi\nassistant: hello\nuser: \n\nDistill into a brief "
                          "summary that preserves facts, decisions, and unresolved questions so a future assistant "
                          "can pick up the thread. Stay terse \u2014 drop pleasantries."));
  EXPECT_EQ(calls[0].options.temperature, 0.0f);
  EXPECT_EQ(calls[0].options.max_tokens, std::optional<std::uint32_t>(800));
  EXPECT_EQ(calls[0].options.top_p, std::nullopt);
  EXPECT_EQ(qv::core::message_text(calls[1].messages[1]),
            "Previous summary:\nOLD\n\nNew conversation turns to incorporate:\nuser: x\n\nUpdate the summary so it "
            "reflects both the prior summary and the new turns. Stay terse \u2014 preserve facts, decisions, and "
            "unresolved questions. Drop pleasantries.");

  qv::core::ChatResponse tools_only;
  tools_only.message.tool_calls.push_back({"1", "t", qv::core::Json::object()});
  model->push(tools_only);
  try {
    run(qv::core::summarize_conversation(model, {Message::user("x")}, std::nullopt));
    ADD_FAILURE();
  } catch (const qv::Error& e) {
    EXPECT_EQ(e.display(), "other: summarize_conversation: empty summary");
  }
}

TEST(SummaryBufferMemory, MessagesCarryTheSummary) {
  SummaryBufferMemory m;
  qv::core::summary_memory_append(m, Message::user("m1"));
  EXPECT_EQ(texts(qv::core::summary_memory_messages(m)), Texts{"m1"});
  qv::core::summary_memory_append(m, Message::system("P"));
  qv::core::summary_memory_append(m, Message::assistant("m2"));
  m.summary = "x";
  auto out = qv::core::summary_memory_messages(m);
  EXPECT_EQ(texts(out), (Texts{"P", "Summary of earlier turns:\nx", "m1", "m2"}));
  EXPECT_EQ(out[1], Message::system("Summary of earlier turns:\nx"));
}

TEST(MemorySnapshot, GoldenBytes) {
  BufferMemory m;
  qv::core::buffer_memory_append(m, Message::system("P"));
  qv::core::buffer_memory_append(m, Message::user("hi"));
  Message a = Message::assistant("a\"\n\x01\xC3\xA9");
  a.tool_calls.push_back({"c1", "calc", qv::core::Json{{"x", 1}}});
  a.name = "bot";
  a.cache = true;
  qv::core::buffer_memory_append(m, a);
  const std::string bytes = qv::core::memory_snapshot_to_json(qv::core::memory_snapshot(m));
  EXPECT_EQ(bytes,
            R"({"version":1,"system":{"role":"system","content":[{"type":"text","text":"P"}]},"history":[)"
            R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"a\"\n\u0001)"
            "\xC3\xA9"
            R"("}],"tool_calls":[{"id":"c1","name":"calc","arguments":{"x":1}}],"name":"bot","cache":true}]})");
  EXPECT_EQ(qv::core::memory_snapshot_from_json(bytes), qv::core::memory_snapshot(m));
  EXPECT_EQ(qv::core::memory_snapshot_to_json(MemorySnapshot{}), R"({"version":1,"system":null,"history":[]})");
}

TEST(MemorySnapshot, BadInputTable) {
  struct Case {
    const char* bytes;
    const char* prefix;  // expected display text starts with this
  } cases[] = {
      {R"({"version":2,"system":null,"history":[]})", "other: memory snapshot version mismatch: got 2, expected 1"},
      {R"({"version":1,"system":null})", "other: memory deserialize: missing field `history`"},
      {R"({"history":[]})", "other: memory deserialize: missing field `version`"},
      {R"({"version":1,"history":[{"content":[]}]})", "other: memory deserialize: missing field `role`"},
      {R"({"version":1,"history":[{"role":"bot","content":[]}]})", "other: memory deserialize: unknown variant `bot`"},
      {R"({"version":1,"history":[{"role":"user","content":"hi"}]})", "other: memory deserialize: invalid type"},
      {R"({"version":1,"version":1,"history":[]})", "other: memory deserialize: duplicate field `version`"},
      {R"({"version":1,"history":[]} x)", "other: memory deserialize: trailing characters"},
      {R"({"version":-1,"history":[]})", "other: memory deserialize: invalid value"},
      {"", "other: memory deserialize: "},
  };
  for (const auto& c : cases) {
    try {
      qv::core::memory_snapshot_from_json(c.bytes);
      ADD_FAILURE() << c.bytes;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.kind(), qv::ErrorKind::Other);
      EXPECT_EQ(e.display().rfind(c.prefix, 0), 0u) << c.bytes << " -> " << e.display();
      if (std::string_view(c.prefix).find("deserialize") != std::string_view::npos) {
        EXPECT_NE(e.display().find(" at line "), std::string::npos) << e.display();
      }
    }
  }
  // Accepted forms: extra keys, trailing white space, missing system, the
  // array form, and a role written as a unit-variant object.
  const char* ok[] = {
      "{\"version\":1,\"history\":[],\"extra\":{\"x\":[1]}} \n",
      R"([1,null,[{"role":{"user":null},"content":[{"type":"text","text":"x","more":1}],"other":2}]])",
  };
  for (const char* bytes : ok) EXPECT_NO_THROW(qv::core::memory_snapshot_from_json(bytes)) << bytes;
  auto s = qv::core::memory_snapshot_from_json(ok[1]);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0], Message::user("x"));
  EXPECT_FALSE(s.system.has_value());
}

TEST(MemorySnapshot, RestoreAcrossKinds) {
  MemorySnapshot five;
  five.system = Message::system("P");
  for (const char* t : {"1", "2", "3", "4", "5"}) five.history.push_back(Message::user(t));
  five.history[3] = Message::system("4");  // a system message inside the history stays there

  BufferMemory buffer;
  buffer.max_messages = 3;
  qv::core::buffer_memory_append(buffer, Message::user("old"));
  qv::core::memory_restore(buffer, five);
  EXPECT_EQ(texts(qv::core::memory_messages(buffer)), (Texts{"P", "3", "4", "5"}));
  EXPECT_EQ(buffer.history[1].role, Role::System);

  TokenBufferMemory tokens;
  tokens.counter = [](const Message&) { return std::size_t{10}; };
  tokens.max_tokens = 30;
  qv::core::token_buffer_restore(tokens, five);
  EXPECT_EQ(texts(qv::core::memory_messages(tokens)), (Texts{"P", "4", "5"}));

  SummaryBufferMemory summary;
  summary.summary = "stale";
  qv::core::summary_memory_restore(summary, five);
  EXPECT_EQ(summary.system, Message::system("P"));
  EXPECT_FALSE(summary.summary.has_value());
  EXPECT_EQ(summary.history.size(), 5u);
}

TEST(MemorySnapshot, SummaryFoldsIntoTheSystemMessage) {
  struct Case {
    const char* label;
    std::optional<std::string> pin;
    std::optional<std::string> summary;
    std::optional<std::string> folded;  // system text of the snapshot
    std::optional<std::string> pin_back;
    std::optional<std::string> summary_back;
  } cases[] = {
      {"pin and summary", "P", "S", "P\n\n[Conversation summary so far]\nS", "P", "S"},
      {"summary only", std::nullopt, "S", "[Conversation summary so far]\nS", std::nullopt, "S"},
      {"empty summary only", std::nullopt, "", "[Conversation summary so far]\n", std::nullopt, ""},
      {"empty pin", "", "S", "\n\n[Conversation summary so far]\nS", std::nullopt, "S"},
      {"pin and empty summary", "P", "", "P\n\n[Conversation summary so far]\n", "P", std::nullopt},
      {"pin only", "P", std::nullopt, "P", "P", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SummaryBufferMemory m;
    if (c.pin) m.system = Message::system(*c.pin);
    m.summary = c.summary;
    m.history.push_back(Message::user("h"));
    auto snap = qv::core::summary_memory_snapshot(m);
    ASSERT_EQ(snap.system.has_value(), c.folded.has_value()) << c.label;
    if (c.folded) {
      EXPECT_EQ(*snap.system, Message::system(*c.folded)) << c.label;
    }
    SummaryBufferMemory back;
    qv::core::summary_memory_restore(back, qv::core::memory_snapshot_from_json(qv::core::memory_snapshot_to_json(snap)));
    EXPECT_EQ(back.system ? std::optional<std::string>(qv::core::message_text(*back.system)) : std::nullopt,
              c.pin_back)
        << c.label;
    EXPECT_EQ(back.summary, c.summary_back) << c.label;
    EXPECT_EQ(texts({back.history.begin(), back.history.end()}), Texts{"h"});
  }
}

}  // namespace
