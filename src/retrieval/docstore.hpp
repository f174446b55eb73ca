// The parent-document store: documents by id, filled by the parent-document
// retrievers while they index and read back while they retrieve.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/document.hpp"

namespace qv::retrieval {

// Held through DocStorePtr by every holder; safe from any thread.
class DocStore {
 public:
  virtual ~DocStore() = default;

  // A later pair of one id replaces the earlier document.
  virtual boost::asio::awaitable<void> put_many(std::vector<std::pair<std::string, core::Document>> items) = 0;
  // One entry per id, in the order asked; none for an id not stored.
  virtual boost::asio::awaitable<std::vector<std::optional<core::Document>>> get_many(
      std::vector<std::string> ids) = 0;
};
using DocStorePtr = std::shared_ptr<DocStore>;

// The in-process store: a map under one mutex, never shrinking.
class MemoryDocStore final : public DocStore {
 public:
  MemoryDocStore();

  boost::asio::awaitable<void> put_many(std::vector<std::pair<std::string, core::Document>> items) override;
  boost::asio::awaitable<std::vector<std::optional<core::Document>>> get_many(std::vector<std::string> ids) override;
  // Distinct ids stored.
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::retrieval
