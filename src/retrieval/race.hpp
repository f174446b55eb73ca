// Hedged retrieval: every inner at once, the first successful list wins and
// the others are cancelled.
#pragma once

#include <vector>

#include "retrieval/retriever.hpp"

namespace qv::retrieval {

class RaceRetriever final : public Retriever {
 public:
  // An empty list is a broken precondition (internal fault).
  explicit RaceRetriever(std::vector<RetrieverPtr> inners);

  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view query,
                                                               std::uint64_t k) const override;

 private:
  std::vector<RetrieverPtr> inners_;
};

}  // namespace qv::retrieval
