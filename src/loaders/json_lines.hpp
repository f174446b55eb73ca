// A JSON Lines file: one document per non-blank line, each line an object
// holding the content field.
#pragma once

#include "loaders/loader.hpp"

namespace qv::loaders {

class JsonLinesLoader final : public Loader {
 public:
  JsonLinesLoader(std::filesystem::path path, std::string content_field)
      : path_(std::move(path)), content_field_(std::move(content_field)) {}
  std::vector<Document> load() const override;

 private:
  std::filesystem::path path_;
  std::string content_field_;
};

}  // namespace qv::loaders
