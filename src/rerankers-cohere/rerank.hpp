// Cohere rerank client (POST {base_url}/v2/rerank).
#pragma once

#include <chrono>
#include <string>

#include "providers-common/rerank.hpp"

namespace qv::rerankers::cohere {

struct CohereRerankConfig {
  static constexpr providers::RerankWire kWire{"/v2/rerank", "cohere ", "cohere ", "top_n", "results"};

  std::string api_key;   // bearer token, sensitive; may be empty
  std::string base_url;  // trailing '/' removed, then "/v2/rerank"
  std::string model;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

using CohereRerankClient = providers::RerankClient<CohereRerankConfig>;

}  // namespace qv::rerankers::cohere

extern template class qv::providers::RerankClient<qv::rerankers::cohere::CohereRerankConfig>;
