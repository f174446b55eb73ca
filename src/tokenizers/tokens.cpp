#include "tokenizers/tokens.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "core/message_text.hpp"
#include "json/writer.hpp"

namespace qv::tokenizers {

namespace {

using E = Encoding;

const std::unordered_map<std::string_view, Encoding>& exact_names() {
  static const std::unordered_map<std::string_view, Encoding> table = {
      {"chatgpt-4o-latest", E::O200kBase},
      {"gpt-4o", E::O200kBase},
      {"gpt-4", E::Cl100kBase},
      {"gpt-3.5-turbo", E::Cl100kBase},
      {"gpt-3.5", E::Cl100kBase},
      {"gpt-35-turbo", E::Cl100kBase},
      {"davinci-002", E::Cl100kBase},
      {"babbage-002", E::Cl100kBase},
      {"text-embedding-ada-002", E::Cl100kBase},
      {"text-embedding-3-small", E::Cl100kBase},
      {"text-embedding-3-large", E::Cl100kBase},
      {"text-davinci-003", E::P50kBase},
      {"text-davinci-002", E::P50kBase},
      {"code-davinci-002", E::P50kBase},
      {"code-davinci-001", E::P50kBase},
      {"code-cushman-002", E::P50kBase},
      {"code-cushman-001", E::P50kBase},
      {"davinci-codex", E::P50kBase},
      {"cushman-codex", E::P50kBase},
      {"text-davinci-edit-001", E::P50kEdit},
      {"code-davinci-edit-001", E::P50kEdit},
      {"text-davinci-001", E::R50kBase},
      {"text-curie-001", E::R50kBase},
      {"text-babbage-001", E::R50kBase},
      {"text-ada-001", E::R50kBase},
      {"davinci", E::R50kBase},
      {"curie", E::R50kBase},
      {"babbage", E::R50kBase},
      {"ada", E::R50kBase},
      {"text-similarity-davinci-001", E::R50kBase},
      {"text-similarity-curie-001", E::R50kBase},
      {"text-similarity-babbage-001", E::R50kBase},
      {"text-similarity-ada-001", E::R50kBase},
      {"text-search-davinci-doc-001", E::R50kBase},
      {"text-search-curie-doc-001", E::R50kBase},
      {"text-search-babbage-doc-001", E::R50kBase},
      {"text-search-ada-doc-001", E::R50kBase},
      {"code-search-babbage-code-001", E::R50kBase},
      {"code-search-ada-code-001", E::R50kBase},
      {"gpt2", E::R50kBase},
      {"gpt-2", E::R50kBase},
  };
  return table;
}

constexpr std::pair<std::string_view, Encoding> kPrefixes[] = {
    {"o1-", E::O200kBase},           {"chatgpt-4o-", E::O200kBase},      {"gpt-4o-", E::O200kBase},
    {"gpt-4-", E::Cl100kBase},       {"gpt-3.5-turbo-", E::Cl100kBase}, {"gpt-35-turbo-", E::Cl100kBase},
    {"ft:gpt-4", E::Cl100kBase},     {"ft:gpt-3.5-turbo", E::Cl100kBase}, {"ft:davinci-002", E::Cl100kBase},
    {"ft:babbage-002", E::Cl100kBase},
};

// One encoder per encoding, never per name: fine-tune names are unbounded.
struct EncoderCache {
  std::mutex lock;
  std::array<std::atomic<const Encoder*>, kEncodingCount> slots{};
};

EncoderCache& cache() {
  static EncoderCache* c = new EncoderCache();  // lives until the process ends
  return *c;
}

std::uint64_t length_estimate(std::string_view text) { return (text.size() + 3) / 4; }

std::uint64_t message_cost(std::string_view model, const core::Message& m) {
  std::uint64_t n = count_tokens(model, core::message_text(m)) + 4;
  for (const auto& call : m.tool_calls)
    n += count_tokens(model, call.name) + count_tokens(model, json::dump_compact(call.arguments));
  return n;
}

}  // namespace

std::optional<Encoding> encoding_for_model(std::string_view model) noexcept {
  const auto& exact = exact_names();
  if (auto it = exact.find(model); it != exact.end()) return it->second;
  for (const auto& [prefix, e] : kPrefixes)
    if (model.starts_with(prefix)) return e;
  return std::nullopt;
}

const Encoder* shared_encoder(Encoding e) {
  auto& c = cache();
  auto& slot = c.slots[static_cast<std::size_t>(e)];
  if (const Encoder* enc = slot.load(std::memory_order_acquire)) return enc;
  std::lock_guard guard(c.lock);
  if (const Encoder* enc = slot.load(std::memory_order_acquire)) return enc;
  try {
    const Encoder* enc = new Encoder(e);
    slot.store(enc, std::memory_order_release);
    return enc;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::uint64_t count_tokens(std::string_view model, std::string_view text) {
  if (auto e = encoding_for_model(model))
    if (const Encoder* enc = shared_encoder(*e)) return enc->count(text);
  return length_estimate(text);
}

std::uint64_t count_message_tokens(std::string_view model, const std::vector<core::Message>& messages) {
  std::uint64_t total = 2;
  for (const auto& m : messages) total += message_cost(model, m);
  return total;
}

std::vector<core::Message> trim_messages(std::string_view model, const std::vector<core::Message>& messages,
                                         std::uint64_t max_tokens) {
  std::vector<std::uint64_t> costs;
  costs.reserve(messages.size());
  std::uint64_t total = 2;
  for (const auto& m : messages) total += costs.emplace_back(message_cost(model, m));
  if (total <= max_tokens) return messages;

  std::vector<std::size_t> rest;
  std::uint64_t used = 2;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == core::Role::System) {
      used += costs[i];
    } else {
      rest.push_back(i);
    }
  }
  // Walk back from the newest; stop at the first that does not fit.
  std::size_t first_kept = rest.size();
  for (std::size_t k = rest.size(); k-- > 0;) {
    const std::uint64_t with = used + costs[rest[k]];
    if (k + 1 != rest.size() && with > max_tokens) break;
    used = with;
    first_kept = k;
  }
  // A tool result whose assistant call was cut off would be refused.
  std::set<std::string_view> kept_calls;
  for (std::size_t k = first_kept; k < rest.size(); ++k)
    for (const auto& call : messages[rest[k]].tool_calls) kept_calls.insert(call.id);
  while (first_kept < rest.size()) {
    const core::Message& head = messages[rest[first_kept]];
    if (head.role != core::Role::Tool || !head.tool_call_id || kept_calls.count(*head.tool_call_id)) break;
    ++first_kept;
  }

  std::vector<core::Message> out;
  for (const auto& m : messages)
    if (m.role == core::Role::System) out.push_back(m);
  for (std::size_t k = first_kept; k < rest.size(); ++k) out.push_back(messages[rest[k]]);
  return out;
}

}  // namespace qv::tokenizers
