#include "observability/cost.hpp"

#include <utility>

namespace qv::observability {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

PriceMap default_price_table() {
  static const std::pair<const char*, ModelPrice> kTable[] = {
      {"gpt-4o-mini", {0.15, 0.6}},
      {"gpt-4o", {2.5, 10}},
      {"gpt-4-turbo", {10, 30}},
      {"gpt-4", {30, 60}},
      {"gpt-3.5-turbo", {0.5, 1.5}},
      {"o1-mini", {3, 12}},
      {"o1", {15, 60}},
      {"o3-mini", {1.1, 4.4}},
      {"text-embedding-3-large", {0.13, 0}},
      {"text-embedding-3-small", {0.02, 0}},
      {"claude-haiku-4", {1, 5}},
      {"claude-sonnet-4", {3, 15}},
      {"claude-opus-4-7", {15, 75}},
      {"claude-opus-4", {15, 75}},
      {"claude-3-5-sonnet", {3, 15}},
      {"claude-3-5-haiku", {0.8, 4}},
      {"claude-3-opus", {15, 75}},
      {"claude-3-sonnet", {3, 15}},
      {"claude-3-haiku", {0.25, 1.25}},
      {"gemini-2.0-flash", {0.075, 0.3}},
      {"gemini-1.5-flash", {0.075, 0.3}},
      {"gemini-1.5-pro", {1.25, 5}},
      {"text-embedding-004", {0.025, 0}},
      {"command-r-plus", {2.5, 10}},
      {"command-r", {0.15, 0.6}},
      {"embed-english-v3", {0.1, 0}},
      {"embed-multilingual-v3", {0.1, 0}},
      {"voyage-3-large", {0.18, 0}},
      {"voyage-3", {0.06, 0}},
      {"rerank-2-lite", {0.02, 0}},
      {"rerank-2", {0.05, 0}},
      {"jina-embeddings-v3", {0.018, 0}},
      {"jina-reranker-v2", {0.018, 0}},
      {"llama-3.3-70b", {0.59, 0.79}},
      {"llama-3.1-70b", {0.59, 0.79}},
      {"llama-3.1-8b", {0.05, 0.08}},
      {"mixtral-8x7b", {0.5, 0.5}},
      {"mixtral-8x22b", {1.2, 1.2}},
      {"mistral-large", {2, 6}},
      {"mistral-small", {0.2, 0.6}},
      {"codestral", {0.3, 0.9}},
      {"pixtral-large", {2, 6}},
      {"deepseek-chat", {0.27, 1.1}},
      {"deepseek-reasoner", {0.55, 2.19}},
      {"grok-2", {2, 10}},
      {"titan-embed-text-v2", {0.02, 0}},
      {"titan-embed-text-v1", {0.1, 0}},
  };
  PriceMap map;
  for (const auto& [key, price] : kTable) map[key] = price;
  return map;
}

std::optional<ModelPrice> lookup_model_price(const PriceMap& prices, std::string_view model_id) {
  if (auto it = prices.find(std::string(model_id)); it != prices.end()) return it->second;
  const std::string id = ascii_lower(model_id);
  const ModelPrice* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [key, price] : prices) {
    if (key.size() > id.size() || (best && key.size() <= best_len)) continue;
    const std::string k = ascii_lower(key);
    const bool hit = k.size() == id.size() ? k == id : id.find(k) != std::string::npos;
    if (hit) {
      best = &price;
      best_len = key.size();
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace qv::observability
