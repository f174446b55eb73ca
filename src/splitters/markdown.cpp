#include "splitters/markdown.hpp"

#include "text/unicode.hpp"

namespace qv::splitters {

namespace {

// Lines cut at "\n" with a "\r" before it dropped; no empty line after a final "\n".
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
    }
    fn(line);
  }
}

std::optional<std::pair<unsigned, std::string_view>> splitting_header(const MarkdownHeaderSplitter& s,
                                                                      std::string_view line) {
  auto h = parse_atx_header(line);
  if (h && h->first <= s.max_depth) return h;
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<unsigned, std::string_view>> parse_atx_header(std::string_view line) {
  line = text::trim_start(line);
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  if (n == 0 || n > 6) return std::nullopt;
  if (n >= line.size() || line[n] != ' ') return std::nullopt;
  std::string_view title = text::trim_start(line.substr(n));
  if (title.empty()) return std::nullopt;
  return std::pair{static_cast<unsigned>(n), title};
}

std::vector<std::string> markdown_header_split_text(const MarkdownHeaderSplitter& s, std::string_view text) {
  std::vector<std::string> out;
  std::string buffer;
  for_each_line(text, [&](std::string_view line) {
    if (splitting_header(s, line)) {
      // A blank buffer carries over into the next section.
      if (!is_blank(buffer)) out.push_back(std::exchange(buffer, {}));
      if (s.strip_headers) return;
    }
    buffer.append(line);
    buffer.push_back('\n');
  });
  if (!is_blank(buffer)) out.push_back(std::move(buffer));
  return out;
}

std::vector<core::Document> markdown_header_split_document(const MarkdownHeaderSplitter& s,
                                                           const core::Document& parent) {
  return markdown_header_split_document(s, parent, parent.content);
}

std::vector<core::Document> markdown_header_split_document(const MarkdownHeaderSplitter& s,
                                                           const core::Document& parent, std::string_view content) {
  std::vector<core::Document> out;
  std::string buffer;
  HeaderPath path;
  auto flush = [&] {
    if (!is_blank(buffer)) out.push_back(chunk_document(parent, std::move(buffer), out.size(), path));
    buffer.clear();
  };
  for_each_line(content, [&](std::string_view line) {
    if (auto h = splitting_header(s, line)) {
      flush();
      std::erase_if(path, [&](const auto& e) { return e.first >= h->first; });
      path.emplace_back(h->first, std::string(h->second));
      if (s.strip_headers) return;
    }
    buffer.append(line);
    buffer.push_back('\n');
  });
  flush();
  return out;
}

ChildSplitterPtr markdown_child_splitter(MarkdownHeaderSplitter s) {
  return std::make_shared<ChildAdapter<MarkdownHeaderSplitter, &markdown_header_split_document>>(s);
}

}  // namespace qv::splitters
