#include "retrieval/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "par/pool.hpp"

#include "error/error.hpp"
#include "text/unicode.hpp"

namespace qv::retrieval {

namespace {

constexpr const char* kPoisoned = "bm25 rwlock poisoned";

// One document's tokens, lower-cased into one buffer; the counts view it, so
// a Prepared is filled in place and never moved.
struct Prepared {
  std::string buffer;
  std::vector<std::pair<std::string_view, std::uint32_t>> counts;  // distinct tokens
  std::vector<std::size_t> hashes;                                 // of each counted token
  std::uint32_t len = 0;
};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends the lower-cased word to `out`; ASCII maps to itself under the full
// mapping too, so ICU is skipped there.
void append_lower(std::string& out, std::string_view word) {
  if (is_ascii(word)) {
    for (char c : word) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  } else {
    out += text::to_lower(word);
  }
}

void prepare(Prepared& p, std::string_view content) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::string_view word : text::words(content)) {
    const std::size_t at = p.buffer.size();
    append_lower(p.buffer, word);
    if (p.buffer.size() > at) spans.emplace_back(at, p.buffer.size() - at);
  }
  p.len = static_cast<std::uint32_t>(spans.size());
  std::vector<std::string_view> tokens;
  tokens.reserve(spans.size());
  for (const auto& [at, size] : spans) tokens.emplace_back(p.buffer.data() + at, size);
  std::sort(tokens.begin(), tokens.end());
  for (std::size_t i = 0; i < tokens.size();) {
    std::size_t j = i + 1;
    while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
    p.counts.emplace_back(tokens[i], static_cast<std::uint32_t>(j - i));
    i = j;
  }
  p.hashes.reserve(p.counts.size());
  for (const auto& c : p.counts) p.hashes.push_back(std::hash<std::string_view>{}(c.first));
}

template <class V>
void grow_for(V& v, std::size_t extra) {
  const std::size_t want = v.size() + extra;
  if (v.capacity() < want) v.reserve(std::max(want, v.capacity() * 2));
}

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : text::words(text)) {
    std::string lower;
    append_lower(lower, word);
    if (!lower.empty()) out.push_back(std::move(lower));
  }
  return out;
}

void Bm25Index::check_usable() const {
  if (poisoned_) throw Error::other(kPoisoned);
}

void Bm25Index::add(std::vector<core::Document> docs) {
  if (docs.empty()) return;
  const std::size_t n = docs.size();
  std::vector<Prepared> prepared(n);
  par::for_each_index(n, 16, [&](std::size_t i) { prepare(prepared[i], docs[i].content); });

  // Each shard's (document, token) pairs, in input order.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> slots(kShards);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t t = 0; t < prepared[i].counts.size(); ++t)
      slots[shard_of(prepared[i].hashes[t])].emplace_back(i, t);

  std::unique_lock lock(mu_);
  check_usable();
  const std::size_t start = entries_.size();
  // Everything that may throw happens first and leaves the index as it was;
  // the appends after it cannot fail, so no batch is ever half added.
  std::vector<std::optional<std::string>> ids(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!docs[i].id) ids[i] = fmt::format("bm25_{}", start + i);
  grow_for(entries_, n);

  // Per shard, in parallel: make room (new keys, posting capacity), then
  // append. A shard sees the documents in input order.
  struct ShardWork {
    std::vector<PostingList*> targets;      // one per slot
    std::vector<const std::string*> fresh;  // keys added by this batch (nodes keep their address)
    std::exception_ptr failure;
  };
  std::vector<ShardWork> work(kShards);
  auto for_shards = [&](auto&& body) {
    par::for_each_index(kShards, 1, [&](std::size_t s) { body(s); });
  };
  for_shards([&](std::size_t s) {
    ShardWork& w = work[s];
    Postings& shard = shards_[s];
    try {
      w.targets.reserve(slots[s].size());
      for (const auto& [i, t] : slots[s]) {
        const std::string_view token = prepared[i].counts[t].first;
        auto it = shard.find(HashedKey{token, prepared[i].hashes[t]});
        if (it == shard.end()) {
          it = shard.emplace(std::string(token), PostingList{}).first;
          w.fresh.push_back(&it->first);
        }
        it->second.pending += 1;
        w.targets.push_back(&it->second);
      }
      for (PostingList* list : w.targets) {
        if (list->pending == 0) continue;
        grow_for(list->items, list->pending);
        list->pending = 0;
      }
    } catch (...) {
      w.failure = std::current_exception();
    }
  });
  for (const ShardWork& w : work) {
    if (!w.failure) continue;
    for (std::size_t s = 0; s < kShards; ++s) {
      for (PostingList* list : work[s].targets) list->pending = 0;
      for (const std::string* key : work[s].fresh) shards_[s].erase(shards_[s].find(*key));
    }
    std::rethrow_exception(w.failure);
  }
  for_shards([&](std::size_t s) {
    const ShardWork& w = work[s];
    for (std::size_t j = 0; j < slots[s].size(); ++j) {
      const auto& [i, t] = slots[s][j];
      w.targets[j]->items.push_back({static_cast<std::uint32_t>(start + i), prepared[i].counts[t].second});
    }
  });

  std::uint64_t added_len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (ids[i]) docs[i].id = std::move(ids[i]);
    entries_.push_back(Entry{std::move(docs[i]), prepared[i].len});
    added_len += prepared[i].len;
  }
  total_len_ += added_len;
  avg_len_ = static_cast<float>(total_len_) / static_cast<float>(entries_.size());
}

