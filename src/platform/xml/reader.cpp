#include "xml/reader.hpp"

#include <fmt/format.h>

namespace qv::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Reader::Reader(std::string_view document, ReaderOptions options) : doc_(document), options_(options) {
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

Event Reader::next() {
  if (pos_ >= doc_.size()) {
    if (!open_.empty()) throw XmlError(fmt::format("unexpected end of input inside `{}`", open_.back()), pos_);
    return {EventKind::Eof, {}, {}};
  }
  const std::size_t start = pos_;
  if (doc_[pos_] != '<') {
    const std::size_t lt = doc_.find('<', pos_);
    pos_ = lt == std::string_view::npos ? doc_.size() : lt;
    return {EventKind::Text, {}, doc_.substr(start, pos_ - start)};
  }
  const std::string_view rest = doc_.substr(pos_);
  auto until = [&](std::string_view open, std::string_view close, EventKind kind) -> Event {
    const std::size_t end = doc_.find(close, pos_ + open.size());
    if (end == std::string_view::npos) throw XmlError(fmt::format("unclosed {} at byte {}", open, start), start);
    pos_ = end + close.size();
    return {kind, {}, doc_.substr(start + open.size(), end - start - open.size())};
  };
  if (rest.starts_with("<!--")) return until("<!--", "-->", EventKind::Comment);
  if (rest.starts_with("<![CDATA[")) return until("<![CDATA[", "]]>", EventKind::CData);
  if (rest.starts_with("<?")) {
    const bool decl = rest.starts_with("<?xml") && rest.size() > 5 && (is_space(rest[5]) || rest[5] == '?');
    return until("<?", "?>", decl ? EventKind::Declaration : EventKind::ProcessingInstruction);
  }
  if (rest.starts_with("<!")) {
    // A document type declaration, with its internal subset in brackets.
    std::size_t depth = 0;
    char quote = 0;
    for (std::size_t i = pos_ + 2; i < doc_.size(); ++i) {
      const char c = doc_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth) --depth;
      } else if (c == '>' && depth == 0) {
        pos_ = i + 1;
        return {EventKind::DocType, {}, doc_.substr(start + 2, i - start - 2)};
      }
    }
    throw XmlError(fmt::format("unclosed declaration at byte {}", start), start);
  }
  if (rest.starts_with("</")) {
    const std::size_t gt = doc_.find('>', pos_);
    if (gt == std::string_view::npos) throw XmlError(fmt::format("unclosed end tag at byte {}", start), start);
    std::string_view name = doc_.substr(pos_ + 2, gt - pos_ - 2);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (open_.empty()) throw XmlError(fmt::format("unexpected end tag `</{}>` at byte {}", name, start), start);
    if (open_.back() != name) {
      throw XmlError(fmt::format("expected `</{}>`, but `</{}>` was found at byte {}", open_.back(), name, start),
                     start);
    }
    open_.pop_back();
    pos_ = gt + 1;
    return {EventKind::End, name, {}};
  }
  // A start or empty-element tag; '>' inside a quoted attribute value does not end it.
  char quote = 0;
  std::size_t gt = std::string_view::npos;
  for (std::size_t i = pos_ + 1; i < doc_.size(); ++i) {
    const char c = doc_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      gt = i;
      break;
    }
  }
  if (gt == std::string_view::npos) throw XmlError(fmt::format("unclosed tag at byte {}", start), start);
  const bool empty = doc_[gt - 1] == '/' && gt - 1 > pos_;
  const std::string_view inner = doc_.substr(pos_ + 1, (empty ? gt - 1 : gt) - pos_ - 1);
  std::size_t name_end = 0;
  while (name_end < inner.size() && !is_space(inner[name_end])) ++name_end;
  const std::string_view name = inner.substr(0, name_end);
  if (name.empty()) throw XmlError(fmt::format("tag without a name at byte {}", start), start);
  pos_ = gt + 1;
  if (empty) return {EventKind::Empty, name, inner.substr(name_end)};
  if (open_.size() >= options_.max_depth) {
    throw XmlError(fmt::format("elements nested deeper than {} levels at byte {}", options_.max_depth, start), start);
  }
  open_.push_back(name);
  return {EventKind::Start, name, inner.substr(name_end)};
}

}  // namespace qv::xml
