// Ordered parallel map over oneTBB: the input is cut into ranges that idle
// workers steal, each range's results are collected on its own, and the
// ranges are joined in input order whatever order they finished in.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::par {

namespace detail {
// Runs body(begin, end, slot) over disjoint ranges covering [0, n); `slot`
// numbers the ranges in input order, `slots` says how many there are.
void for_ranges(std::size_t n, std::size_t& slots,
                const std::function<void(std::size_t slot, std::size_t begin, std::size_t end)>& body,
                const std::function<void(std::size_t slots)>& prepare);
}  // namespace detail

// produce(i) for every i in [0, n) on the pool, and consume(i) on the calling
// thread in index order, each as soon as its produce(i) has returned, while
// later items are still being produced. The caller does not sit idle: an
// item nobody has taken yet it produces itself, and while the next item is
// still being produced elsewhere, later ones nobody has taken. Each of its
// own produce calls and each wait runs inside idle(fn), which calls fn(): a
// caller that holds a lock the pool never needs (the interpreter's) releases
// it there.
// A throw from produce or consume reaches the caller (the first one wins)
// once no produce is running any more; the remaining items are skipped.
void ordered_stream(std::size_t n, const std::function<void(std::size_t)>& produce,
                    const std::function<void(std::size_t)>& consume,
                    const std::function<void(const std::function<void()>&)>& idle);

// fn(item) returns a std::vector<R>; the result is all of them concatenated
// in input order. A throw from fn reaches the caller (the first one wins).
template <class T, class Fn>
auto ordered_flat_map(const std::vector<T>& items, Fn&& fn)
    -> std::invoke_result_t<Fn&, const T&> {
  using Out = std::invoke_result_t<Fn&, const T&>;
  std::vector<Out> parts;
  std::size_t slots = 0;
  detail::for_ranges(
      items.size(), slots,
      [&](std::size_t slot, std::size_t begin, std::size_t end) {
        Out& part = parts[slot];
        for (std::size_t i = begin; i < end; ++i) {
          Out one = fn(items[i]);
          part.insert(part.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
        }
      },
      [&](std::size_t n) { parts.resize(n); });
  std::size_t total = 0;
  for (const Out& p : parts) total += p.size();
  Out out;
  out.reserve(total);
  for (Out& p : parts) out.insert(out.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
  return out;
}

// fn(item) -> R, one result per item in input order.
template <class T, class Fn>
auto ordered_map(const std::vector<T>& items, Fn&& fn) -> std::vector<std::invoke_result_t<Fn&, const T&>> {
  using R = std::invoke_result_t<Fn&, const T&>;
  std::vector<std::vector<R>> parts;
  std::size_t slots = 0;
  detail::for_ranges(
      items.size(), slots,
      [&](std::size_t slot, std::size_t begin, std::size_t end) {
        auto& part = parts[slot];
        part.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) part.push_back(fn(items[i]));
      },
      [&](std::size_t n) { parts.resize(n); });
  std::vector<R> out;
  out.reserve(items.size());
  for (auto& p : parts) out.insert(out.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
  return out;
}

}  // namespace qv::par
