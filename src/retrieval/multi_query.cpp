#include "retrieval/multi_query.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "retrieval/llm_common.hpp"
#include "rt/fan_out.hpp"
#include "text/unicode.hpp"

namespace qv::retrieval {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A branch's outcome with the moment it finished, so that the merge can
// follow completion order although the fan-out returns by position.
struct Branch {
  std::uint64_t finished = 0;
  std::variant<std::vector<core::Document>, qv::Error> outcome;
};

boost::asio::awaitable<Branch> run_branch(RetrieverPtr base, std::string query, std::uint64_t k,
                                          std::shared_ptr<std::atomic<std::uint64_t>> clock) {
  Branch b;
  try {
    auto call = base->retrieve(query, k);
    b.outcome = co_await std::move(call);
  } catch (const qv::Error& e) {
    b.outcome = e;
  }
  b.finished = clock->fetch_add(1);
  co_return b;
}

std::string key_of(const core::Document& d) {
  if (d.id) return *d.id;
  crypto::Blake3 h;
  h.update(d.content);
  return h.hex();
}

}  // namespace

std::vector<std::string> parse_query_variations(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    pos = last ? text.size() + 1 : nl + 1;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    if (line.size() > 1) {
      std::size_t marker = 0;
      if ((line[0] == '-' || line[0] == '*')) marker = 1;
      else if (line.substr(0, 3) == "\u2022") marker = 3;
      if (marker != 0 && line.size() > marker && line[marker] == ' ') {
        line = text::trim(line.substr(marker + 1));
        if (line.empty()) continue;
      }
    }
    std::size_t digits = 0;
    while (digits < line.size() && is_digit(line[digits])) ++digits;
    if (digits > 0 && digits < line.size() && digits + 1 < line.size() &&
        (line[digits] == '.' || line[digits] == ')') && line[digits + 1] == ' ') {
      line = text::trim(line.substr(digits + 2));
      if (line.empty()) continue;
    }
    std::string kept(line);
    if (seen.insert(kept).second) out.push_back(std::move(kept));
  }
  return out;
}

MultiQueryRetriever::MultiQueryRetriever(RetrieverPtr base, core::ChatModelPtr llm, std::uint64_t num_variations,
                                         bool include_original, std::optional<std::string> system_prompt)
    : system_prompt_(system_prompt ? std::move(*system_prompt) : std::string(kDefaultMultiQueryPrompt)),
      base_(std::move(base)),
      llm_(std::move(llm)),
      num_variations_(std::max<std::uint64_t>(num_variations, 1)),
      include_original_(include_original) {}

boost::asio::awaitable<std::vector<std::string>> MultiQueryRetriever::generate_queries(std::string_view query) const {
  std::string user =
      fmt::format("Rewrite the following query into {} alternative phrasings.\n\nQuery: {}", num_variations_, query);
  std::string reply;
  try {
    auto call = ask_text(llm_, system_prompt_, std::move(user), 512);
    reply = co_await std::move(call);
  } catch (const qv::Error& e) {
    throw qv::Error::other(std::string("multi_query llm: ") + e.what());
  }
  co_return parse_query_variations(reply);
}

boost::asio::awaitable<std::vector<core::Document>> MultiQueryRetriever::retrieve(std::string_view query,
                                                                                  std::uint64_t k) const {
  const std::string q(query);
  std::vector<std::string> variations;
  try {
    variations = co_await generate_queries(q);
  } catch (const qv::Error&) {
    // A model failure only narrows the search to the query itself.
  }
  std::vector<std::string> searches;
  if (include_original_) {
    searches.push_back(q);
    for (auto& v : variations)
      if (v != q) searches.push_back(std::move(v));
  } else {
    searches = std::move(variations);
    if (searches.empty()) searches.push_back(q);
  }

  // The reply decides how many lines there are; the bound keeps a runaway
  // reply from starting that many searches at once.
  const std::size_t limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(num_variations_, std::numeric_limits<std::size_t>::max() - 1) + 1);
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
  RetrieverPtr base = base_;
  std::vector<std::string> items = std::move(searches);
  auto fanned = rt::fan_out<Branch>(items.size(), limit, [&](std::size_t i) {
    return run_branch(base, std::move(items[i]), k, clock);
  });
  std::vector<rt::Joined<Branch>> joined = co_await std::move(fanned);

  // Finished branches in completion order; faults (no finishing moment of
  // their own) after them, by position.
  std::vector<std::size_t> order(joined.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto when = [&](std::size_t i) {
    return joined[i].ok() ? joined[i].value().finished : std::numeric_limits<std::uint64_t>::max();
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return when(a) < when(b); });

  std::unordered_set<std::string> seen;
  std::vector<core::Document> merged;
  std::vector<std::string> failures;
  for (std::size_t i : order) {
    auto& j = joined[i];
    if (!j.ok()) {
      if (const qv::Error* e = j.error()) failures.push_back(e->what());
      else failures.push_back("join: " + j.failure()->describe());
      continue;
    }
    if (auto* e = std::get_if<qv::Error>(&j.value().outcome)) {
      failures.push_back(e->what());
      continue;
    }
    for (auto& d : std::get<0>(j.value().outcome)) {
      if (seen.insert(key_of(d)).second) merged.push_back(std::move(d));
    }
  }
  if (merged.empty() && !failures.empty())
    throw qv::Error::other(
        fmt::format("multi_query: all {} branches failed (first: {})", failures.size(), failures.front()));
  if (merged.size() > k) merged.resize(static_cast<std::size_t>(k));
  co_return merged;
}

}  // namespace qv::retrieval
