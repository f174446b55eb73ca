#include "splitters/recursive.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/error.hpp"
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

// The text is valid UTF-8 (it came from a str), so a boundary is any byte
// that is not a continuation byte.
bool at_boundary(std::string_view s, std::size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::size_t ceil_char_boundary(std::string_view s, std::size_t i) {
  while (i < s.size() && !at_boundary(s, i)) ++i;
  return std::min(i, s.size());
}

std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  i = std::min(i, s.size());
  while (i > 0 && !at_boundary(s, i)) --i;
  return i;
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

namespace {

// An overlap close to chunk_size makes the fixed-position cuts step a few
// bytes at a time, so the chunks hold chunk_size / stride times the text: a
// few megabytes ask for gigabytes. What one split may hand out is bounded
// by a multiple of its text (far above any useful overlap) and the split
// is refused, before the memory is spent, once that would pass.
constexpr std::uint64_t kOutputPerInputByte = 32;
constexpr std::uint64_t kOutputFloor = std::uint64_t{64} << 20;

class OutputBudget {
 public:
  explicit OutputBudget(std::uint64_t input_bytes)
      : input_(input_bytes), left_(std::max(kOutputFloor, kOutputPerInputByte * input_bytes)) {}
  void spend(std::uint64_t n, const RecursiveSizes& sizes) {
    if (n <= left_) {
      left_ -= n;
      return;
    }
    throw Error::invalid_input(fmt::format(
        "recursive split: chunk_overlap {} of chunk_size {} would make the chunks of a {}-byte text hold more "
        "than {} bytes",
        sizes.chunk_overlap, sizes.chunk_size, input_, std::max(kOutputFloor, kOutputPerInputByte * input_)));
  }

 private:
  std::uint64_t input_;
  std::uint64_t left_;
};

std::vector<Piece> hard_pieces(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap,
                               OutputBudget& budget) {
  const RecursiveSizes sizes{chunk_size, chunk_overlap};
  std::vector<Piece> out;
  if (text.empty()) return out;
  const std::uint64_t stride = chunk_overlap < chunk_size ? chunk_size - chunk_overlap : 1;
  std::size_t start = 0;
  for (;;) {
    const std::uint64_t want = std::min<std::uint64_t>(start + chunk_size, text.size());
    std::size_t end = floor_char_boundary(text, static_cast<std::size_t>(want));
    // A character wider than chunk_size is a piece of its own.
    if (end <= start) end = ceil_char_boundary(text, start + 1);
    budget.spend(end - start, sizes);
    out.emplace_back(text.substr(start, end - start));
    if (end >= text.size()) break;
    // Never start past the end just cut: a seam that moved back loses nothing.
    const std::size_t next =
        ceil_char_boundary(text, static_cast<std::size_t>(std::min<std::uint64_t>(start + stride, text.size())));
    start = std::min(next, end);
    if (start >= text.size()) break;
  }
  return out;
}

std::size_t tail_start(std::string_view prev, std::uint64_t overlap) {
  return ceil_char_boundary(prev, prev.size() > overlap ? prev.size() - static_cast<std::size_t>(overlap) : 0);
}

void overlap_pieces(std::vector<Piece>& chunks, std::uint64_t overlap, const RecursiveSizes& sizes,
                    OutputBudget& budget) {
  if (overlap == 0 || chunks.size() <= 1) return;
  std::string whole;  // a joined predecessor whose tail reaches into its head
  // Back to front, so each predecessor is still as it stood before its own tail.
  for (std::size_t j = chunks.size() - 1; j > 0; --j) {
    const Piece& prev = chunks[j - 1];
    Piece& cur = chunks[j];
    std::string_view tail;
    // A slice of the input (not of a copy, which may still change) or not.
    bool tail_is_slice = !prev.is_owned;
    if (!prev.joined()) {
      const std::string_view text = prev.view();
      tail = text.substr(tail_start(text, overlap));
    } else if (prev.span.size() >= overlap) {
      // The same cut as on the whole text: the span starts on a character.
      tail = prev.span.substr(tail_start(prev.span, overlap));
    } else {
      whole.assign(prev.head);
      whole.append(prev.span);
      tail = std::string_view(whole).substr(tail_start(whole, overlap));
      tail_is_slice = false;
    }
    budget.spend(tail.size(), sizes);
    if (tail_is_slice && !cur.is_owned && !cur.joined()) {
      // Neighbouring slices: the tail and the chunk are one slice already;
      // any other tail stays a slice in front of the chunk.
      if (tail.data() + tail.size() == cur.span.data())
        cur.span = std::string_view(tail.data(), tail.size() + cur.span.size());
      else
        cur.head = tail;
      continue;
    }
    std::string next;
    next.reserve(tail.size() + cur.size());
    next.append(tail);
    if (cur.is_owned) {
      next.append(cur.owned);
    } else {
      next.append(cur.head);
      next.append(cur.span);
    }
    cur.owned = std::move(next);
    cur.is_owned = true;
    cur.head = {};
  }
}

std::vector<Piece> split_pieces(const RecursiveCharacterSplitter& s, std::string_view text, std::size_t level,
                                OutputBudget& budget) {
  if (text.size() <= s.chunk_size) return {Piece(text)};
  if (level >= s.separators.size() || s.separators[level].empty())
    return hard_pieces(text, s.chunk_size, s.chunk_overlap, budget);
  const std::string_view sep = s.separators[level];
  std::size_t hit = text.find(sep);
  if (hit == std::string_view::npos) return split_pieces(s, text, level + 1, budget);

  std::vector<Piece> out;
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
      for (auto& c : split_pieces(s, text.substr(piece_start, len), level + 1, budget)) out.push_back(std::move(c));
      open_start = open_end = piece_end;
    }
    if (hit == std::string_view::npos) break;
    piece_start = hit;
    hit = text.find(sep, hit + sep.size());
  }
  close();
  overlap_pieces(out, s.chunk_overlap, {s.chunk_size, s.chunk_overlap}, budget);
  return out;
}

