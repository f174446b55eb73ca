// A JSON file as documents: an array (optionally under a dotted pointer)
// gives one per element, any other value but null one.
#pragma once

#include <optional>

#include "loaders/loader.hpp"

namespace qv::loaders {

class JsonLoader final : public Loader {
 public:
  JsonLoader(std::filesystem::path path, std::optional<std::string> pointer, std::optional<std::string> content_field)
      : path_(std::move(path)), pointer_(std::move(pointer)), content_field_(std::move(content_field)) {}
  std::vector<Document> load() const override;

 private:
  std::filesystem::path path_;
  std::optional<std::string> pointer_;
  std::optional<std::string> content_field_;
};

}  // namespace qv::loaders
