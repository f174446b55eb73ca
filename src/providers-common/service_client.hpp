// The frame every client of one JSON web service shares: its configuration
// (which holds at least `model` and `timeout`), the HTTP client built from it
// and the accessors. `Model` is the client class itself and `Interface` the
// one it implements; the client adds its operations and its own request.
// Also the data every chat stream state gathers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/embeddings.hpp"
#include "core/model.hpp"
#include "http/client.hpp"
#include "http/service.hpp"

namespace qv::providers {

template <class Model, class Config, class Interface>
class ServiceClient : public Interface {
 public:
  // Builds the HTTP client; throws Error::provider("http build: {}").
  static std::shared_ptr<Model> create(Config config) {
    http::Client client = http::build_service_client(config.timeout);
    return std::make_shared<Model>(std::move(config), std::move(client));
  }

  ServiceClient(Config config, http::Client client) : config_(std::move(config)), client_(std::move(client)) {}

  std::string_view name() const noexcept override { return config_.model; }
  const Config& config() const noexcept { return config_; }

 protected:
  Config config_;
  http::Client client_;
};

template <class Model, class Config>
using ServiceChatModel = ServiceClient<Model, Config, core::ChatModel>;

// An embedder also reports the `dimensions` of its configuration.
template <class Model, class Config>
class ServiceEmbedder : public ServiceClient<Model, Config, core::Embeddings> {
 public:
  using ServiceClient<Model, Config, core::Embeddings>::ServiceClient;

  std::size_t dimensions() const noexcept override { return static_cast<std::size_t>(this->config_.dimensions); }
};

// What a chat stream state gathers from one streamed reply; the service's
// state adds what it needs besides, feeds it event by event and ends with
// take_response.
class StreamStateBase {
 public:
  explicit StreamStateBase(std::string model) : model_(std::move(model)) {}

 protected:
  // The response of the text and the calls gathered (both are cleared).
  core::ChatResponse take_response(core::TokenUsage usage, core::FinishReason finish);

  std::string model_;
  std::string text_;
  std::vector<core::ToolCall> calls_;
  core::TokenUsage usage_;
  core::FinishReason finish_ = core::FinishReason::Stop;
  std::size_t streamed_ = 0;  // bytes of text and arguments gathered so far
};

}  // namespace qv::providers
