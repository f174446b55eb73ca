// Voyage rerank client (POST {base_url}/rerank).
#pragma once

#include <chrono>
#include <string>

#include "providers-common/rerank.hpp"

namespace qv::rerankers::voyage {

struct VoyageRerankConfig {
  static constexpr providers::RerankWire kWire{"/rerank", "voyage ", "voyage rerank ", "top_k", "data"};

  std::string api_key;   // bearer token, sensitive; may be empty
  std::string base_url;  // trailing '/' removed, then "/rerank"
  std::string model;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  bool truncation = true;  // sent as "truncation"
};

using VoyageRerankClient = providers::RerankClient<VoyageRerankConfig>;

}  // namespace qv::rerankers::voyage

extern template class qv::providers::RerankClient<qv::rerankers::voyage::VoyageRerankConfig>;
