#include "core/xml_parser.hpp"

#include <cstdint>

#include "core/error.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_name_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of "&#...;" as a scalar value, or nullopt when it is not one.
std::optional<char32_t> char_reference(std::string_view body) {
  unsigned base = 10;
  if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
    base = 16;
    body.remove_prefix(1);
  }
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : body) {
    int d = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

// "</name" + blanks + ">" at `g`.
bool closing_tag_at(std::string_view text, std::size_t g, std::string_view name) {
  if (text.substr(g, 2) != "</" || g + 2 + name.size() > text.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (fold(text[g + 2 + i]) != fold(name[i])) return false;
  std::size_t q = g + 2 + name.size();
  while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) ++q;
  return q < text.size() && text[q] == '>';
}

nlohmann::json leaf_value(std::string_view content) {
  if (auto bad = text::validate_utf8(content)) throw Error::other("xml utf8: " + bad->message());
  return xml_unescape(text::trim(content));
}

// `last_gt`: where the text's last '>' is (npos for none), so that a "<name"
// with no '>' after it is known at once instead of by a scan to the end.
XmlChildrenResult read_children(std::string_view text, std::size_t& pos, std::optional<std::string_view> enclosing,
                                unsigned depth, std::size_t last_gt) {
  XmlChildrenResult result;
  while (true) {
    if (pos >= text.size()) return result;
    std::size_t g = text.find('<', pos);
    if (g == std::string_view::npos) {
      pos = text.size();
      return result;
    }
    pos = g;
    if (enclosing) {
      if (closing_tag_at(text, g, *enclosing)) {
        // Just past "</name>"; blanks before the ">" are scanned again and
        // hold no "<", so they are harmless.
        pos = g + enclosing->size() + 3;
        result.closed = true;
        return result;
      }
    }
    std::size_t name_start = g + 1;
    if (name_start >= text.size() || text[name_start] == '!' || text[name_start] == '/' ||
        text[name_start] == '?' || !is_name_byte(text[name_start]) || depth >= kXmlDepthLimit) {
      // Past the depth limit no element opens: everything up to the
      // enclosing element's closing tag stays its text.
      pos = g + 1;
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < text.size() && is_name_byte(text[name_end])) ++name_end;
    std::size_t gt =
        last_gt == std::string_view::npos || name_end > last_gt ? std::string_view::npos : text.find('>', name_end);
    if (gt == std::string_view::npos) {
      pos = g + 1;
      continue;
    }
    std::string_view name = text.substr(name_start, name_end - name_start);
    pos = gt + 1;
    const std::size_t content_start = pos;
    XmlChildrenResult inner = read_children(text, pos, name, depth + 1, last_gt);
    const std::size_t content_end = inner.closed ? pos - name.size() - 3 : pos;
    nlohmann::json value = inner.children.empty()
                               ? leaf_value(text.substr(content_start, content_end - content_start))
                               : xml_children_to_map(std::move(inner.children));
    result.children.emplace_back(std::string(name), std::move(value));
  }
}

}  // namespace

std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '&') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t semi = text.substr(i + 1, 11).find(';');
    if (semi == std::string_view::npos) {
      out.push_back('&');
      ++i;
      continue;
    }
    std::string_view entity = text.substr(i, semi + 2);
    i += entity.size();
    if (entity == "&lt;") {
      out.push_back('<');
    } else if (entity == "&gt;") {
      out.push_back('>');
    } else if (entity == "&amp;") {
      out.push_back('&');
    } else if (entity == "&quot;") {
      out.push_back('"');
    } else if (entity == "&apos;") {
      out.push_back('\'');
    } else if (entity.size() > 3 && entity[1] == '#') {
      if (auto cp = char_reference(entity.substr(2, entity.size() - 3)))
        text::append_utf8(out, *cp);
      else
        out.append(entity);
    } else {
      out.append(entity);
    }
  }
  return out;
}

std::optional<std::size_t> find_ignore_ascii_case(std::string_view haystack, std::string_view needle) {
  if (needle.empty() || needle.size() > haystack.size()) return std::nullopt;
  for (std::size_t p = 0; p + needle.size() <= haystack.size(); ++p) {
    std::size_t i = 0;
    while (i < needle.size() && fold(haystack[p + i]) == fold(needle[i])) ++i;
    if (i == needle.size()) return p;
  }
  return std::nullopt;
}

std::unordered_map<std::string, std::string> parse_xml_tags(std::string_view text,
                                                            const std::vector<std::string>& tags) {
  std::unordered_map<std::string, std::string> found;
  for (const std::string& tag : tags) {
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    auto start = find_ignore_ascii_case(text, open);
    if (!start) continue;
    std::size_t from = *start + open.size();
    auto end = find_ignore_ascii_case(text.substr(from), close);
    if (!end) continue;
    found[tag] = xml_unescape(text::trim(text.substr(from, *end)));
  }
  return found;
}

XmlChildrenResult parse_xml_children(std::string_view text, std::size_t& position,
                                     std::optional<std::string_view> enclosing) {
  return read_children(text, position, enclosing, enclosing ? 1 : 0, text.rfind('>'));
}

nlohmann::json parse_nested_xml(std::string_view text) {
  std::size_t pos = 0;
  XmlChildrenResult top = read_children(text, pos, std::nullopt, 0, text.rfind('>'));
  if (top.children.empty()) return nullptr;
  return xml_children_to_map(std::move(top.children));
}

nlohmann::json xml_children_to_map(XmlChildren children) {
  // Element values are strings or objects, so an array here can only be a
  // name seen before.
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, value] : children) {
    auto it = out.find(name);
    if (it == out.end()) {
      out[name] = std::move(value);
    } else if (it->is_array()) {
      it->push_back(std::move(value));
    } else {
      *it = nlohmann::json::array({std::move(*it), std::move(value)});
    }
  }
  return out;
}

std::string xml_format_instructions(const std::vector<std::string>& tags) {
  std::string out = "Format your response using XML tags. Wrap each section in its matching tag:\n";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += '\n';
    out += "<" + tags[i] + ">...</" + tags[i] + ">";
  }
  out += "\nUse the tags exactly as shown. Do not include attributes. Use `&lt;`, `&gt;`, `&amp;` to escape "
         "literal angle brackets and ampersands inside content.";
  return out;
}

}  // namespace qv::core