std::vector<core::Document> Bm25Index::search(std::string_view query, std::uint64_t k) const {
  std::shared_lock lock(mu_);
  check_usable();
  if (entries_.empty()) return {};
  const std::vector<std::string> tokens = bm25_tokenize(query);
  const std::size_t n = entries_.size();
  const float big_n = static_cast<float>(n);
  const float avg = std::max(avg_len_, 1.0f);

  std::vector<float> scores(n, 0.0f);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint8_t> seen(n, 0);
  for (const std::string& token : tokens) {
    const HashedKey key{token, std::hash<std::string_view>{}(token)};
    const Postings& shard = shards_[shard_of(key.hash)];
    auto it = shard.find(key);
    if (it == shard.end()) continue;
    const std::vector<Posting>& list = it->second.items;
    const float df = static_cast<float>(list.size());
    const float idf = std::log(((big_n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    for (const Posting& p : list) {
      const float base = ((static_cast<float>(entries_[p.entry].doc_len) * 0.75f) / avg + 0.25f) * 1.5f;
      const float tf = static_cast<float>(p.tf);
      scores[p.entry] += ((tf * 2.5f) * idf) / (base + tf);
      if (!seen[p.entry]) {
        seen[p.entry] = 1;
        touched.push_back(p.entry);
      }
    }
  }

  std::vector<std::uint32_t> hits;
  hits.reserve(touched.size());
  for (std::uint32_t e : touched)
    if (std::isfinite(scores[e]) && scores[e] > 0.0f) hits.push_back(e);
  // Best first; equal scores in the order of adding (a total order, so the
  // partial selection equals a stable sort of every entry).
  auto better = [&](std::uint32_t a, std::uint32_t b) {
    if (scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, hits.size()));
  if (keep < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
    hits.resize(keep);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  std::vector<core::Document> out;
  out.reserve(hits.size());
  for (std::uint32_t e : hits) {
    core::Document doc = entries_[e].doc;
    doc.score = scores[e];
    out.push_back(std::move(doc));
  }
  return out;
}

std::uint64_t Bm25Index::len() const {
  std::shared_lock lock(mu_);
  return poisoned_ ? 0 : entries_.size();
}

boost::asio::awaitable<std::vector<core::Document>> Bm25Index::retrieve(std::string_view query,
                                                                        std::uint64_t k) const {
  co_return search(query, k);
}

}  // namespace qv::retrieval
