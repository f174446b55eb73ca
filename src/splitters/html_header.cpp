#include "splitters/html_header.hpp"

#include "html/html.hpp"
#include "html/patterns.hpp"

namespace qv::splitters {

namespace {

const html::FixedPattern kHeader("(?is)<h([1-6])\\b[^>]*>(.*?)</h[1-6]\\s*>", "</h");

std::vector<HeaderMatch> splitting_headers(const HtmlHeaderSplitter& s, std::string_view html) {
  auto all = find_html_headers(html);
  std::erase_if(all, [&](const HeaderMatch& h) { return h.level > s.max_depth; });
  return all;
}

// Calls emit(text, header index or -1 for the preamble / the whole text) for
// each non-empty section in order; `on_header` runs for every header first.
template <class OnHeader, class Emit>
void walk_sections(const HtmlHeaderSplitter& s, std::string_view html, OnHeader&& on_header, Emit&& emit) {
  const auto headers = splitting_headers(s, html);
  if (headers.empty()) {
    std::string t = html::html_section_to_text(html);
    if (!t.empty()) emit(std::move(t));
    return;
  }
  std::string pre = html::html_section_to_text(html.substr(0, headers[0].start));
  if (!pre.empty()) emit(std::move(pre));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    on_header(headers[i]);
    const std::size_t from = s.strip_headers ? headers[i].end : headers[i].start;
    const std::size_t to = i + 1 < headers.size() ? headers[i + 1].start : html.size();
    std::string t = html::html_section_to_text(html.substr(from, to > from ? to - from : 0));
    if (!t.empty()) emit(std::move(t));
  }
}

}  // namespace

std::vector<HeaderMatch> find_html_headers(std::string_view html) {
  std::vector<HeaderMatch> out;
  html::for_each_match(kHeader, html, [&](const text::Match& m) {
    out.push_back({html::html_section_to_text(m.str(html, 2)), m.start(), m.end(),
                   static_cast<unsigned>(m.str(html, 1)[0] - '0')});
  });
  return out;
}

std::vector<std::string> html_header_split_text(const HtmlHeaderSplitter& s, std::string_view html) {
  std::vector<std::string> out;
  walk_sections(s, html, [](const HeaderMatch&) {}, [&](std::string t) { out.push_back(std::move(t)); });
  return out;
}

std::vector<core::Document> html_header_split_document(const HtmlHeaderSplitter& s, const core::Document& parent) {
  return html_header_split_document(s, parent, parent.content);
}

std::vector<core::Document> html_header_split_document(const HtmlHeaderSplitter& s, const core::Document& parent,
                                                       std::string_view content) {
  std::vector<core::Document> out;
  HeaderPath path;
  walk_sections(
      s, content,
      [&](const HeaderMatch& h) {
        std::erase_if(path, [&](const auto& e) { return e.first >= h.level; });
        path.emplace_back(h.level, h.text);
      },
      [&](std::string t) { out.push_back(chunk_document(parent, std::move(t), out.size(), path)); });
  return out;
}

ChildSplitterPtr html_child_splitter(HtmlHeaderSplitter s) {
  return std::make_shared<ChildAdapter<HtmlHeaderSplitter, &html_header_split_document>>(s);
}

}  // namespace qv::splitters
