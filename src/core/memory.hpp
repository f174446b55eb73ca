// Conversation memories kept in process: the buffer (last N turns), the
// token buffer (newest turns within a token budget), the summary buffer
// (recent turns plus a running summary written by a model), and the one
// versioned snapshot all three save and restore through. Records carry no
// lock; their owners serialise access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.hpp"

namespace qv::core {

// A message's token cost; shared and callable from any thread.
using MessageCounter = std::function<std::size_t(const Message&)>;

struct BufferMemory {
  std::deque<Message> history;   // oldest first, never the pin
  std::optional<Message> system; // the pin: never evicted, returned first
  std::size_t max_messages = 20;
};

struct TokenBufferMemory {
  std::deque<Message> history;
  std::optional<Message> system;
  MessageCounter counter;
  std::size_t max_tokens = 0;
};

struct SummaryBufferMemory {
  std::deque<Message> history;
  std::optional<Message> system;
  std::optional<std::string> summary;  // an empty summary counts as present
};

// A system message replaces the pin; any other joins the history, then the
// oldest turns go while the limit is exceeded.
void buffer_memory_append(BufferMemory& memory, Message message);
// Returns the last total computed (meaningless for a system message).
std::size_t token_buffer_append(TokenBufferMemory& memory, Message message);
// Pin plus history, recounted on every call.
std::size_t token_buffer_total(const TokenBufferMemory& memory);
// Never evicts: compaction is the owner's decision.
void summary_memory_append(SummaryBufferMemory& memory, Message message);

// The pin (when set) then the history, as copies.
std::vector<Message> memory_messages(const BufferMemory& memory);
std::vector<Message> memory_messages(const TokenBufferMemory& memory);
// The pin, then the running summary as a system message, then the history.
std::vector<Message> summary_memory_messages(const SummaryBufferMemory& memory);

// Folds `messages` (and the prior summary) into a new summary with one model
// call; an empty list returns the prior summary without a call.
asio::awaitable<std::string> summarize_conversation(ChatModelPtr model, std::vector<Message> messages,
                                                    std::optional<std::string> prior_summary);

// ---- Snapshots ----

struct MemorySnapshot {
  std::uint32_t version = 1;
  std::optional<Message> system;
  std::vector<Message> history;
  bool operator==(const MemorySnapshot&) const = default;
};

MemorySnapshot memory_snapshot(const BufferMemory& memory);
MemorySnapshot memory_snapshot(const TokenBufferMemory& memory);
// Compact {"version":1,"system":...,"history":[...]}.
std::string memory_snapshot_to_json(const MemorySnapshot& snapshot);
// Throws Error::other "memory deserialize: ..." or the version mismatch.
MemorySnapshot memory_snapshot_from_json(std::string_view bytes);

void memory_restore(BufferMemory& memory, MemorySnapshot snapshot);
void token_buffer_restore(TokenBufferMemory& memory, MemorySnapshot snapshot);
// The running summary travels inside the snapshot's system message.
MemorySnapshot summary_memory_snapshot(const SummaryBufferMemory& memory);
void summary_memory_restore(SummaryBufferMemory& memory, MemorySnapshot snapshot);

}  // namespace qv::core
