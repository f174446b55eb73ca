#include "core/skill_loader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "text/unicode.hpp"

namespace qv::core {

namespace fs = std::filesystem;

namespace {

// Lines split at "\n"; a trailing "\r" goes with the break; a final empty
// segment is no line.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view skip_cr_then_lf(std::string_view s) {
  while (!s.empty() && s.front() == '\r') s.remove_prefix(1);
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

// The extension is the text after the last dot; a name whose only dot leads
// has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string read_text_or_throw(const fs::path& path, bool* not_found) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (not_found && (err == ENOENT || err == ENOTDIR)) {
      *not_found = true;
      return {};
    }
    throw FileIoError(std::strerror(err));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw FileIoError(std::strerror(err));  // a directory fails here: "Is a directory"
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(text)) throw FileIoError("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

void SystemPromptBuilder::with_section(std::string heading, std::string body) {
  if (text::trim(body).empty()) return;
  sections.emplace_back(std::move(heading), std::move(body));
}

void SystemPromptBuilder::with_agents_md(std::string body) {
  if (text::trim(body).empty()) return;
  agents_md = std::move(body);
}

std::optional<std::string> read_optional_text_file(const fs::path& path) {
  bool not_found = false;
  std::string text = read_text_or_throw(path, &not_found);
  if (not_found) return std::nullopt;
  return text;
}

std::vector<Skill> scan_skills_dir(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) throw FileIoError(ec.message());
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto ext = extension_of(name);
    if (!ext || !text::ascii_iequal(*ext, "md") || name.front() == '.') continue;
    paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<Skill> skills;
  skills.reserve(paths.size());
  for (const auto& path : paths) {
    const std::string text = read_text_or_throw(path, nullptr);
    const auto [front, body] = split_front_matter(text);
    const std::string file = path.filename().string();
    const std::size_t dot = file.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
    if (!text::is_valid_utf8(stem)) stem = "skill";
    Skill s;
    std::optional<std::string> name, description;
    if (front) {
      name = front_matter_value(*front, "name");
      description = front_matter_value(*front, "description");
    }
    s.name = name ? *name : stem;
    s.description = description ? *description : first_heading_text(body);
    s.content = std::string(body);
    s.source = path;
    skills.push_back(std::move(s));
  }
  return skills;
}

std::pair<std::optional<std::string_view>, std::string_view> split_front_matter(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    if (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      rest.remove_prefix(3);
    } else {
      break;
    }
  }
  if (!rest.starts_with("---")) return {std::nullopt, text};
  rest = skip_cr_then_lf(rest.substr(3));
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return {std::nullopt, text};
  return {rest.substr(0, close), skip_cr_then_lf(rest.substr(close + 4))};
}

std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key) {
  for (std::string_view raw : lines_of(front_matter)) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::ascii_iequal(text::trim(line.substr(0, colon)), key)) continue;
    std::string_view value = text::trim(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string first_heading_text(std::string_view body) {
  for (std::string_view line : lines_of(body)) {
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    const std::string_view t = text::trim(line);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string compose_system_prompt(const SystemPromptBuilder& b) {
  std::string out;
  if (!text::trim(b.base).empty()) {
    out += text::trim_end(b.base);
    out += "\n";
    if (b.agents_md) out += "\n";
  }
  if (b.agents_md) {
    out += "## Memory (AGENTS.md)\n\n";
    out += text::trim(*b.agents_md);
    out += "\n";
  }
  if (!b.skills.empty()) {
    if (!out.empty()) out += "\n";
    out += "## Skills\n\n";
    out += "Available reusable skills \xE2\x80\x94 invoke when their description matches the task.\n\n";
    for (const auto& s : b.skills) {
      out += "### " + s.name + "\n\n";
      out += text::trim(s.description);
      out += "\n\n";
      out += text::trim(s.content);
      out += "\n\n";
    }
  }
  for (const auto& [heading, body] : b.sections) {
    if (!out.empty()) out += "\n";
    out += "## " + heading + "\n\n";
    out += text::trim(body);
    out += "\n";
  }
  out.resize(text::trim_end(out).size());
  return out;
}

}  // namespace qv::core
