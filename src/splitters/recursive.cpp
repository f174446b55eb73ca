#include "splitters/recursive.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace qv::splitters {

namespace {

struct LanguageRow {
  Language language;
  std::array<std::string_view, 2> names;
};
constexpr LanguageRow kLanguages[] = {
    {Language::Python, {"python", "py"}},     {Language::Rust, {"rust", "rs"}},
    {Language::Javascript, {"javascript", "js"}}, {Language::Typescript, {"typescript", "ts"}},
    {Language::Go, {"go", "golang"}},         {Language::Java, {"java", ""}},
    {Language::Cpp, {"cpp", "c++"}},          {Language::Ruby, {"ruby", "rb"}},
    {Language::Php, {"php", ""}},             {Language::Markdown, {"markdown", "md"}},
    {Language::Html, {"html", "htm"}},
};

std::vector<std::string> language_separators(Language l) {
  switch (l) {
    case Language::Python:
      return {"\nclass ", "\ndef ", "\n\tdef ", "\n\n", "\n", " ", ""};
    case Language::Rust:
      return {"\nfn ", "\nimpl ", "\nstruct ", "\nenum ", "\ntrait ", "\nmod ", "\n\n", "\n", " ", ""};
    case Language::Javascript:
    case Language::Typescript:
      return {"\nfunction ", "\nclass ", "\nconst ", "\nlet ", "\nvar ", "\nexport ", "\nimport ", "\n\n", "\n",
              " ", ""};
    case Language::Go:
      return {"\nfunc ", "\ntype ", "\nvar ", "\nconst ", "\npackage ", "\n\n", "\n", " ", ""};
    case Language::Java:
      return {"\nclass ", "\ninterface ", "\nenum ", "\npublic ", "\nprotected ", "\nprivate ", "\nstatic ",
              "\n\n", "\n", " ", ""};
    case Language::Cpp:
      return {"\nclass ", "\nstruct ", "\nnamespace ", "\ntemplate ", "\nvoid ", "\nint ", "\nfloat ",
              "\ndouble ", "\nbool ", "\n\n", "\n", " ", ""};
    case Language::Ruby:
      return {"\ndef ", "\nclass ", "\nmodule ", "\n\n", "\n", " ", ""};
    case Language::Php:
      return {"\nfunction ", "\nclass ", "\ninterface ", "\ntrait ", "\n\n", "\n", " ", ""};
    case Language::Markdown:
      return {"\n# ", "\n## ", "\n### ", "\n#### ", "\n##### ", "\n###### ", "\n```\n", "\n\n", "\n", " ", ""};
    case Language::Html:
      return {"<body", "<div", "<section", "<article", "<header", "<footer", "<nav", "<aside", "<table",
              "<ul",   "<ol",  "<p>",      "<br",      "\n\n",    "\n",      " ",    ""};
  }
  return {};
}

std::size_t ceil_char_boundary(std::string_view s, std::size_t i) {
  while (i < s.size() && !text::is_char_boundary(s, i)) ++i;
  return std::min(i, s.size());
}

std::pair<std::uint64_t, std::uint64_t> clamp_sizes(std::uint64_t size, std::uint64_t overlap) {
  size = std::max<std::uint64_t>(size, 1);
  return {size, std::min(overlap, size - 1)};
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<Language> language_from_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const auto& row : kLanguages)
    for (std::string_view n : row.names)
      if (!n.empty() && n == lower) return row.language;
  return std::nullopt;
}

std::string unknown_language_message(std::string_view name) {
  return fmt::format(
      "unknown language: '{}' (supported: python, rust, javascript, typescript, go, java, cpp, ruby, php, "
      "markdown, html)",
      ascii_lower(name));
}

RecursiveCharacterSplitter RecursiveCharacterSplitter::make(std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  auto [size, overlap] = clamp_sizes(chunk_size, chunk_overlap);
  return {{"\n\n", "\n", " ", ""}, size, overlap};
}

RecursiveCharacterSplitter RecursiveCharacterSplitter::for_language(std::uint64_t chunk_size,
                                                                    std::uint64_t chunk_overlap, Language language) {
  auto [size, overlap] = clamp_sizes(chunk_size, chunk_overlap);
  return {language_separators(language), size, overlap};
}

