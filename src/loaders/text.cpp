#include "fs/read.hpp"
#include "loaders/loader.hpp"

namespace qv::loaders {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string read_text_file(const std::filesystem::path& path) {
  try {
    return fs::read_to_string(path);
  } catch (const fs::IoError& e) {
    throw LoaderError::io(e.what());
  }
}

namespace {

std::vector<Document> whole_file(const std::filesystem::path& path, bool markdown) {
  Document d;
  d.content = read_text_file(path);
  d.id = fs::path_text(path);
  d.metadata["source"] = fs::path_text(path);
  if (markdown) d.metadata["format"] = "markdown";
  std::vector<Document> out;
  out.push_back(std::move(d));
  return out;
}

}  // namespace

std::vector<Document> TextLoader::load() const { return whole_file(path_, false); }
std::vector<Document> MarkdownLoader::load() const { return whole_file(path_, true); }

}  // namespace qv::loaders
