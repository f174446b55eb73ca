// Internal: a chat stream over an event-stream reply body. `State` turns
// frames into events (on_frame) and builds the final response (finish).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/model.hpp"
#include "http/client.hpp"
#include "providers-bedrock/event_stream.hpp"

namespace qv::providers::bedrock::detail {

template <class State>
class FrameChatStream final : public core::ChatStream {
 public:
  FrameChatStream(http::StreamResponse body, State state) : body_(std::move(body)), state_(std::move(state)) {}

  asio::awaitable<std::optional<core::ChatStreamEvent>> next() override {
    for (;;) {
      if (!pending_.empty()) {
        core::ChatStreamEvent ev = std::move(pending_.front());
        pending_.pop_front();
        co_return ev;
      }
      if (done_) co_return std::nullopt;

      auto cut = decoder_.next();
      if (auto* frame = std::get_if<EventStreamFrame>(&cut)) {
        std::optional<Error> failed;
        try {
          state_.on_frame(*frame, scratch_);
        } catch (const Error& e) {
          failed = e;
        }
        if (failed) fail_with(std::move(*failed));
        for (auto& ev : scratch_) pending_.push_back(std::move(ev));
        scratch_.clear();
        continue;
      }
      if (auto* err = std::get_if<EventStreamDecodeError>(&cut)) {
        fail_with(Error::provider(fmt::format("event-stream parse: {}", err->debug())));
      }

      std::optional<std::string> chunk;
      std::optional<std::string> failure;
      try {
        chunk = co_await body_.next_chunk();
      } catch (const http::HttpError& e) {
        failure = e.text();
      }
      if (failure) fail_with(Error::provider(fmt::format("stream chunk: {}", *failure)));
      if (!chunk) {
        // A body that stops inside a frame lost part of the reply.
        if (auto end = decoder_.finish()) {
          fail_with(Error::provider(fmt::format("event-stream parse: {}", end->debug())));
        }
        done_ = true;
        body_ = http::StreamResponse();
        co_return core::ChatStreamEvent(core::ChatStreamEvent::Done{state_.finish()});
      }
      decoder_.feed(*chunk);
    }
  }

 private:
  // Ends the stream with `e` as its last item.
  [[noreturn]] void fail_with(Error e) {
    done_ = true;
    pending_.clear();
    body_ = http::StreamResponse();
    throw std::move(e);
  }

  http::StreamResponse body_;
  State state_;
  EventStreamDecoder decoder_;
  std::deque<core::ChatStreamEvent> pending_;
  std::vector<core::ChatStreamEvent> scratch_;
  bool done_ = false;
};

}  // namespace qv::providers::bedrock::detail