std::vector<std::string> hard_split(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const std::uint64_t stride = chunk_overlap < chunk_size ? chunk_size - chunk_overlap : 1;
  std::size_t start = 0;
  for (;;) {
    const std::uint64_t want = std::min<std::uint64_t>(start + chunk_size, text.size());
    std::size_t end = text::floor_char_boundary(text, static_cast<std::size_t>(want));
    // A character wider than chunk_size is a piece of its own.
    if (end <= start) end = ceil_char_boundary(text, start + 1);
    out.emplace_back(text.substr(start, end - start));
    if (end >= text.size()) break;
    // Never start past the end just cut: a seam that moved back loses nothing.
    std::size_t next = ceil_char_boundary(text, static_cast<std::size_t>(std::min<std::uint64_t>(start + stride, text.size())));
    start = std::min(next, end);
    if (start >= text.size()) break;
  }
  return out;
}

void apply_overlap(std::vector<std::string>& chunks, std::uint64_t overlap) {
  if (overlap == 0 || chunks.size() <= 1) return;
  std::string prev = chunks[0];
  for (std::size_t j = 1; j < chunks.size(); ++j) {
    std::size_t from = prev.size() > overlap ? prev.size() - static_cast<std::size_t>(overlap) : 0;
    from = ceil_char_boundary(prev, from);
    std::string next = prev.substr(from);
    next += chunks[j];
    prev = std::move(chunks[j]);
    chunks[j] = std::move(next);
  }
}

std::vector<std::string> recursive_split(const RecursiveCharacterSplitter& s, std::string_view text,
                                         std::size_t level) {
  if (text.size() <= s.chunk_size) return {std::string(text)};
  if (level >= s.separators.size() || s.separators[level].empty()) return hard_split(text, s.chunk_size, s.chunk_overlap);
  const std::string_view sep = s.separators[level];
  std::size_t hit = text.find(sep);
  if (hit == std::string_view::npos) return recursive_split(s, text, level + 1);

  std::vector<std::string> out;
  // Pieces are contiguous, so the open chunk is a span of the text.
  std::size_t open_start = 0, open_end = 0;
  auto close = [&] {
    if (open_end > open_start) out.emplace_back(text.substr(open_start, open_end - open_start));
    open_start = open_end;
  };
  std::size_t piece_start = 0;
  for (;;) {
    const std::size_t piece_end = hit == std::string_view::npos ? text.size() : hit;
    const std::size_t len = piece_end - piece_start;
    if (open_end > open_start && (open_end - open_start) + len > s.chunk_size) close();
    if (len <= s.chunk_size) {
      if (open_end == open_start) open_start = piece_start;
      open_end = piece_end;
    } else {
      for (auto& c : recursive_split(s, text.substr(piece_start, len), level + 1)) out.push_back(std::move(c));
      open_start = open_end = piece_end;
    }
    if (hit == std::string_view::npos) break;
    piece_start = hit;
    hit = text.find(sep, hit + sep.size());
  }
  close();
  apply_overlap(out, s.chunk_overlap);
  return out;
}

std::vector<std::string> recursive_split_text(const RecursiveCharacterSplitter& s, std::string_view text) {
  auto chunks = recursive_split(s, text, 0);
  drop_blank(chunks);
  return chunks;
}

std::vector<core::Document> recursive_split_document(const RecursiveCharacterSplitter& s,
                                                     const core::Document& parent) {
  return chunk_documents(parent, recursive_split_text(s, parent.content));
}

namespace {
class RecursiveChild final : public ChildSplitter {
 public:
  explicit RecursiveChild(RecursiveCharacterSplitter s) : s_(std::move(s)) {}
  std::vector<core::Document> split_document(const core::Document& parent) const override {
    return recursive_split_document(s_, parent);
  }

 private:
  RecursiveCharacterSplitter s_;
};
}  // namespace

ChildSplitterPtr recursive_child_splitter(RecursiveCharacterSplitter s) {
  return std::make_shared<RecursiveChild>(std::move(s));
}

}  // namespace qv::splitters
