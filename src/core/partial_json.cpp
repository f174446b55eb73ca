#include "core/partial_json.hpp"

#include <vector>

#include "json/reader.hpp"
#include "text/unicode.hpp"

namespace qv::core {

void repair_partial_json_into(std::string_view text, std::string& out) {
  std::vector<char> open;  // '{' or '[', innermost last
  bool in_string = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (in_string) {
      // Runs of plain string bytes are skipped in one go; an escape takes
      // the byte after it, whatever it is.
      std::size_t j = i;
      while (j < n && text[j] != '"' && text[j] != '\\') ++j;
      if (j == n) break;
      if (text[j] == '\\') {
        i = j + 2;
        continue;
      }
      in_string = false;
      i = j + 1;
      continue;
    }
    switch (text[i++]) {
      case '"': in_string = true; break;
      case '{': open.push_back('{'); break;
      case '[': open.push_back('['); break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      default: break;
    }
  }

  out.assign(text);
  if (in_string) {
    // A dangling escape cannot be completed: its backslash becomes the quote.
    const std::size_t len = out.size();
    if (len >= 1 && out[len - 1] == '\\' && (len == 1 || out[len - 2] != '\\'))
      out[len - 1] = '"';
    else
      out.push_back('"');
  }
  out.resize(text::trim_end(out).size());
  if (!out.empty() && (out.back() == ',' || out.back() == ':')) out.pop_back();

  if (!open.empty() && open.back() == '{' && out.size() > 1 && out.back() == '"') {
    // Is the last string a member name with no value yet?
    std::size_t close = out.size() - 1;
    std::size_t opening = std::string::npos;
    for (std::size_t i = close; i-- > 1;) {
      if (out[i] == '"' && out[i - 1] != '\\') {
        opening = i;
        break;
      }
    }
    if (opening == std::string::npos && out[0] == '"') opening = 0;
    if (opening != std::string::npos) {
      std::string_view before = text::trim_end(std::string_view(out).substr(0, opening));
      if (!before.empty() && before.back() == ',') {
        out.resize(text::trim_end(before.substr(0, before.size() - 1)).size());
      } else if (!before.empty() && before.back() == '{') {
        out.resize(before.size());
      }
    }
  }

  for (auto it = open.rbegin(); it != open.rend(); ++it) out.push_back(*it == '{' ? '}' : ']');
}

std::string repair_partial_json(std::string_view text) {
  std::string out;
  repair_partial_json_into(text, out);
  return out;
}

bool repair_from_root_into(std::string_view text, std::string& out) {
  std::size_t root = text.find_first_of("{[");
  if (root == std::string_view::npos) return false;
  repair_partial_json_into(text.substr(root), out);
  return true;
}

std::optional<std::string> repair_from_root(std::string_view text) {
  std::string out;
  if (!repair_from_root_into(text, out)) return std::nullopt;
  return out;
}

std::optional<nlohmann::json> parse_partial_json(std::string_view text) {
  auto repaired = repair_from_root(text);
  if (!repaired) return std::nullopt;
  try {
    return json::parse(*repaired);
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace qv::core
