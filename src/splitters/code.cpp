#include "splitters/code.hpp"

#include "html/patterns.hpp"

namespace qv::splitters {

namespace {

using html::FixedPattern;

const FixedPattern kPython("(?m)^[ \\t]*(?:async[ \\t]+)?(?:def|class)[ \\t]+\\w", "");
const FixedPattern kRust(
    "(?m)^[ \\t]*(?:pub(?:\\([^)]*\\))?[ \\t]+)?(?:async[ \\t]+)?(?:unsafe[ \\t]+)?"
    "(?:fn|struct|enum|trait|impl|mod|union|type|const|static)[ \\t]+\\w", "");
const FixedPattern kScript(
    "(?m)^[ \\t]*(?:export[ \\t]+)?(?:default[ \\t]+)?(?:async[ \\t]+)?(?:function[ \\t]*\\*?|class|const|let|var)"
    "[ \\t]+\\w", "");
const FixedPattern kGo("(?m)^[ \\t]*(?:func|type|var|const)[ \\t]+(?:\\([^)]*\\)[ \\t]+)?\\w", "");
const FixedPattern kJava(
    "(?m)^[ \\t]*(?:public|protected|private|static|final|abstract)[ \\t]+[\\w<>\\[\\],?\\s]+\\w[ \\t]*[\\(\\{]", "");
const FixedPattern kCpp(
    "(?m)^[ \\t]*(?:class|struct|namespace|template|void|int|float|double|bool|char|auto|long|short|unsigned)"
    "[ \\t]+\\w", "");
const FixedPattern kRuby("(?m)^[ \\t]*(?:def|class|module)[ \\t]+\\w", "");
const FixedPattern kPhp("(?m)^[ \\t]*(?:function|class|interface|trait)[ \\t]+\\w", "");

// No fixed text is common to every definition line, so the patterns carry no
// guard. Markdown and HTML have no pattern; they always take the fallback.
const FixedPattern* boundary_pattern(Language l) {
  switch (l) {
    case Language::Python: return &kPython;
    case Language::Rust: return &kRust;
    case Language::Javascript:
    case Language::Typescript: return &kScript;
    case Language::Go: return &kGo;
    case Language::Java: return &kJava;
    case Language::Cpp: return &kCpp;
    case Language::Ruby: return &kRuby;
    case Language::Php: return &kPhp;
    case Language::Markdown:
    case Language::Html: return nullptr;
  }
  return nullptr;
}

std::vector<std::size_t> boundaries(const FixedPattern& p, std::string_view text) {
  std::vector<std::size_t> out{0};
  html::for_each_match(p, text, [&](const text::Match& m) {
    if (m.start() != 0) out.push_back(m.start());
  });
  return out;
}

}  // namespace

CodeSplitter CodeSplitter::make(Language language, std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  const auto r = RecursiveCharacterSplitter::for_language(chunk_size, chunk_overlap, language);
  return {language, r.chunk_size, r.chunk_overlap};
}

std::vector<std::string> code_split(const CodeSplitter& s, std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const auto fallback = RecursiveCharacterSplitter::for_language(s.chunk_size, s.chunk_overlap, s.language);
  const FixedPattern* pattern = boundary_pattern(s.language);
  const std::vector<std::size_t> starts = pattern ? boundaries(*pattern, text) : std::vector<std::size_t>{0};
  if (starts.size() == 1) return recursive_split_text(fallback, text);

  std::size_t open_start = 0, open_end = 0;
  auto close = [&] {
    if (open_end > open_start) out.emplace_back(text.substr(open_start, open_end - open_start));
    open_start = open_end;
  };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t b = starts[i], e = i + 1 < starts.size() ? starts[i + 1] : text.size();
    const std::size_t len = e - b;
    if (len > s.chunk_size) {
      close();
      for (auto& c : recursive_split_text(fallback, text.substr(b, len))) out.push_back(std::move(c));
      open_start = open_end = e;
    } else if ((open_end - open_start) + len <= s.chunk_size) {
      if (open_end == open_start) open_start = b;
      open_end = e;
    } else {
      close();
      open_start = b;
      open_end = e;
    }
  }
  close();
  drop_blank(out);
  return out;
}

}  // namespace qv::splitters
