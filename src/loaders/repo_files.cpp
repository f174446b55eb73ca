#include "loaders/repo_files.hpp"

#include <limits>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "loaders/service.hpp"
#include "text/unicode.hpp"

namespace qv::loaders {

std::vector<std::string> default_repo_exclude_paths() {
  return {"node_modules/", "vendor/", "target/", "dist/", "build/", ".git/",
          "__pycache__/", ".venv/", ".lock", ".min.js", ".min.css"};
}

bool repo_path_selected(std::string_view path, const std::vector<std::string>& exclude_paths,
                        const std::vector<std::string>& extensions) {
  for (const std::string& e : exclude_paths)
    if (!e.empty() && path.find(e) != std::string_view::npos) return false;
  if (extensions.empty()) return true;
  const std::string lower = text::ascii_lower(path);
  for (const std::string& ext : extensions)
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
  return false;
}

std::optional<std::string> decode_repo_content(std::string_view encoding, std::string_view content) {
  if (encoding != "base64") return std::string(content);
  std::string packed;
  packed.reserve(content.size());
  for (char32_t c : text::code_points(content))
    if (!text::is_white_space(c)) text::append_utf8(packed, c);
  std::optional<std::string> bytes = crypto::base64_decode(packed);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::size_t repo_reply_cap(std::uint64_t max_file_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  constexpr std::uint64_t kSlack = 64u << 10;
  if (max_file_size > (kMax - kSlack) / 2) return static_cast<std::size_t>(kMax);
  // GitHub breaks base64 into lines of 60, each break two characters in JSON.
  const std::uint64_t encoded = (max_file_size + 2) / 3 * 4;
  return static_cast<std::size_t>(encoded + encoded / 30 + kSlack);
}

std::string encode_repo_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out += service::path_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::optional<json::Value> fetch_repo_file(const service::Session& session, const std::string& url,
                                           std::size_t cap, std::string_view target, std::string_view service,
                                           std::string_view what, const std::string& path) {
  std::optional<service::Fetched> f = session.fetch_bounded(url, cap);
  if (!f) {
    service::warn(target, fmt::format("{} file skipped: reply larger than the size limit allows", service),
                  {{"path", path}});
    return std::nullopt;
  }
  if (f->status == 404) return std::nullopt;
  if (f->status < 200 || f->status > 299)
    throw service::Session::refused(*f, [&](const std::string& s, const std::string& b) {
      return fmt::format("{} {} {}: {}", what, path, s, b);
    });
  return service::parse_json(f->body, url);
}

std::optional<std::string> repo_file_text(const json::Value& reply) {
  const json::Value* encv = service::member(reply, "encoding");
  const std::string encoding = encv && encv->is_string() ? encv->get<std::string>() : std::string("base64");
  const json::Value* content = service::member(reply, "content");
  if (!content || !content->is_string()) return std::nullopt;
  return decode_repo_content(encoding, content->get_ref<const std::string&>());
}

}  // namespace qv::loaders
