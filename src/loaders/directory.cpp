#include "loaders/directory.hpp"

#include <optional>

#include "par/pool.hpp"

#include "fs/glob.hpp"
#include "fs/read.hpp"
#include "fs/walk.hpp"
#include "loaders/dispatcher.hpp"
#include "text/unicode.hpp"
#include "trace/trace.hpp"

namespace qv::loaders {

namespace {

constexpr std::string_view kTarget = "quorvane_loaders";

// The path below root as text; nullopt when it is not valid UTF-8.
std::optional<std::string> relative_text(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::string_view full = path.native();
  std::string_view base = root.native();
  std::string_view rel = full;
  if (full.starts_with(base)) {
    rel = full.substr(base.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  }
  if (!text::is_valid_utf8(rel)) return std::nullopt;
  return std::string(rel);
}

struct LoadOutcomeSlot {
  std::vector<Document> docs;
  std::optional<LoaderError> error;
};

}  // namespace

std::vector<Document> DirectoryLoader::load() const {
  std::optional<fs::Glob> pattern;
  try {
    pattern.emplace(glob_);
  } catch (const fs::GlobError& e) {
    throw LoaderError::glob(e.what());
  }
  const std::filesystem::path root(root_);
  std::vector<std::filesystem::path> files;
  try {
    fs::walk(
        root, fs::WalkOptions{follow_symlinks_},
        [&](const fs::WalkEntry& e) {
          if (!e.is_file) return;
          const auto rel = relative_text(e.path, root);
          if (rel && pattern->matches(*rel)) files.push_back(e.path);
        },
        [](const std::filesystem::path& path, const std::string& message) {
          if (trace::enabled(trace::Level::Warn, kTarget)) {
            trace::event(trace::Level::Warn, kTarget, "directory walk entry skipped",
                         {{"path", fs::path_text(path)}, {"error", message}});
          }
        });
  } catch (const fs::IoError& e) {
    throw LoaderError::io(e.what());
  }
  std::vector<std::optional<LoadOutcomeSlot>> results(files.size());
  par::for_each_index(files.size(), 1, [&](std::size_t i) {
    auto loader = default_dispatcher(files[i]);
    if (!loader) {
      results[i].emplace();
      return;
    }
    try {
      results[i].emplace(LoadOutcomeSlot{loader->load(), std::nullopt});
    } catch (const LoaderError& e) {
      results[i].emplace(LoadOutcomeSlot{{}, e});
    }
  });
  std::vector<Document> out;
  for (auto& r : results) {
    if (r->error) throw *r->error;
  }
  for (auto& r : results) {
    for (Document& d : r->docs) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qv::loaders
