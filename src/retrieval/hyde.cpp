#include "retrieval/hyde.hpp"

#include <unordered_set>

#include "retrieval/llm_common.hpp"
#include "retrieval/rrf.hpp"

namespace qv::retrieval {

HydeRetriever::HydeRetriever(RetrieverPtr base, core::ChatModelPtr llm, bool include_original,
                             std::optional<std::string> system_prompt)
    : system_prompt_(system_prompt ? std::move(*system_prompt) : std::string(kDefaultHydePrompt)),
      base_(std::move(base)),
      llm_(std::move(llm)),
      include_original_(include_original) {}

boost::asio::awaitable<std::string> HydeRetriever::generate_hypothetical(std::string_view query) const {
  std::string user = "Question: ";
  user += query;
  auto call = ask_text(llm_, system_prompt_, std::move(user), 256);
  std::string reply = co_await std::move(call);
  co_return trimmed(reply);
}

boost::asio::awaitable<std::vector<core::Document>> HydeRetriever::retrieve(std::string_view query,
                                                                            std::uint64_t k) const {
  // Own the query: the caller's view must only outlive the call, and the
  // base searches run one after the other within it.
  const std::string q(query);
  std::string passage = co_await generate_hypothetical(q);
  std::vector<core::Document> all = co_await base_->retrieve(passage, k);
  if (include_original_) {
    std::vector<core::Document> more = co_await base_->retrieve(q, k);
    for (auto& d : more) all.push_back(std::move(d));
  }
  std::unordered_set<std::string> seen;
  std::vector<core::Document> out;
  out.reserve(all.size());
  for (auto& d : all) {
    if (seen.insert(d.id ? *d.id : d.content).second) out.push_back(std::move(d));
  }
  sort_by_score(out);
  if (out.size() > k) out.resize(static_cast<std::size_t>(k));
  co_return out;
}

}  // namespace qv::retrieval
