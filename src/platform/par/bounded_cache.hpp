// A thread-safe in-memory map bounded by an entry count, with an optional
// time to live counted from each entry's last write on the monotonic clock.
// At capacity a new key is admitted only when it has been looked up more
// often than the least recently used entry it would displace (a small
// frequency sketch keeps the estimate), so a full cache keeps what is read
// often over what was written once. Maintenance runs inside the calls.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/fork_lock.hpp"

namespace qv::par {

// 1000 years of 365 days.
inline constexpr std::uint64_t kMaxTimeToLiveSeconds = 31'536'000'000ULL;

class TimeToLiveTooLong : public std::invalid_argument {
 public:
  TimeToLiveTooLong() : std::invalid_argument("time_to_live is longer than 1000 years") {}
};

// Four-way count-min sketch of 4-bit-style saturating counters, halved once
// enough uses were recorded so old popularity fades.
class FrequencySketch {
 public:
  explicit FrequencySketch(std::uint64_t capacity) {
    // Four counters per entry keep collisions between keys rare.
    std::size_t n = 64;
    const std::uint64_t want = std::min<std::uint64_t>(capacity, std::uint64_t{1} << 19) * 4;
    while (n < want) n <<= 1;
    table_.assign(n, 0);
    mask_ = n - 1;
    sample_ = std::max<std::uint64_t>(10 * std::min<std::uint64_t>(capacity, std::uint64_t{1} << 24), 160);
  }

  void record(std::size_t hash) {
    for (std::size_t i = 0; i < kWays; ++i) {
      std::uint8_t& c = table_[slot(hash, i)];
      if (c < kMax) ++c;
    }
    if (++recorded_ >= sample_) {
      for (auto& c : table_) c = static_cast<std::uint8_t>(c >> 1);
      recorded_ /= 2;
    }
  }

  // Fetches the counters record(hash) will touch. Inlined where it is
  // asked for: as a call of its own the compiler sees a function without
  // effects and drops it.
  [[gnu::always_inline]] void prefetch(std::size_t hash) const {
    for (std::size_t i = 0; i < kWays; ++i) __builtin_prefetch(&table_[slot(hash, i)]);
  }

  std::uint8_t estimate(std::size_t hash) const {
    std::uint8_t m = kMax;
    for (std::size_t i = 0; i < kWays; ++i) m = std::min(m, table_[slot(hash, i)]);
    return m;
  }

  void reset() {
    std::fill(table_.begin(), table_.end(), std::uint8_t{0});
    recorded_ = 0;
  }

 private:
  static constexpr std::size_t kWays = 4;
  static constexpr std::uint8_t kMax = 15;
  static constexpr std::array<std::uint64_t, kWays> kSeeds = {0x9E3779B97F4A7C15ULL, 0xC2B2AE3D27D4EB4FULL,
                                                               0x165667B19E3779F9ULL, 0xD6E8FEB86659FD93ULL};
  std::size_t slot(std::size_t hash, std::size_t way) const {
    std::uint64_t h = (static_cast<std::uint64_t>(hash) + way) * kSeeds[way];
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & mask_;
  }

  std::vector<std::uint8_t> table_;
  std::size_t mask_ = 0;
  std::uint64_t sample_ = 0;
  std::uint64_t recorded_ = 0;
};

template <class V>
class BoundedCache {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;

  struct Options {
    std::uint64_t capacity = 0;
    std::optional<Clock::duration> time_to_live;
    ClockFn clock;  // the monotonic clock when empty
  };

  // Throws TimeToLiveTooLong for a time to live over 1000 years.
  static void check_time_to_live(std::uint64_t seconds, std::uint32_t nanos = 0) {
    if (seconds > kMaxTimeToLiveSeconds || (seconds == kMaxTimeToLiveSeconds && nanos > 0)) throw TimeToLiveTooLong();
  }

  explicit BoundedCache(Options options)
      : capacity_(options.capacity),
        ttl_(options.time_to_live),
        clock_(std::move(options.clock)),
        sketch_(options.capacity) {}

  // A copy of the live value, or nullopt. Every call counts as a use of the key.
  std::optional<V> get(std::string_view key) {
    if (capacity_ == 0) return std::nullopt;
    const std::size_t h = Hash{}(key);
    std::lock_guard lock(mu_);
    sketch_.record(h);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    if (expired(it->second)) {
      order_.erase(it->second.pos);
      map_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second.pos);
    return it->second.value;
  }

  // Copies of the live values under every one of `keys`, in order, each
  // counted as get() counts it; or false, with nothing counted, moved or
  // dropped, when one is absent or expired or the cache is busy (the caller
  // then goes key by key through get(), which does all that). Never waits:
  // callers hold the interpreter lock.
  bool get_all(const std::vector<std::string_view>& keys, std::vector<V>& out) {
    out.clear();
    return get_all(keys, [&](std::span<const V* const> values) {
      out.reserve(values.size());
      for (const V* v : values) out.push_back(*v);
    });
  }

