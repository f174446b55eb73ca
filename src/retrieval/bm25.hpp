// The in-process keyword retriever: Okapi BM25 (k1 1.5, b 0.75, an idf that
// never goes below zero) over an append-only list of documents.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "retrieval/retriever.hpp"
#include "sync/fork_lock.hpp"

namespace qv::retrieval {

// Word segments (UAX #29, no dictionary) holding a letter or a digit,
// lower-cased with the full mapping; repetitions kept.
std::vector<std::string> bm25_tokenize(std::string_view text);

// Adds and searches are synchronous and may run from any number of threads;
// one reader-writer lock orders them. A search sees all of an add or none.
class Bm25Index final : public Retriever {
 public:
  Bm25Index() = default;

  // Documents without an id get "bm25_{position}". Duplicated ids are kept.
  void add(std::vector<core::Document> docs);
  // At most k documents sharing a token with the query, best first, each with
  // its score; equal scores keep the order of adding.
  std::vector<core::Document> search(std::string_view query, std::uint64_t k) const;
  std::uint64_t len() const;

  // The search, run on the calling runtime thread without suspending.
  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  struct Posting {
    std::uint32_t entry;
    std::uint32_t tf;
  };
  struct Entry {
    core::Document doc;
    std::uint32_t doc_len;
  };
  // A token with its hash worked out beforehand (on the parallel pass).
  struct HashedKey {
    std::string_view text;
    std::size_t hash;
    friend bool operator==(const std::string& a, const HashedKey& b) noexcept { return a == b.text; }
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
  };
  struct PostingList {
    std::vector<Posting> items;
    std::uint32_t pending = 0;  // postings the add in progress will append
  };

  void check_usable() const;

  using Postings = std::unordered_map<std::string, PostingList, Hash, std::equal_to<>>;
  // Tokens are spread over shards by hash so that an add fills them in
  // parallel; each token's postings stay in entry order.
  static constexpr std::size_t kShards = 64;
  static std::size_t shard_of(std::size_t hash) noexcept { return (hash >> 40) % kShards; }

  mutable sync::SharedMutex mu_;
  bool poisoned_ = false;
  std::vector<Entry> entries_;
  // token -> one posting per entry holding it, in entry order; its size is
  // the token's document frequency.
  std::vector<Postings> shards_ = std::vector<Postings>(kShards);
  float avg_len_ = 0.0f;
  std::uint64_t total_len_ = 0;
};
using Bm25IndexPtr = std::shared_ptr<Bm25Index>;

}  // namespace qv::retrieval
