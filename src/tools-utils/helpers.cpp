#include "tools-utils/helpers.hpp"

#include <cmath>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace qv::tools {

namespace {

std::string capped(std::string_view kept, std::uint64_t total, std::size_t cap, bool shell) {
  if (total <= cap) return text::to_utf8_lossy(kept);
  std::string out = text::to_utf8_lossy(kept.substr(0, cap));
  const std::uint64_t dropped = total - cap;
  if (shell)
    out += fmt::format("\n... [truncated {} bytes; raised cap = {} \u2192 use a more targeted command]", dropped, cap);
  else
    out += fmt::format("\n... [truncated {} bytes; cap = {}]", dropped, cap);
  return out;
}

// `units` whole units and `frac` of `per_unit` sub-units, with the fraction's
// trailing zeros dropped.
std::string decimal(std::uint64_t units, std::uint64_t frac, std::uint64_t per_unit, std::string_view suffix) {
  std::string out = std::to_string(units);
  if (frac != 0) {
    std::string digits;
    for (std::uint64_t p = per_unit / 10; p > 0; p /= 10) {
      digits.push_back(static_cast<char>('0' + frac / p));
      frac %= p;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += suffix;
  return out;
}

}  // namespace

Json json_string_value(std::string_view text) { return Json(std::string(text)); }

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Json json_string_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

std::string truncate_output(std::string_view bytes, std::size_t cap) { return capped(bytes, bytes.size(), cap, false); }
std::string truncate_shell_output(std::string_view bytes, std::size_t cap) {
  return capped(bytes, bytes.size(), cap, true);
}
std::string truncate_output(const proc::Captured& c, std::size_t cap) { return capped(c.kept, c.total, cap, false); }
std::string truncate_shell_output(const proc::Captured& c, std::size_t cap) {
  return capped(c.kept, c.total, cap, true);
}

void multipart_part_header(std::string_view boundary, std::string& body, std::string_view name,
                           std::string_view value) {
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"";
  body += name;
  body += "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

Json calc_value_to_json(const CalcValue& v) {
  struct Visit {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(double d) const { return std::isfinite(d) ? Json(d) : Json(nullptr); }
    Json operator()(std::int64_t i) const { return i; }
    Json operator()(bool b) const { return b; }
    Json operator()(const std::vector<CalcValue>& items) const {
      Json out = Json::array();
      for (const auto& item : items) out.push_back(calc_value_to_json(item));
      return out;
    }
  };
  return std::visit(Visit{}, v.value);
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::string_view cut_at_char(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, text::floor_char_boundary(text, limit));
}

}  // namespace qv::tools
