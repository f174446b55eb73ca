// The reranker interface: reorders documents for a query.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/document.hpp"
#include "core/error.hpp"

namespace qv::retrieval {

// Used through std::shared_ptr<Reranker>; implementations are thread-safe.
// The query must stay alive until the operation completes; the documents are
// taken over. Failures are thrown as qv::Error.
class Reranker {
 public:
  virtual ~Reranker() = default;

  virtual boost::asio::awaitable<std::vector<core::Document>> rerank(std::string_view query,
                                                                     std::vector<core::Document> documents,
                                                                     std::uint64_t top_k) const = 0;
};
using RerankerPtr = std::shared_ptr<Reranker>;

}  // namespace qv::retrieval
