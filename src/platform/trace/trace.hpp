// Structured tracing: levelled events and spans with a target and typed
// fields, delivered to one process-wide subscriber. With no subscriber
// installed every check is a single relaxed load and nothing is built.
//
// Usage:
//   if (trace::enabled(trace::Level::Debug, "quorvane_providers_openai"))
//     trace::event(trace::Level::Debug, "quorvane_providers_openai",
//                  "openai invoke", {{"model", model}});
//
// Never pass secrets (keys, tokens, passwords, DSNs, URLs that may carry a
// key, header values) as a message or field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::trace {

// Ordered from most to least verbose.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  Field(std::string n, int v) : name(std::move(n)), value(std::int64_t{v}) {}
  Field(std::string n, long v) : name(std::move(n)), value(std::int64_t{v}) {}
  Field(std::string n, long long v) : name(std::move(n)), value(std::int64_t{v}) {}
  Field(std::string n, unsigned v) : name(std::move(n)), value(std::uint64_t{v}) {}
  Field(std::string n, unsigned long v) : name(std::move(n)), value(std::uint64_t{v}) {}
  Field(std::string n, unsigned long long v) : name(std::move(n)), value(std::uint64_t{v}) {}
};

// The field's value as display text (strings unquoted).
std::string field_text(const FieldValue& value);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::uint64_t span_id = 0;  // the span the event belongs to; 0 for none
};

// Where in the source a span was opened.
struct SourceLocation {
  std::string_view file;       // relative to the source tree when it lies in one
  std::string_view scope;      // the opening function's namespace (or class), may be empty
  std::uint32_t line = 0;
};

// The source file of `loc` from its "src/" folder on, and the namespace or
// class the function it names belongs to ("qv::graph" for
// "qv::graph::node_task"). Both point into the location's own texts.
SourceLocation source_of(const std::source_location& loc) noexcept;

struct SpanInfo {
  std::uint64_t id;
  std::uint64_t parent;  // 0 for a root span
  Level level;
  std::string_view target;
  std::string_view name;
  std::span<const Field> fields;
  SourceLocation location;
};

// Receives everything the level check admits. Implementations must be
// thread-safe: events arrive from any thread, concurrently.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_open(const SpanInfo& span) {}
  virtual void on_span_record(std::uint64_t id, std::span<const Field> fields) {}
  virtual void on_span_close(std::uint64_t id) {}
  // The span's work runs between an enter and its exit; between an exit and
  // the next enter (an await) it waits. Enters nest.
  virtual void on_span_enter(std::uint64_t id) {}
  virtual void on_span_exit(std::uint64_t id) {}
};

// Installs the process-wide default subscriber. Succeeds once per process;
// later calls return false and leave the first one in place.
bool set_default_subscriber(std::shared_ptr<Subscriber> subscriber);

// The subscriber events currently go to (an override, else the default),
// or null.
std::shared_ptr<Subscriber> current_subscriber();

// Replaces the active subscriber while alive (process-wide, not per thread:
// runtime work hops threads). Meant for tests; nests.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
  bool had_previous_override_;
};

// True when an event at `level` under `target` would reach the subscriber.
bool enabled(Level level, std::string_view target);

// Emits one event if enabled. Fields are copied by the caller's braces only
// when this is reached, so guard expensive fields with enabled().
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}, std::uint64_t span_id = 0);
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields, std::uint64_t span_id = 0);

// A named span, open from construction to destruction (or close()). A span
// whose level is filtered out is inert: id() is 0 and nothing is reported.
// Parents are explicit because coroutines hop threads.
class Span {
 public:
  // Entered from construction until exit() or destruction; a coroutine
  // exits before each co_await and enters again after it, so only its own
  // running time counts as the span's busy time.
  class Entered {
   public:
    Entered() = default;
    explicit Entered(Span& span) : span_(&span) { enter(); }
    ~Entered() { exit(); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    void enter();
    void exit();

    // Outside the span for a wait: entered again when the guard goes, on
    // every way out of the wait, a throw included.
    class Away {
     public:
      explicit Away(Entered& e) : e_(e) { e_.exit(); }
      ~Away() { e_.enter(); }
      Away(const Away&) = delete;
      Away& operator=(const Away&) = delete;

     private:
      Entered& e_;
    };
    [[nodiscard]] Away away() { return Away(*this); }

   private:
    Span* span_ = nullptr;
    bool inside_ = false;
  };

  Span() = default;
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {}, std::uint64_t parent = 0,
       std::source_location location = std::source_location::current());
  ~Span() { close(); }
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  std::uint64_t id() const noexcept { return id_; }
  void record(std::initializer_list<Field> fields);
  void close();
  void enter();
  void exit();

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<Subscriber> subscriber_;
};

// The environment variable holding the level directives.
inline constexpr const char* kFilterEnvVar = "QUORVANE_LOG";

// A comma-separated list of directives, each "level" (the default) or
// "target=level"; levels are trace, debug, info, warn, error and off, in any
// case. A target matches by prefix and the longest matching target decides;
// with no default directive, unmatched targets are off.
class LevelFilter {
 public:
  // Null on a malformed text, with the reason in *error when given.
  static std::optional<LevelFilter> parse(std::string_view directives, std::string* error = nullptr);
  // From kFilterEnvVar when set and valid, else "info".
  static LevelFilter from_env();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;            // empty: the default
    std::optional<Level> minimum;  // none: off
  };
  std::vector<Directive> directives_;  // longest target first
};

// Keeps every admitted event in memory; for tests.
class CaptureSubscriber : public Subscriber {
 public:
  struct Captured {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::uint64_t span_id;
  };

  explicit CaptureSubscriber(Level minimum = Level::Trace) : minimum_(minimum) {}
  bool enabled(Level level, std::string_view target) const override;
  void on_event(const Event& event) override;
  std::vector<Captured> events() const;
  void clear();

 private:
  Level minimum_;
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
};

}  // namespace qv::trace
