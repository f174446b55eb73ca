#include "core/memory.hpp"

#include "core/error.hpp"
#include "core/model_json.hpp"
#include "json/reader.hpp"

namespace qv::core {
namespace {

constexpr std::string_view kSummaryMarker = "\n\n[Conversation summary so far]\n";
constexpr std::string_view kSummaryPrefix = "[Conversation summary so far]\n";

template <class Memory>
std::vector<Message> pinned_then_history(const Memory& memory) {
  std::vector<Message> out;
  out.reserve(memory.history.size() + 1);
  if (memory.system) out.push_back(*memory.system);
  out.insert(out.end(), memory.history.begin(), memory.history.end());
  return out;
}

template <class Memory>
MemorySnapshot snapshot_of(const Memory& memory) {
  MemorySnapshot s;
  s.system = memory.system;
  s.history.assign(memory.history.begin(), memory.history.end());
  return s;
}

template <class Memory>
void replace_contents(Memory& memory, MemorySnapshot& snapshot) {
  memory.system = std::move(snapshot.system);
  memory.history.clear();
  for (auto& m : snapshot.history) memory.history.push_back(std::move(m));
}

void evict_to_limit(BufferMemory& memory) {
  while (memory.history.size() > memory.max_messages) memory.history.pop_front();
}

std::size_t evict_to_budget(TokenBufferMemory& memory) {
  std::size_t total = token_buffer_total(memory);
  while (total > memory.max_tokens && !memory.history.empty()) {
    memory.history.pop_front();
    total = token_buffer_total(memory);
  }
  return total;
}

}  // namespace

void buffer_memory_append(BufferMemory& memory, Message message) {
  if (message.role == Role::System) {
    memory.system = std::move(message);
    return;
  }
  memory.history.push_back(std::move(message));
  evict_to_limit(memory);
}

std::size_t token_buffer_append(TokenBufferMemory& memory, Message message) {
  if (message.role == Role::System) {
    memory.system = std::move(message);
    return 0;
  }
  memory.history.push_back(std::move(message));
  return evict_to_budget(memory);
}

std::size_t token_buffer_total(const TokenBufferMemory& memory) {
  std::size_t total = 0;
  if (memory.system) total += memory.counter(*memory.system);
  for (const auto& m : memory.history) total += memory.counter(m);
  return total;
}

void summary_memory_append(SummaryBufferMemory& memory, Message message) {
  if (message.role == Role::System)
    memory.system = std::move(message);
  else
    memory.history.push_back(std::move(message));
}

std::vector<Message> memory_messages(const BufferMemory& memory) { return pinned_then_history(memory); }
std::vector<Message> memory_messages(const TokenBufferMemory& memory) { return pinned_then_history(memory); }

std::vector<Message> summary_memory_messages(const SummaryBufferMemory& memory) {
  std::vector<Message> out;
  out.reserve(memory.history.size() + 2);
  if (memory.system) out.push_back(*memory.system);
  if (memory.summary) out.push_back(Message::system("Summary of earlier turns:\n" + *memory.summary));
  out.insert(out.end(), memory.history.begin(), memory.history.end());
  return out;
}

asio::awaitable<std::string> summarize_conversation(ChatModelPtr model, std::vector<Message> messages,
                                                    std::optional<std::string> prior_summary) {
  if (messages.empty()) co_return prior_summary.value_or(std::string());
  std::string transcript;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) transcript += '\n';
    transcript += role_name(messages[i].role);
    transcript += ": ";
    transcript += message_text(messages[i]);
  }
  std::string prompt;
  if (prior_summary && !prior_summary->empty()) {
    prompt = "Previous summary:\n" + *prior_summary + "\n\nNew conversation turns to incorporate:\n" + transcript +
             "\n\nUpdate the summary so it reflects both the prior summary and the new turns. Stay terse \u2014 "
             "preserve facts, decisions, and unresolved questions. Drop pleasantries.";
  } else {
    prompt = "Conversation transcript:\n" + transcript +
             "\n\nDistill into a brief summary that preserves facts, decisions, and unresolved questions so a "
             "future assistant can pick up the thread. Stay terse \u2014 drop pleasantries.";
  }
  std::vector<Message> request;
  request.push_back(Message::system(
      "You are a meticulous note-taker. Produce concise factual summaries \u2014 no filler, no hedging, no "
      "apology. Preserve names, numbers, decisions verbatim."));
  request.push_back(Message::user(std::move(prompt)));
  ChatOptions options;
  options.temperature = 0.0f;
  options.max_tokens = 800;
  ChatResponse reply = co_await model->invoke(std::move(request), options);
  std::string summary = message_text(reply.message);
  if (summary.empty()) throw Error::other("summarize_conversation: empty summary");
  co_return summary;
}

