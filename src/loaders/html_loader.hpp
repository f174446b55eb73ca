// One HTML page, from a file or a string, as one plain-text document.
#pragma once

#include <optional>

#include "loaders/loader.hpp"

namespace qv::loaders {

class HtmlLoader final : public Loader {
 public:
  HtmlLoader(std::optional<std::filesystem::path> path, std::optional<std::string> html, bool strip_boilerplate)
      : path_(std::move(path)), html_(std::move(html)), strip_boilerplate_(strip_boilerplate) {}
  std::vector<Document> load() const override;

 private:
  std::optional<std::filesystem::path> path_;
  std::optional<std::string> html_;
  bool strip_boilerplate_;
};

// The first title element's text, white space tidied and references decoded;
// nullopt without one.
std::optional<std::string> html_loader_title(std::string_view html);

}  // namespace qv::loaders
