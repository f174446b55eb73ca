// The embeddings interface: everything that turns texts into vectors.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace qv::core {

namespace asio = boost::asio;

using Vector = std::vector<float>;

// Used through std::shared_ptr<Embeddings>; implementations are thread-safe
// (calls on one provider may run at once on any threads). No default bodies.
// Awaitables are lazy and abandoning them abandons the work; failures are
// thrown as qv::Error. The caller keeps the provider alive while awaiting.
class Embeddings {
 public:
  virtual ~Embeddings() = default;

  // The provider's name (a model name; for a function provider the name it
  // was given), owned by the provider.
  virtual std::string_view name() const noexcept = 0;

  // The width of the vectors this provider produces.
  virtual std::size_t dimensions() const noexcept = 0;

  virtual asio::awaitable<Vector> embed_query(std::string text) const = 0;

  // One vector per text, in input order.
  virtual asio::awaitable<std::vector<Vector>> embed_documents(std::vector<std::string> texts) const = 0;
};
using EmbeddingsPtr = std::shared_ptr<Embeddings>;

}  // namespace qv::core
