// Instant fake models and a fake clock for the wrappers' schedules.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "resilience/clock.hpp"
#include "rt/rt.hpp"
#include "trace/trace.hpp"

namespace res_test {

namespace asio = boost::asio;
namespace core = qv::core;
namespace rt = qv::rt;
using namespace std::chrono_literals;
using qv::Error;

// Advances its own time by every sleep, at once. With `hang`, the next sleep
// waits (cancellably) instead.
class FakeClock final : public qv::resilience::Timekeeper {
 public:
  rt::Clock::time_point now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  asio::awaitable<void> sleep(rt::Clock::duration d) const override {
    bool hang;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      hang = std::exchange(hang_next_, false);
      if (!hang) now_ += d;
    }
    if (hang) co_await rt::sleep(std::chrono::hours(1));
  }
  void advance(rt::Clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  void hang_next() {
    std::lock_guard lk(mu_);
    hang_next_ = true;
  }
  std::vector<rt::Clock::duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable rt::Clock::time_point now_{};
  mutable std::vector<rt::Clock::duration> sleeps_;
  mutable bool hang_next_ = false;
};

inline core::ChatResponse reply(std::string text, std::string model = "fake", core::TokenUsage usage = {}) {
  core::ChatResponse r;
  r.message = core::Message::assistant(std::move(text));
  r.model = std::move(model);
  r.usage = usage;
  return r;
}

// One scripted outcome: a reply or an error, after an optional real delay.
struct Step {
  std::variant<core::ChatResponse, Error> outcome;
  rt::Clock::duration delay{};
  bool fault = false;  // throw a non-Error exception instead
};

// Answers from a script (the last step repeats) and records every call.
class ScriptedChat final : public core::ChatModel {
 public:
  explicit ScriptedChat(std::vector<Step> steps, std::string name = "fake")
      : steps_(std::move(steps)), name_(std::move(name)) {}

  std::string_view name() const noexcept override { return name_; }

  asio::awaitable<core::ChatResponse> invoke(std::vector<core::Message> messages,
                                             const core::ChatOptions& options) const override {
    Step step = record(messages, options);
    if (step.delay > rt::Clock::duration::zero()) {
      try {
        co_await rt::sleep(step.delay);
      } catch (const Error&) {
        cancelled_ += 1;
        throw;
      }
    }
    if (step.fault) throw std::runtime_error("inner broke");
    if (auto* e = std::get_if<Error>(&step.outcome)) throw *e;
    co_return std::get<core::ChatResponse>(step.outcome);
  }

  asio::awaitable<core::ChatStreamPtr> stream(std::vector<core::Message> messages,
                                              const core::ChatOptions& options) const override {
    Step step = record(messages, options);
    streams_ += 1;
    if (auto* e = std::get_if<Error>(&step.outcome)) throw *e;
    std::vector<core::ChatStreamItem> items;
    for (const auto& d : stream_deltas) items.emplace_back(core::ChatStreamEvent(core::ChatStreamEvent::Delta{d}));
    if (stream_done) items.emplace_back(core::ChatStreamEvent(core::ChatStreamEvent::Done{std::get<core::ChatResponse>(step.outcome)}));
    co_return std::make_unique<core::VectorChatStream>(std::move(items));
  }

  std::size_t calls() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  std::vector<std::vector<core::Message>> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<core::ChatOptions> options_seen() const {
    std::lock_guard lk(mu_);
    return options_;
  }

  std::vector<std::string> stream_deltas;
  bool stream_done = true;
  mutable std::atomic<int> cancelled_{0};
  mutable std::atomic<int> streams_{0};

 private:
  Step record(const std::vector<core::Message>& messages, const core::ChatOptions& options) const {
    std::lock_guard lk(mu_);
    seen_.push_back(messages);
    options_.push_back(options);
    const std::size_t i = std::min(seen_.size() - 1, steps_.size() - 1);
    return steps_[i];
  }

  std::vector<Step> steps_;
  std::string name_;
  mutable std::mutex mu_;
  mutable std::vector<std::vector<core::Message>> seen_;
  mutable std::vector<core::ChatOptions> options_;
};

inline std::shared_ptr<ScriptedChat> answering(std::string text, std::string model = "fake",
                                                rt::Clock::duration delay = {}) {
  return std::make_shared<ScriptedChat>(std::vector<Step>{{reply(std::move(text), model), delay}}, model);
}
inline std::shared_ptr<ScriptedChat> failing(Error e, rt::Clock::duration delay = {}, std::string name = "fake") {
  return std::make_shared<ScriptedChat>(std::vector<Step>{{std::move(e), delay}}, std::move(name));
}

inline std::vector<core::Message> hello() { return {core::Message::user("hello")}; }

template <class T>
T run(asio::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

// The display text of the Error `f` throws ("" when it returns).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.display();
  }
  return "";
}

inline core::ChatResponse invoke(const core::ChatModel& m, std::vector<core::Message> messages = hello(),
                                 core::ChatOptions options = {}) {
  return run([](const core::ChatModel& m, std::vector<core::Message> msgs,
                core::ChatOptions opts) -> asio::awaitable<core::ChatResponse> {
    co_return co_await m.invoke(std::move(msgs), opts);
  }(m, std::move(messages), std::move(options)));
}

inline std::vector<core::ChatStreamEvent> drain(const core::ChatModel& m, std::vector<core::Message> messages = hello()) {
  return run([](const core::ChatModel& m, std::vector<core::Message> msgs) -> asio::awaitable<std::vector<core::ChatStreamEvent>> {
    core::ChatOptions opts;
    auto s = co_await m.stream(std::move(msgs), opts);
    std::vector<core::ChatStreamEvent> out;
    while (auto e = co_await s->next()) out.push_back(std::move(*e));
    co_return out;
  }(m, std::move(messages)));
}

// Records every event of the resilience and middleware targets.
class EventLog final : public qv::trace::Subscriber {
 public:
  struct Seen {
    qv::trace::Level level;
    std::string target, message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view name) const {
      for (const auto& [k, v] : fields)
        if (k == name) return v;
      return "<absent>";
    }
  };
  bool enabled(qv::trace::Level, std::string_view) const override { return true; }
  void on_event(const qv::trace::Event& e) override {
    Seen s{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) s.fields.emplace_back(f.name, qv::trace::field_text(f.value));
    std::lock_guard lk(mu);
    events.push_back(std::move(s));
  }
  std::vector<Seen> with_message(std::string_view m) {
    std::lock_guard lk(mu);
    std::vector<Seen> out;
    for (const auto& e : events)
      if (e.message == m) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<Seen> events;
};

}  // namespace res_test