bool blank(const Piece& p) { return p.joined() ? is_blank(p.head) && is_blank(p.span) : is_blank(p.view()); }

std::vector<std::string> texts_of(std::vector<Piece> pieces, bool drop_blanks = false) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (Piece& p : pieces)
    if (!drop_blanks || !blank(p)) out.push_back(p.take());
  return out;
}

}  // namespace

std::string Piece::take() {
  if (is_owned) return std::move(owned);
  std::string out;
  out.reserve(head.size() + span.size());
  out.append(head);
  out.append(span);
  return out;
}

std::vector<std::string> hard_split(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  OutputBudget budget(text.size());
  return texts_of(hard_pieces(text, chunk_size, chunk_overlap, budget), false);
}

void apply_overlap(std::vector<std::string>& chunks, std::uint64_t overlap) {
  std::vector<Piece> pieces;
  pieces.reserve(chunks.size());
  std::uint64_t total = 0;
  for (const std::string& c : chunks) {
    pieces.emplace_back(c);
    total += c.size();
  }
  OutputBudget budget(total);
  overlap_pieces(pieces, overlap, {overlap + 1, overlap}, budget);
  std::vector<std::string> out = texts_of(std::move(pieces), false);
  chunks = std::move(out);
}

std::vector<std::string> recursive_split(const RecursiveCharacterSplitter& s, std::string_view text,
                                         std::size_t level) {
  OutputBudget budget(text.size());
  return texts_of(split_pieces(s, text, level, budget), false);
}

std::vector<Piece> recursive_split_pieces(const RecursiveCharacterSplitter& s, std::string_view text) {
  OutputBudget budget(text.size());
  auto pieces = split_pieces(s, text, 0, budget);
  std::erase_if(pieces, blank);
  return pieces;
}

std::vector<std::string> recursive_split_text(const RecursiveCharacterSplitter& s, std::string_view text) {
  return texts_of(recursive_split_pieces(s, text));
}

std::vector<core::Document> recursive_split_document(const RecursiveCharacterSplitter& s,
                                                     const core::Document& parent) {
  return chunk_documents(parent, recursive_split_text(s, parent.content));
}

ChildSplitterPtr recursive_child_splitter(RecursiveCharacterSplitter s) {
  return std::make_shared<ChildAdapter<RecursiveCharacterSplitter, &recursive_split_document>>(std::move(s));
}

}  // namespace qv::splitters
