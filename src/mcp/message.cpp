#include "mcp/message.hpp"

#include <fmt/format.h>

#include "json/error.hpp"

namespace qv::mcp {

McpError McpError::server(std::int64_t code, std::string message) {
  McpError e(Kind::Server, std::move(message));
  e.code_ = code;
  return e;
}

McpError McpError::timeout(std::chrono::nanoseconds after) { return McpError(Kind::Timeout, short_duration(after)); }

std::string McpError::display() const {
  switch (kind_) {
    case Kind::Transport:
      return "transport: " + text_;
    case Kind::Protocol:
      return "protocol: " + text_;
    case Kind::Server:
      return fmt::format("server error {}: {}", code_, text_);
    case Kind::Timeout:
      return "timeout after " + text_;
  }
  return text_;
}

namespace {

std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

}  // namespace

std::string short_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

std::variant<ToolDescriptor, std::string> read_descriptor(const Json& value) {
  ToolDescriptor d;
  auto text_or_none = [](const Json& v, std::optional<std::string>& into) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return json::invalid_type_of(v, "a string").message();
    into = v.get<std::string>();
    return std::nullopt;
  };
  if (value.is_object()) {
    auto name = value.find("name");
    if (name == value.end()) return json::missing_field("name").message();
    if (!name->is_string()) return json::invalid_type_of(*name, "a string").message();
    d.name = name->get<std::string>();
    if (auto desc = value.find("description"); desc != value.end())
      if (auto bad = text_or_none(*desc, d.description)) return *bad;
    auto schema = value.find("inputSchema");
    if (schema == value.end()) return json::missing_field("inputSchema").message();
    d.input_schema = *schema;
    return d;
  }
  if (value.is_array()) {
    if (value.size() < 3) return json::invalid_length(value.size(), "struct McpToolDescriptor with 3 elements").message();
    if (value.size() > 3) return json::invalid_length(value.size(), "fewer elements in array").message();
    if (!value[0].is_string()) return json::invalid_type_of(value[0], "a string").message();
    d.name = value[0].get<std::string>();
    if (auto bad = text_or_none(value[1], d.description)) return *bad;
    d.input_schema = value[2];
    return d;
  }
  return json::invalid_type_of(value, "struct McpToolDescriptor").message();
}

Json make_request(std::optional<std::uint64_t> id, const char* method, Json params) {
  Json out = Json::object();
  if (id) out["id"] = *id;
  out["jsonrpc"] = "2.0";
  out["method"] = method;
  out["params"] = std::move(params);
  return out;
}

std::variant<Json, McpError> decode_outcome(const Json& message) {
  if (message.is_object()) {
    if (auto err = message.find("error"); err != message.end()) {
      std::int64_t code = -1;
      std::string text;
      if (err->is_object()) {
        if (auto c = err->find("code"); c != err->end()) {
          if (c->is_number_integer() && !c->is_number_unsigned()) code = c->get<std::int64_t>();
          else if (c->is_number_unsigned() && c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            code = static_cast<std::int64_t>(c->get<std::uint64_t>());
        }
        if (auto m = err->find("message"); m != err->end() && m->is_string()) text = m->get<std::string>();
      }
      return McpError::server(code, std::move(text));
    }
    if (auto r = message.find("result"); r != message.end()) return *r;
  }
  return Json(nullptr);
}

}  // namespace qv::mcp
