// Builds a Doc from the reader's events; used by the reader alone.
#pragma once

#include <algorithm>
#include <cstring>

#include "json/doc.hpp"

namespace qv::json {

namespace doc_detail {

inline constexpr std::uint64_t kTypeBits = 4;

// Byte order, as std::string compares; the first bytes settle most keys
// without a call.
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

}  // namespace doc_detail

// Cells go in text order as the events arrive; a container's cell is filled
// in at its end, when its size and extent are known.
class DocBuilder final {
  static constexpr std::uint64_t kTypeBits = doc_detail::kTypeBits;
 public:
  DocBuilder(Doc& doc, std::size_t text_size) : d_(doc) {
    d_.cells_.clear();
    open_.reserve(32);
    keys_.reserve(64);
    // Strings never grow when decoded; cells grow past a guess of one per
    // sixteen bytes of text.
    d_.bytes_.reserve(text_size);
    d_.cells_.reserve(text_size / 16 + 16);
  }

  void null() { put(Doc::Type::Null, 0); }
  void boolean(bool b) { put(Doc::Type::Bool, b ? 1 : 0); }
  void unsigned_number(std::uint64_t u) { put(Doc::Type::Unsigned, u); }
  void signed_number(std::int64_t i) { put(Doc::Type::Signed, static_cast<std::uint64_t>(i)); }
  void float_number(double f) {
    std::uint64_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put(Doc::Type::Float, bits);
  }
  void discarded() { put(Doc::Type::Discarded, 0); }
  void string(std::string_view s) {
    counted();
    push_string(s);
  }
  void begin_array() {
    counted();
    open_.push_back({d_.cells_.size(), 0, 0});
    d_.cells_.push_back({static_cast<std::uint64_t>(Doc::Type::Array), 0});
  }
  void end_array() {
    const Open o = open_.back();
    open_.pop_back();
    d_.cells_[o.at] = {(o.count << kTypeBits) | static_cast<std::uint64_t>(Doc::Type::Array), d_.cells_.size()};
  }
  void begin_object() {
    counted();
    open_.push_back({d_.cells_.size(), 0, keys_.size()});
    d_.cells_.push_back({static_cast<std::uint64_t>(Doc::Type::Object), 0});
    d_.cells_.push_back({0, 0});
  }
  void key(std::string_view k) {
    keys_.push_back(d_.cells_.size());
    push_string(k);
  }
  void end_object() {
    const Open o = open_.back();
    open_.pop_back();
    const std::size_t first = o.keys;
    const std::size_t n = keys_.size() - first;
    const std::size_t start = d_.order_.size();
    // Replies mostly hold few members with distinct keys: those already in
    // order are taken as they are.
    bool ordered = true;
    for (std::size_t k = first + 1; k < keys_.size() && ordered; ++k)
      ordered = doc_detail::key_less(key_at(keys_[k - 1]), key_at(keys_[k]));
    if (ordered) {
      d_.order_.insert(d_.order_.end(), keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end());
    } else {
      // Stable, so among equal keys the last in the text comes last: it wins.
      // Most objects are small, and an insertion sort needs no buffer.
      auto less = [&](std::size_t a, std::size_t b) { return doc_detail::key_less(key_at(a), key_at(b)); };
      auto* const lo = keys_.data() + first;
      auto* const hi = keys_.data() + keys_.size();
      if (n <= 16) {
        for (auto* p = lo + 1; p < hi; ++p) {
          const std::size_t moving = *p;
          auto* q = p;
          for (; q > lo && less(moving, q[-1]); --q) *q = q[-1];
          *q = moving;
        }
      } else {
        std::stable_sort(lo, hi, less);
      }
      for (std::size_t k = first; k < keys_.size(); ++k) {
        if (k + 1 < keys_.size() && key_at(keys_[k]) == key_at(keys_[k + 1])) continue;
        d_.order_.push_back(keys_[k]);
      }
    }
    const std::size_t unique = d_.order_.size() - start;
    keys_.resize(first);
    d_.cells_[o.at] = {(static_cast<std::uint64_t>(unique) << kTypeBits) | static_cast<std::uint64_t>(Doc::Type::Object),
                       d_.cells_.size()};
    d_.cells_[o.at + 1] = {start, n};
  }

 private:
  struct Open {
    std::size_t at;      // the container's cell
    std::uint64_t count;  // values so far (members for an object)
    std::size_t keys;    // an object's first entry in keys_
  };

  void counted() {
    if (!open_.empty()) ++open_.back().count;
  }
  void put(Doc::Type t, std::uint64_t body) {
    counted();
    d_.cells_.push_back({static_cast<std::uint64_t>(t), body});
  }
  void push_string(std::string_view s) {
    const std::size_t at = d_.bytes_.size();
    d_.bytes_.append(s);
    d_.cells_.push_back({(static_cast<std::uint64_t>(s.size()) << kTypeBits) | static_cast<std::uint64_t>(Doc::Type::String), at});
  }
  std::string_view key_at(std::size_t cell) const {
    const Doc::Cell& c = d_.cells_[cell];
    return {d_.bytes_.data() + c.body, static_cast<std::size_t>(c.head >> kTypeBits)};
  }

  Doc& d_;
  std::vector<Open> open_;
  std::vector<std::size_t> keys_;  // key cells of the open objects, innermost last
};

}  // namespace qv::json
