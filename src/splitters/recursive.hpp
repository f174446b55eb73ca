// Recursive character splitting: cut at the strongest separator present,
// pack greedily up to chunk_size bytes, recurse into pieces still too long,
// cut at fixed byte positions when no separator is left, then add overlaps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "splitters/frame.hpp"

namespace qv::splitters {

enum class Language : std::uint8_t { Python, Rust, Javascript, Typescript, Go, Java, Cpp, Ruby, Php, Markdown, Html };

// ASCII-lowercased name against the accepted names and short forms.
std::optional<Language> language_from_name(std::string_view name);
// "unknown language: '{}' (supported: ...)" for a name that resolved to nothing.
std::string unknown_language_message(std::string_view name);
std::string ascii_lower(std::string_view s);

struct RecursiveCharacterSplitter {
  std::vector<std::string> separators;
  std::uint64_t chunk_size = 1000;
  std::uint64_t chunk_overlap = 200;

  // Default separators; sizes clamped (chunk_size >= 1, overlap < chunk_size).
  static RecursiveCharacterSplitter make(std::uint64_t chunk_size, std::uint64_t chunk_overlap);
  static RecursiveCharacterSplitter for_language(std::uint64_t chunk_size, std::uint64_t chunk_overlap,
                                                 Language language);
};

struct RecursiveSizes {
  std::uint64_t chunk_size;
  std::uint64_t chunk_overlap;
};

// Chunks in text order, blank ones included. Every split throws
// Error::invalid_input when its chunks would hold more than a fixed multiple
// of its text (an overlap within a few bytes of chunk_size).
std::vector<std::string> recursive_split(const RecursiveCharacterSplitter& s, std::string_view text,
                                         std::size_t level = 0);
std::vector<std::string> hard_split(std::string_view text, std::uint64_t chunk_size, std::uint64_t chunk_overlap);
void apply_overlap(std::vector<std::string>& chunks, std::uint64_t overlap);

// A chunk as a slice of the input, or as two slices (an overlap's tail
// `head`, then `span`) when an overlap joins texts that are not neighbours,
// so most chunks are never copied before their final home. Only a join that
// involves a copy already made is copied here.
struct Piece {
  explicit Piece(std::string_view s) : span(s) {}
  std::string_view head;
  std::string_view span;
  std::string owned;
  bool is_owned = false;
  bool joined() const noexcept { return !is_owned && !head.empty(); }
  // The text of a piece that is not joined().
  std::string_view view() const noexcept { return is_owned ? std::string_view(owned) : span; }
  std::size_t size() const noexcept { return is_owned ? owned.size() : head.size() + span.size(); }
  std::string take();
};

// recursive_split without the blank chunks; slices point into `text`.
std::vector<Piece> recursive_split_pieces(const RecursiveCharacterSplitter& s, std::string_view text);

// recursive_split without the blank chunks.
std::vector<std::string> recursive_split_text(const RecursiveCharacterSplitter& s, std::string_view text);
std::vector<core::Document> recursive_split_document(const RecursiveCharacterSplitter& s,
                                                     const core::Document& parent);

ChildSplitterPtr recursive_child_splitter(RecursiveCharacterSplitter s);

}  // namespace qv::splitters