// ---- Snapshots ----

MemorySnapshot memory_snapshot(const BufferMemory& memory) { return snapshot_of(memory); }
MemorySnapshot memory_snapshot(const TokenBufferMemory& memory) { return snapshot_of(memory); }

std::string memory_snapshot_to_json(const MemorySnapshot& snapshot) {
  std::string out = "{\"version\":" + std::to_string(snapshot.version) + ",\"system\":";
  out += snapshot.system ? message_to_json(*snapshot.system) : std::string("null");
  out += ",\"history\":[";
  for (std::size_t i = 0; i < snapshot.history.size(); ++i) {
    if (i) out += ',';
    out += message_to_json(snapshot.history[i]);
  }
  out += "]}";
  return out;
}

MemorySnapshot memory_snapshot_from_json(std::string_view bytes) {
  MemorySnapshot s;
  try {
    json::TextReader r(bytes);
    auto read_system = [&] {
      if (r.take_null())
        s.system.reset();
      else
        s.system = read_message(r);
    };
    auto read_history = [&] {
      r.seq("a sequence", [&](json::SeqAccess& seq) {
        while (seq.next()) s.history.push_back(read_message(r));
      });
    };
    json::FieldSet f{"version", "system", "history"};
    r.record(
        "struct MemorySnapshot",
        [&](json::MapAccess& m) {
          while (auto key = m.next_key()) {
            switch (f.claim(*key)) {
              case 0: s.version = r.u32(); break;
              case 1: read_system(); break;
              case 2: read_history(); break;
              default: r.skip();
            }
          }
          f.require(0);
          f.require(2);
        },
        [&](json::SeqAccess& seq) {
          constexpr std::string_view kExpected = "struct MemorySnapshot with 3 elements";
          if (!seq.next()) throw json::invalid_length(0, kExpected);
          s.version = r.u32();
          if (!seq.next()) throw json::invalid_length(1, kExpected);
          read_system();
          if (!seq.next()) throw json::invalid_length(2, kExpected);
          read_history();
        });
    r.finish();
  } catch (const json::JsonError& e) {
    throw Error::other("memory deserialize: " + e.display());
  }
  if (s.version != 1)
    throw Error::other("memory snapshot version mismatch: got " + std::to_string(s.version) + ", expected 1");
  return s;
}

void memory_restore(BufferMemory& memory, MemorySnapshot snapshot) {
  replace_contents(memory, snapshot);
  evict_to_limit(memory);
}

void token_buffer_restore(TokenBufferMemory& memory, MemorySnapshot snapshot) {
  replace_contents(memory, snapshot);
  evict_to_budget(memory);
}

MemorySnapshot summary_memory_snapshot(const SummaryBufferMemory& memory) {
  MemorySnapshot s;
  if (memory.system && memory.summary) {
    s.system = Message::system(message_text(*memory.system) + std::string(kSummaryMarker) + *memory.summary);
  } else if (memory.system) {
    s.system = memory.system;
  } else if (memory.summary) {
    s.system = Message::system(std::string(kSummaryPrefix) + *memory.summary);
  }
  s.history.assign(memory.history.begin(), memory.history.end());
  return s;
}

void summary_memory_restore(SummaryBufferMemory& memory, MemorySnapshot snapshot) {
  memory.system.reset();
  memory.summary.reset();
  if (snapshot.system) {
    const std::string text = message_text(*snapshot.system);
    if (auto n = text.find(kSummaryMarker); n != std::string::npos) {
      if (n > 0) memory.system = Message::system(text.substr(0, n));
      std::string rest = text.substr(n + kSummaryMarker.size());
      if (!rest.empty()) memory.summary = std::move(rest);
    } else if (text.rfind(kSummaryPrefix, 0) == 0) {
      memory.summary = text.substr(kSummaryPrefix.size());
    } else {
      memory.system = std::move(snapshot.system);
    }
  }
  memory.history.clear();
  for (auto& m : snapshot.history) memory.history.push_back(std::move(m));
}

}  // namespace qv::core
