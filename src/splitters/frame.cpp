#include "splitters/frame.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace qv::splitters {

// Stops at the first character that is not white space: chunks are seldom
// blank, so this usually reads one byte.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) return false;
      ++i;
      continue;
    }
    const auto d = text::decode_utf8(text, i);
    if (!text::is_white_space(d.cp)) return false;
    i += d.size;
  }
  return true;
}

void drop_blank(std::vector<std::string>& chunks) {
  std::erase_if(chunks, [](const std::string& c) { return is_blank(c); });
}

namespace {

void set_chunk_id(std::string& out, const std::string& parent_id, std::size_t index) {
  out.clear();
  fmt::format_to(std::back_inserter(out), "{}#{}", parent_id, index);
}

}  // namespace

core::Document chunk_document(const core::Document& parent, std::string content, std::size_t index,
                              const HeaderPath& headers) {
  core::Document d;
  d.content = std::move(content);
  d.metadata = parent.metadata;
  d.metadata.insert_or_assign("chunk_index", nlohmann::json(static_cast<std::uint64_t>(index)));
  for (const auto& [level, title] : headers) d.metadata.insert_or_assign(fmt::format("h{}", level), title);
  if (parent.id) {
    d.metadata.insert_or_assign("source_id", *parent.id);
    d.id.emplace();
    set_chunk_id(*d.id, *parent.id, index);
  }
  return d;
}

std::vector<core::Document> chunk_documents(const core::Document& parent, std::vector<std::string> chunks) {
  std::vector<core::Document> out;
  out.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) out.push_back(chunk_document(parent, std::move(chunks[i]), i));
  return out;
}

}  // namespace qv::splitters
