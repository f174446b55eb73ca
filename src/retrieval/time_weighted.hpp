// Similarity plus a recency bonus that decays with the hours since a
// document was last added or returned through this retriever.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "retrieval/retriever.hpp"
#include "sync/fork_lock.hpp"

namespace qv::retrieval {

// Milliseconds since the Unix epoch (0 before it).
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_ms();

class TimeWeightedRetriever final : public Retriever {
 public:
  TimeWeightedRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store, Clock clock = system_clock_ms);

  // Clamped into [0, 1]; NaN is kept.
  void set_decay_rate(float rate);
  // 0 becomes 1.
  void set_over_fetch_factor(std::uint64_t factor);

  // Stamps every id the store returns with one reading of the clock.
  boost::asio::awaitable<std::vector<std::string>> add_documents(std::vector<core::Document> docs,
                                                                 std::vector<std::vector<float>> embeddings) const;
  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;
  // (id, last access ms), sorted by id.
  std::vector<std::pair<std::string, std::int64_t>> access_log() const;

 private:
  struct Log {
    sync::Mutex mu;
    std::map<std::string, std::int64_t> last;
  };

  core::EmbeddingsPtr embeddings_;
  VectorStorePtr store_;
  std::shared_ptr<Log> log_;
  Clock clock_;
  std::uint64_t over_fetch_factor_ = 4;
  float decay_rate_ = 0.01f;
};

}  // namespace qv::retrieval
