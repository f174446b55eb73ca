#include "providers-common/wire.hpp"

#include "http/service.hpp"
#include "json/reader.hpp"

#include <cmath>

#include "core/error.hpp"

namespace qv::providers {

const Json* member(const Json& value, std::string_view key) noexcept {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end()) return nullptr;
  return &*it;
}

const Json* member(const Json* value, std::string_view key) noexcept {
  return value ? member(*value, key) : nullptr;
}

const std::string* string_at(const Json* value) noexcept {
  if (!value || !value->is_string()) return nullptr;
  return value->get_ptr<const std::string*>();
}

std::string string_or_empty(const Json* value) {
  const std::string* s = string_at(value);
  return s ? *s : std::string();
}

const std::string* string_at(const Json& value, std::string_view key) noexcept {
  return string_at(member(value, key));
}

std::string string_or_empty(const Json& value, std::string_view key) { return string_or_empty(member(value, key)); }

bool nonempty_object(const Json* value) noexcept { return value && value->is_object() && !value->empty(); }

std::optional<std::uint64_t> index_u64(const Json* value) noexcept {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::uint32_t count_u32(const Json* value) noexcept {
  auto v = index_u64(value);
  return v ? static_cast<std::uint32_t>(*v) : 0;
}

DocMember member(const DocNode& value, std::string_view key) noexcept { return value.find(key); }

DocMember member(const DocMember& value, std::string_view key) noexcept {
  return value ? value->find(key) : std::nullopt;
}

std::optional<std::string_view> string_at(const DocMember& value) noexcept {
  if (!value || !value->is_string()) return std::nullopt;
  return value->string();
}

std::optional<std::uint64_t> index_u64(const DocMember& value) noexcept {
  if (!value) return std::nullopt;
  if (value->type() == json::Doc::Type::Unsigned) return value->unsigned_value();
  if (value->type() == json::Doc::Type::Signed && value->signed_value() >= 0)
    return static_cast<std::uint64_t>(value->signed_value());
  return std::nullopt;
}

std::uint32_t count_u32(const DocMember& value) noexcept {
  auto v = index_u64(value);
  return v ? static_cast<std::uint32_t>(*v) : 0;
}

std::string describe_service_error(const DocNode& error) { return describe_service_error(error.to_value()); }

Json widen(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse_json(std::string_view text, std::string* error) {
  // Events are copied and written out recursively later: refuse absurd nesting.
  if (json::nesting_exceeds(text, http::kMaxReplyNesting)) {
    if (error) *error = "recursion limit exceeded";
    return std::nullopt;
  }
  // The strict reader builds the same tree at less cost. A text it refuses
  // goes to the usual parser for its verdict and words, and so does one
  // holding "-0": an integer there, a double here.
  if (text.find("-0") == std::string_view::npos) {
    try {
      return json::parse(text);
    } catch (const json::JsonError&) {
    }
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (error) {
      // Drop the library's "[json.exception.parse_error.101] " tag.
      std::string_view what = e.what();
      if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
      }
      *error = std::string(what);
    }
    return std::nullopt;
  }
}

Json parse_or_null(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::vector<float> float_vector(const Json& array) {
  std::vector<float> out;
  if (!array.is_array()) return out;
  out.reserve(array.size());
  for (const auto& v : array) {
    if (v.is_number_unsigned()) out.push_back(static_cast<float>(static_cast<double>(v.get<std::uint64_t>())));
    else if (v.is_number_integer()) out.push_back(static_cast<float>(static_cast<double>(v.get<std::int64_t>())));
    else if (v.is_number_float()) out.push_back(static_cast<float>(v.get<double>()));
  }
  return out;
}

std::vector<core::ContentPart> text_content(std::string text) {
  std::vector<core::ContentPart> parts;
  if (!text.empty()) parts.push_back(core::ContentPart::text(std::move(text)));
  return parts;
}

core::ChatResponse assistant_response(std::string text, std::vector<core::ToolCall> calls, std::string model,
                                      core::TokenUsage usage, core::FinishReason finish) {
  core::ChatResponse out;
  out.model = std::move(model);
  out.message.role = core::Role::Assistant;
  out.message.content = text_content(std::move(text));
  out.message.tool_calls = std::move(calls);
  out.usage = usage;
  out.finish_reason = finish;
  return out;
}

std::string describe_service_error(const Json& error) {
  const std::string* message = string_at(member(error, "message"));
  const std::string* kind = string_at(member(error, "type"));
  if (!kind) kind = string_at(member(error, "status"));
  if (message && kind) return *kind + ": " + *message;
  if (message) return *message;
  return compact(error);
}

void settle_arguments(std::vector<core::ToolCall>& calls, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < calls.size() && i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    auto parsed = parse_json(texts[i]);
    calls[i].arguments = parsed ? std::move(*parsed) : Json(texts[i]);
  }
}

void JsonChatStream::take(const std::string& data, std::vector<core::ChatStreamEvent>& produced) {
  if (reads_docs_) {
    // Below the tree's nesting limit, so a text read here passes its checks too.
    json::ParseOptions options;
    options.depth_limit = http::kMaxReplyNesting;
    std::optional<json::Doc> doc;
    try {
      doc.emplace(json::Doc::parse(data, options));
    } catch (const json::JsonError&) {
      // Refused here: the tree's parser decides, with its own message.
    }
    // A failure is quoted back in its error text, which must read as the
    // tree writes it (the tree keeps -0 an integer): such chunks go there.
    const bool reports_error = doc && doc->root().is_object() && [&] {
      const auto error = doc->root().find("error");
      return error && !error->is_null();
    }();
    if (doc && !reports_error) {
      if (doc->root().is_object()) feed_doc(doc->root(), produced);
      return;
    }
  }
  std::string error;
  auto tree = parse_json(data, &error);
  if (!tree && rules_.bad_json_fails) throw Error::provider("sse json: " + error);
  if (tree && tree->is_object()) feed(*tree, produced);
}

void JsonChatStream::refuse_foreign() const {
  const auto& foreign = events_.foreign_body();
  if (!foreign || !foreign->whole || !read_whole_) return;
  if (auto reply = parse_json(foreign->head)) read_whole_(*reply);
}

asio::awaitable<std::optional<core::ChatStreamEvent>> JsonChatStream::next() {
  for (;;) {
    if (!pending_.empty()) {
      core::ChatStreamEvent ev = std::move(pending_.front());
      pending_.pop_front();
      co_return ev;
    }
    if (ended_) co_return std::nullopt;
    // Any failure below is the stream's one error item; the end follows.
    ended_ = true;
    std::optional<std::string> data;
    std::optional<Error> failure;
    try {
      data = co_await events_.next_data();
    } catch (const Error& e) {
      failure = e;
    }
    if (failure) {
      refuse_foreign();
      throw *failure;
    }
    if (!data || (rules_.done_marker_ends && *data == "[DONE]")) co_return core::ChatStreamEvent::Done{finish()};
    std::vector<core::ChatStreamEvent> produced;
    take(*data, produced);
    ended_ = false;
    for (auto& ev : produced) pending_.push_back(std::move(ev));
  }
}

}  // namespace qv::providers
