#include "trace/trace.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "sync/fork_lock.hpp"

namespace qv::trace {

namespace {

struct Slot {
  sync::Mutex mutex;
  std::shared_ptr<Subscriber> default_subscriber;
  std::shared_ptr<Subscriber> override_subscriber;
  bool has_override = false;
};

Slot& slot() {
  static Slot* s = new Slot();  // leaked: events may arrive during exit
  return *s;
}

// Fast path: false means no subscriber at all.
std::atomic<bool> g_active{false};
std::atomic<std::uint64_t> g_next_span{1};

void refresh_active(Slot& s) {
  bool active = s.has_override ? s.override_subscriber != nullptr : s.default_subscriber != nullptr;
  g_active.store(active, std::memory_order_release);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// False for an unknown word; `out` is none for "off".
bool parse_level(std::string_view text, std::optional<Level>& out) {
  std::string t;
  for (char c : text) t.push_back(lower(c));
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, level] : names) {
    if (t == name) {
      out = level;
      return true;
    }
  }
  if (t == "off") {
    out.reset();
    return true;
  }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "UNKNOWN";
}

std::string field_text(const FieldValue& value) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
  };
  return std::visit(V{}, value);
}

bool set_default_subscriber(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.default_subscriber) return false;
  s.default_subscriber = std::move(subscriber);
  refresh_active(s);
  return true;
}

std::shared_ptr<Subscriber> current_subscriber() {
  if (!g_active.load(std::memory_order_acquire)) return nullptr;
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.has_override ? s.override_subscriber : s.default_subscriber;
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  previous_ = std::move(s.override_subscriber);
  had_previous_override_ = s.has_override;
  s.override_subscriber = std::move(subscriber);
  s.has_override = true;
  refresh_active(s);
}

ScopedSubscriber::~ScopedSubscriber() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  s.override_subscriber = std::move(previous_);
  s.has_override = had_previous_override_;
  refresh_active(s);
}

bool enabled(Level level, std::string_view target) {
  auto sub = current_subscriber();
  return sub && sub->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
           std::uint64_t span_id) {
  auto sub = current_subscriber();
  if (!sub || !sub->enabled(level, target)) return;
  Event e{level, target, message, fields, span_id};
  sub->on_event(e);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
           std::uint64_t span_id) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()), span_id);
}

SourceLocation source_of(const std::source_location& loc) noexcept {
  SourceLocation out;
  out.line = loc.line();
  std::string_view file = loc.file_name();
  if (const auto at = file.rfind("/src/"); at != std::string_view::npos) file.remove_prefix(at + 1);
  out.file = file;
  // "R ns::f(args) [with ...]": the name before the first parameter list
  // outside template arguments, less its last component.
  std::string_view fn = loc.function_name();
  int angle = 0;
  std::size_t open = std::string_view::npos, begin = 0;
  for (std::size_t i = 0; i < fn.size(); ++i) {
    const char c = fn[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (angle == 0 && c == ' ') begin = i + 1;
    else if (angle == 0 && c == '(') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || begin >= open) return out;
  std::string_view name = fn.substr(begin, open - begin);
  // The last "::" outside template arguments.
  angle = 0;
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    else if (name[i] == '>' && angle > 0) --angle;
    else if (angle == 0 && name[i] == ':' && name[i + 1] == ':') cut = i;
  }
  if (cut != std::string_view::npos) out.scope = name.substr(0, cut);
  return out;
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields,
           std::uint64_t parent, std::source_location location) {
  auto sub = current_subscriber();
  if (!sub || !sub->enabled(level, target)) return;
  id_ = g_next_span.fetch_add(1, std::memory_order_relaxed);
  subscriber_ = std::move(sub);
  SpanInfo info{id_, parent, level, target, name, std::span<const Field>(fields.begin(), fields.size()),
                source_of(location)};
  subscriber_->on_span_open(info);
}

void Span::enter() {
  if (id_ != 0 && subscriber_) subscriber_->on_span_enter(id_);
}

void Span::exit() {
  if (id_ != 0 && subscriber_) subscriber_->on_span_exit(id_);
}

void Span::Entered::enter() {
  if (span_ && !inside_) {
    inside_ = true;
    span_->enter();
  }
}

void Span::Entered::exit() {
  if (span_ && inside_) {
    inside_ = false;
    span_->exit();
  }
}

Span::Span(Span&& other) noexcept : id_(other.id_), subscriber_(std::move(other.subscriber_)) { other.id_ = 0; }

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    close();
    id_ = other.id_;
    subscriber_ = std::move(other.subscriber_);
    other.id_ = 0;
  }
  return *this;
}

void Span::record(std::initializer_list<Field> fields) {
  if (id_ != 0 && subscriber_) subscriber_->on_span_record(id_, std::span<const Field>(fields.begin(), fields.size()));
}

void Span::close() {
  auto sub = std::move(subscriber_);
  const std::uint64_t id = std::exchange(id_, 0);
  if (id != 0 && sub) sub->on_span_close(id);
}

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives, std::string* error) {
  LevelFilter f;
  auto fail = [&](std::string why) -> std::optional<LevelFilter> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    std::size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string item = trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) {
      if (comma == directives.size()) break;
      continue;
    }
    Directive d;
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (parse_level(item, d.minimum)) {
        // a default level
      } else if (valid_target(item)) {
        // A bare target admits everything under it.
        d.target = item;
        d.minimum = Level::Trace;
      } else {
        return fail(fmt::format("invalid filter directive `{}`", item));
      }
    } else {
      std::string target = trim(std::string_view(item).substr(0, eq));
      std::string level = trim(std::string_view(item).substr(eq + 1));
      if (!parse_level(level, d.minimum))
        return fail(fmt::format("invalid level `{}` in filter directive `{}`", level, item));
      if (!valid_target(target)) return fail(fmt::format("invalid target in filter directive `{}`", item));
      d.target = std::move(target);
    }
    // A later directive for the same target wins.
    std::erase_if(f.directives_, [&](const Directive& x) { return x.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

LevelFilter LevelFilter::from_env() {
  if (const char* v = std::getenv(kFilterEnvVar)) {
    if (auto f = parse(v)) return *f;
  }
  return *parse("info");
}

bool LevelFilter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) {
      return d.minimum && level >= *d.minimum;
    }
  }
  return false;
}

bool CaptureSubscriber::enabled(Level level, std::string_view) const { return level >= minimum_; }

void CaptureSubscriber::on_event(const Event& event) {
  Captured c{event.level, std::string(event.target), std::string(event.message),
             std::vector<Field>(event.fields.begin(), event.fields.end()), event.span_id};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(c));
}

std::vector<CaptureSubscriber::Captured> CaptureSubscriber::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureSubscriber::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace qv::trace