  // As above, but `visit` is handed the values themselves, in order, with
  // the lock held: it copies what it keeps and must not wait for anything.
  template <class Visit>
  bool get_all(const std::vector<std::string_view>& keys, Visit&& visit) {
    if (capacity_ == 0) return false;
    const std::size_t n = keys.size();
    std::vector<std::size_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = Hash{}(keys[i]);
    std::vector<Slot*> found(n);
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // Each use is a chain of dependent cache misses (bucket, entry, key
    // text; sketch counters; LRU node and neighbours). The look-ups go in
    // blocks, each step over the whole block before the next, so the loads
    // of one key never wait for another's.
    constexpr std::size_t kBlock = 32;
    const std::size_t buckets = map_.bucket_count();
    std::array<typename Map::local_iterator, kBlock> first;
    for (std::size_t from = 0; from < n; from += kBlock) {
      const std::size_t to = std::min(n, from + kBlock);
      for (std::size_t i = from; i < to; ++i) {
        first[i - from] = map_.begin(hashes[i] % buckets);
        if (first[i - from] != map_.end(hashes[i] % buckets)) __builtin_prefetch(&*first[i - from]);
      }
      for (std::size_t i = from; i < to; ++i)
        if (first[i - from] != map_.end(hashes[i] % buckets)) __builtin_prefetch(first[i - from]->first.data());
      for (std::size_t i = from; i < to; ++i) {
        // The bucket's own chain, whose hash is known (find() would make it
        // again). The bucket is where this library puts the key; were it
        // elsewhere, find() still has the last word.
        const std::size_t b = hashes[i] % buckets;
        auto it = first[i - from];
        while (it != map_.end(b) && std::string_view(it->first) != keys[i]) ++it;
        Slot* slot = nullptr;
        if (it != map_.end(b)) {
          slot = &it->second;
        } else if (auto any = map_.find(keys[i]); any != map_.end()) {
          slot = &any->second;
        }
        if (!slot || expired(*slot)) return false;
        found[i] = slot;
      }
    }
    std::vector<const V*> values(n);
    // Then the counters and LRU nodes a few keys ahead, and the neighbours
    // the move to the front rewrites (a hint: earlier moves may change them).
    // (Written out in the loops: a helper that only fetches is dropped.)
    constexpr std::size_t kAhead = 8;
    for (std::size_t j = 0; j < kAhead && j < n; ++j) {
      sketch_.prefetch(hashes[j]);
      __builtin_prefetch(&*found[j]->pos);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        sketch_.prefetch(hashes[i + kAhead]);
        __builtin_prefetch(&*found[i + kAhead]->pos);
      }
      if (i + kAhead / 2 < n) {
        const auto p = found[i + kAhead / 2]->pos;
        if (p != order_.begin()) __builtin_prefetch(&*std::prev(p));
        if (auto next = std::next(p); next != order_.end()) __builtin_prefetch(&*next);
      }
      sketch_.record(hashes[i]);
      order_.splice(order_.begin(), order_, found[i]->pos);
      values[i] = &found[i]->value;
    }
    visit(std::span<const V* const>(values));
    return true;
  }

  void put(std::string key, V value) {
    if (capacity_ == 0) return;
    const std::size_t h = Hash{}(key);
    std::lock_guard lock(mu_);
    const auto written = now();
    auto it = map_.find(std::string_view(key));
    if (it != map_.end()) {
      it->second.value = std::move(value);
      it->second.written = written;
      order_.splice(order_.begin(), order_, it->second.pos);
      return;
    }
    purge_expired_tail();
    if (map_.size() >= capacity_) {
      // Admission: the newcomer must be more popular than the victim.
      const std::string& victim = order_.back();
      if (sketch_.estimate(h) <= sketch_.estimate(Hash{}(victim))) return;
      map_.erase(map_.find(std::string_view(victim)));
      order_.pop_back();
    }
    order_.push_front(key);
    map_.emplace(std::move(key), Slot{std::move(value), written, order_.begin()});
  }

  void remove(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return;
    order_.erase(it->second.pos);
    map_.erase(it);
  }

  // Every entry written before the call is gone, however close in time;
  // the wipe happens under the one lock, so no write slips between.
  void clear() {
    std::lock_guard lock(mu_);
    map_.clear();
    order_.clear();
  }

  // Entries held, expired ones not yet purged included.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  // Not noexcept on purpose: the map then keeps each entry's hash, so a
  // look-up never hashes the keys it passes over again.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<std::string>;  // most recently used first
  struct Slot {
    V value;
    Clock::time_point written;
    typename Order::iterator pos;
  };

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  bool expired(const Slot& s) const {
    if (!ttl_) return false;
    return now() - s.written >= *ttl_;
  }

  // Expired entries at the cold end go before anything live is judged.
  void purge_expired_tail() {
    if (!ttl_) return;
    while (!order_.empty()) {
      auto it = map_.find(std::string_view(order_.back()));
      if (!expired(it->second)) break;
      map_.erase(it);
      order_.pop_back();
    }
  }

  const std::uint64_t capacity_;
  const std::optional<Clock::duration> ttl_;
  const ClockFn clock_;
  mutable sync::Mutex mu_;
  FrequencySketch sketch_;
  Order order_;
  using Map = std::unordered_map<std::string, Slot, Hash, std::equal_to<>>;
  Map map_;
};

}  // namespace qv::par
