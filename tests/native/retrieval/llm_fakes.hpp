// Native stand-ins for the LLM retrieval tests: a retriever answering from a
// table (with optional delays and failures) and a chat model answering by
// the user message, counting calls in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/model.hpp"
#include "core/message_text.hpp"
#include "retrieval/retriever.hpp"
#include "rt/time.hpp"

namespace qv::testing {

namespace asio = boost::asio;

using core::Document;

inline Document doc(std::string content, std::optional<std::string> id = std::nullopt,
                    std::optional<float> score = std::nullopt) {
  return Document{std::move(content), std::move(id), {}, score};
}

struct InFlight {
  std::atomic<int> now{0}, peak{0};
  void enter() {
    const int n = ++now;
    for (int seen = peak.load(); n > seen && !peak.compare_exchange_weak(seen, n);) {
    }
  }
  void leave() { --now; }
};

class TableRetriever : public retrieval::Retriever {
 public:
  struct Answer {
    std::vector<Document> docs;
    std::optional<Error> error;
    int delay_ms = 0;
    bool fault = false;
  };
  std::map<std::string, Answer> table;
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, std::uint64_t>> calls;
  mutable InFlight flight;

  asio::awaitable<std::vector<Document>> retrieve(std::string_view query, std::uint64_t k) const override {
    Answer a;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(query), k);
      if (auto it = table.find(std::string(query)); it != table.end()) a = it->second;
    }
    flight.enter();
    if (a.delay_ms) co_await rt::sleep(std::chrono::milliseconds(a.delay_ms));
    flight.leave();
    if (a.fault) throw std::runtime_error("boom");
    if (a.error) throw *a.error;
    co_return a.docs;
  }
};

// Replies with reply(user_text); a reply starting "!err " throws
// Error::other of the rest, "!fault" a non-Error exception; "!sleep N "
// waits N ms first.
class FnModel : public core::ChatModel {
 public:
  std::function<std::string(const std::string&)> reply;
  struct Call {
    std::vector<core::Message> messages;
    core::ChatOptions options;
  };
  mutable std::mutex mu;
  mutable std::vector<Call> calls;
  mutable InFlight flight;

  std::string_view name() const noexcept override { return "fn"; }
  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override {
    std::string user = core::message_text(messages.back());
    {
      std::lock_guard lock(mu);
      calls.push_back({std::move(messages), options});
    }
    std::string text = reply(user);
    flight.enter();
    if (text.rfind("!sleep ", 0) == 0) {
      const auto sp = text.find(' ', 7);
      const int ms = std::stoi(text.substr(7, sp - 7));
      text = text.substr(sp + 1);
      co_await rt::sleep(std::chrono::milliseconds(ms));
    }
    flight.leave();
    if (text.rfind("!err ", 0) == 0) throw Error::other(text.substr(5));
    if (text.rfind("!fault", 0) == 0) throw std::runtime_error("model blew up");
    core::ChatResponse r;
    r.message = core::Message::assistant(std::move(text));
    co_return r;
  }
  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message>, const core::ChatOptions&) const override {
    throw Error::other("no stream");
    co_return nullptr;
  }
};

}  // namespace qv::testing
