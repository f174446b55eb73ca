// A pull tokenizer over an XML document held in memory: one event at a time,
// no tree, no namespace resolution. End tags must match their start tags;
// nesting is bounded so hostile input cannot exhaust memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::xml {

class XmlError : public std::runtime_error {
 public:
  XmlError(std::string message, std::size_t offset) : std::runtime_error(std::move(message)), offset_(offset) {}
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

enum class EventKind { Start, End, Empty, Text, CData, Comment, Declaration, ProcessingInstruction, DocType, Eof };

struct Event {
  EventKind kind = EventKind::Eof;
  // Start, End, Empty: the qualified name as written ("w:p").
  std::string_view name;
  // Text: the raw (still escaped) characters; CData, Comment, ...: the inner
  // content; Start and Empty: the attribute text after the name.
  std::string_view text;
};

struct ReaderOptions {
  std::size_t max_depth = 1024;
};

class Reader {
 public:
  // A UTF-8 byte-order mark at the start is skipped. The document must
  // outlive the reader; event views point into it.
  explicit Reader(std::string_view document, ReaderOptions options = {});

  // The next event; Eof once the input is used up. Throws XmlError for
  // malformed markup, a mismatched or unexpected end tag, an element left
  // open at the end, or nesting deeper than max_depth.
  Event next();
  std::size_t offset() const noexcept { return pos_; }

 private:
  std::string_view doc_;
  std::size_t pos_ = 0;
  ReaderOptions options_;
  std::vector<std::string_view> open_;
};

}  // namespace qv::xml
