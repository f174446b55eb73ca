// A conversation memory that recalls past messages by meaning: appends only
// queue; a flush embeds the queue in one batch; retrieval scores every
// embedded message against the query by cosine similarity.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/embeddings.hpp"
#include "core/model.hpp"
#include "sync/fork_lock.hpp"

namespace qv::core {

class VectorStoreMemory {
 public:
  struct Entry {
    std::vector<float> vector;
    Message message;
  };

  // A default_top_k of 0 is stored as 1.
  VectorStoreMemory(EmbeddingsPtr embeddings, std::size_t default_top_k);

  // A system message replaces the pin; anything else is queued.
  void append(Message message);
  void set_system(std::optional<Message> message);
  void clear();

  // Embeds the queue in one call; returns the embedded count afterwards (0
  // when nothing was queued). A failed batch goes back to the queue's front.
  asio::awaitable<std::size_t> flush() const;
  // The best k (0: the default) embedded messages with their scores, best
  // first; flushes the queue first.
  asio::awaitable<std::vector<std::pair<Message, float>>> retrieve(std::string query, std::size_t k) const;

  std::size_t embedded_len() const;
  std::size_t pending_len() const;
  std::optional<Message> system() const;
  std::size_t default_top_k() const noexcept { return default_top_k_; }

 private:
  template <class T>
  struct Locked {
    mutable sync::SharedMutex mu;
    T value;
  };

  static std::vector<std::pair<Message, float>> rank_entries(std::shared_ptr<Locked<std::vector<Entry>>> embedded,
                                                             Vector q, std::size_t k);

  EmbeddingsPtr embeddings_;
  std::shared_ptr<Locked<std::vector<Entry>>> embedded_;
  std::shared_ptr<Locked<std::vector<Message>>> pending_;
  std::shared_ptr<Locked<std::optional<Message>>> system_;
  std::size_t default_top_k_;
};

// Cosine over the common prefix of the two vectors, in f32; 0 when either is
// empty or has zero norm.
float prefix_cosine(const std::vector<float>& query, const std::vector<float>& entry) noexcept;

}  // namespace qv::core
