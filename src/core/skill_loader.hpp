// Skills and the agent-memory prompt: reading skill files (Markdown with an
// optional front-matter block) and the AGENTS.md file, and composing them
// with a base instruction and extra sections into one system prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::core {

// A failed file operation; what() is the operating system's description or
// "stream did not contain valid UTF-8".
class FileIoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Skill {
  std::string name;
  std::string description;
  std::string content;
  std::optional<std::filesystem::path> source;
};

struct SystemPromptBuilder {
  std::string base;
  std::vector<Skill> skills;
  std::vector<std::pair<std::string, std::string>> sections;
  std::optional<std::string> agents_md;

  // Appends unless the body is blank.
  void with_section(std::string heading, std::string body);
  // Replaces the memory unless the body is blank.
  void with_agents_md(std::string body);
};

// The file's bytes as UTF-8 text, unchanged; nullopt when it does not exist.
std::optional<std::string> read_optional_text_file(const std::filesystem::path& path);

// Every *.md file (any letter case, not hidden) of `dir`, in byte order of
// the names; [] when `dir` does not exist. The first unreadable file fails
// the whole load.
std::vector<Skill> scan_skills_dir(const std::filesystem::path& dir);

// (front matter, body), both views into `text`.
std::pair<std::optional<std::string_view>, std::string_view> split_front_matter(std::string_view text);
std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key);
std::string first_heading_text(std::string_view body);

std::string compose_system_prompt(const SystemPromptBuilder& builder);

}  // namespace qv::core
