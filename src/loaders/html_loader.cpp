#include "loaders/html_loader.hpp"

#include "fs/read.hpp"
#include "html/html.hpp"
#include "html/patterns.hpp"

namespace qv::loaders {

std::optional<std::string> html_loader_title(std::string_view html) {
  const auto m = html::find_first(html::patterns::title, html);
  if (!m) return std::nullopt;
  return html::decode_html_entities(html::normalize_whitespace(m->str(html, 1)));
}

std::vector<Document> HtmlLoader::load() const {
  std::string html;
  if (html_) {
    html = *html_;
  } else if (path_) {
    html = read_text_file(*path_);
  } else {
    throw LoaderError::other("HtmlLoader: no source (neither path nor inline html)");
  }
  const std::optional<std::string> title = html_loader_title(html);
  Document d;
  d.content = html::decode_html_entities(html::html_to_text(html, strip_boilerplate_));
  const std::string source = path_ ? fs::path_text(*path_) : std::string("<inline>");
  d.id = source;
  d.metadata["source"] = source;
  if (title && !title->empty()) d.metadata["title"] = *title;
  std::vector<Document> out;
  out.push_back(std::move(d));
  return out;
}

}  // namespace qv::loaders
