// Jina rerank client (POST {base_url}/rerank).
#pragma once

#include <chrono>
#include <string>

#include "providers-common/rerank.hpp"

namespace qv::rerankers::jina {

struct JinaRerankConfig {
  static constexpr providers::RerankWire kWire{"/rerank", "jina ", "jina rerank ", "top_n", "results"};

  std::string api_key;   // bearer token, sensitive; may be empty
  std::string base_url;  // trailing '/' removed, then "/rerank"
  std::string model;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

using JinaRerankClient = providers::RerankClient<JinaRerankConfig>;

}  // namespace qv::rerankers::jina

extern template class qv::providers::RerankClient<qv::rerankers::jina::JinaRerankConfig>;
