// The retriever and compressor interfaces: a query in, the best documents
// out; a query and documents in, the ones worth keeping out.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/document.hpp"
#include "core/error.hpp"

namespace qv::retrieval {

// Used through std::shared_ptr; implementations are safe for concurrent
// calls. The query must stay alive until the operation completes. Failures
// are thrown as qv::Error. Results are copies, best first.
class Retriever {
 public:
  virtual ~Retriever() = default;

  // Whether the list is cut to k (k = 0 included) is the implementation's.
  virtual boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                                       std::uint64_t k) const = 0;
};
using RetrieverPtr = std::shared_ptr<Retriever>;

class Compressor {
 public:
  virtual ~Compressor() = default;

  // The documents kept, possibly shortened; the documents are taken over.
  virtual boost::asio::awaitable<std::vector<core::Document>> compress(std::string_view query,
                                                                       std::vector<core::Document> documents) const = 0;
};
using CompressorPtr = std::shared_ptr<Compressor>;

}  // namespace qv::retrieval
