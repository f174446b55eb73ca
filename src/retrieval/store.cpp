#include "retrieval/store.hpp"

#include <fmt/format.h>

#include "error/error.hpp"

namespace qv::retrieval {

boost::asio::awaitable<bool> VectorStore::is_empty() {
  co_return co_await len() == 0;
}

boost::asio::awaitable<std::vector<std::string>> VectorStore::add_rows(std::vector<core::Document> docs,
                                                                      vec::FloatRows rows) {
  std::vector<std::vector<float>> split;
  split.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::span<const float> row = rows.row(i);
    split.emplace_back(row.begin(), row.end());
  }
  std::vector<float>().swap(rows.values);  // freed before the store copies them in
  co_return co_await add(std::move(docs), std::move(split));
}

void check_add_lengths(std::size_t docs, std::size_t embeddings) {
  if (docs != embeddings)
    throw Error::invalid_input(fmt::format("len mismatch: docs={} embs={}", docs, embeddings));
}

namespace {
bool is_int(const nlohmann::json& v) noexcept {
  return v.is_number_integer();
}
}  // namespace

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept {
  using T = nlohmann::json::value_t;
  if (is_int(a) && is_int(b)) {
    // Signed and unsigned integers of one value are the same number.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const auto& u = a.is_number_unsigned() ? a : b;
    const auto& s = a.is_number_unsigned() ? b : a;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case T::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(*it, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool matches_filter(const core::Metadata& metadata, const MetadataFilter* filter) noexcept {
  if (!filter) return true;
  for (const auto& [key, want] : *filter) {
    auto it = metadata.find(key);
    if (it == metadata.end() || !json_equal(it->second, want)) return false;
  }
  return true;
}

}  // namespace qv::retrieval
