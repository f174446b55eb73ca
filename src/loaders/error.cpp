#include "loaders/error.hpp"

namespace qv::loaders {

namespace {

const char* prefix(LoaderError::Kind kind) {
  switch (kind) {
    case LoaderError::Kind::Io: return "io: ";
    case LoaderError::Kind::Json: return "json: ";
    case LoaderError::Kind::Glob: return "glob: ";
    case LoaderError::Kind::Utf8: return "utf-8: ";
    case LoaderError::Kind::Http: return "http: ";
    case LoaderError::Kind::Csv: return "csv: ";
    case LoaderError::Kind::Other: break;
  }
  return "";
}

}  // namespace

LoaderError::LoaderError(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)), display_(prefix(kind) + payload_) {}

}  // namespace qv::loaders
