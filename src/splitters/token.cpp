#include "splitters/token.hpp"

#include <cmath>
#include <limits>

#include "text/unicode.hpp"
#include "tokenizers/tokens.hpp"

namespace qv::splitters {

namespace {

std::uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Byte length of the first `chars` characters of `s`, and how many there were.
std::size_t bytes_of_chars(std::string_view s, std::uint64_t chars) {
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < chars && pos < s.size(); ++i) pos += text::decode_utf8(s, pos).size;
  return pos;
}

std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t p = end - 1;
  while (p > 0 && !text::is_char_boundary(s, p)) --p;
  return p;
}

// Moves a cut that ends inside a word back to just after the nearest
// non-alphanumeric character among the last 33, never to the very start.
std::size_t word_cut(std::string_view rest, std::size_t cut) {
  std::size_t p = char_start_before(rest, cut);
  if (!text::is_alphanumeric(text::decode_utf8(rest, p).cp)) return cut;
  for (int walked = 0; walked < 33; ++walked) {
    const auto d = text::decode_utf8(rest, p);
    if (!text::is_alphanumeric(d.cp)) {
      if (p == 0) return cut;
      return p + d.size;
    }
    if (p == 0) return cut;
    p = char_start_before(rest, p);
  }
  return cut;
}

}  // namespace

TokenTextSplitter TokenTextSplitter::make(std::uint64_t chunk_size, std::uint64_t chunk_overlap, std::string model) {
  chunk_size = std::max<std::uint64_t>(chunk_size, 1);
  return {std::move(model), chunk_size, std::min(chunk_overlap, chunk_size - 1)};
}

std::vector<std::string> token_split(const TokenTextSplitter& s, std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const tokenizers::TextCounter counter(s.model, text);
  std::uint64_t chars_left = text::char_count(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    const std::uint64_t total = counter.suffix(pos);
    std::size_t cut = rest.size();
    if (total > s.chunk_size) {
      std::uint64_t h = saturate(std::floor(static_cast<double>(chars_left) / static_cast<double>(total) *
                                            static_cast<double>(s.chunk_size)));
      h = std::min(std::max<std::uint64_t>(h, 1), chars_left);
      for (;;) {
        cut = bytes_of_chars(rest, h);
        const std::uint64_t m = counter.range(pos, pos + cut);
        if (m <= s.chunk_size) break;
        h = std::min(h - 1, saturate(static_cast<double>(h) *
                                     (static_cast<double>(s.chunk_size) / static_cast<double>(m))));
        if (h == 0) {
          // One character over the budget on its own: it becomes its own
          // chunk rather than ending the split and losing the rest.
          cut = bytes_of_chars(rest, 1);
          break;
        }
      }
      if (cut > 0 && cut < rest.size()) cut = word_cut(rest, cut);
    }
    out.emplace_back(rest.substr(0, cut));
    if (cut >= rest.size()) break;
    std::size_t next = cut;
    if (s.chunk_overlap > 0 && s.chunk_overlap < cut) {
      next = cut - static_cast<std::size_t>(s.chunk_overlap);
      while (next < rest.size() && !text::is_char_boundary(rest, next)) ++next;
      if (next >= rest.size()) break;
    }
    chars_left -= text::char_count(rest.substr(0, next));
    pos += next;
  }
  return out;
}

}  // namespace qv::splitters
