#include "loaders/json.hpp"

#include <fmt/format.h>

#include "fs/read.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qv::loaders {

namespace {

nlohmann::json* resolve(nlohmann::json& root, std::string_view pointer) {
  nlohmann::json* cur = &root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = pointer.find('.', start);
    const std::string_view seg = pointer.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (auto idx = parse_decimal_u64(seg)) {
      if (!cur->is_array() || *idx >= cur->size()) return nullptr;
      cur = &(*cur)[static_cast<std::size_t>(*idx)];
    } else {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(std::string(seg));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    }
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

}  // namespace

std::vector<Document> JsonLoader::load() const {
  const std::string text = read_text_file(path_);
  nlohmann::json root;
  try {
    root = json::parse(text);
  } catch (const json::JsonError& e) {
    throw LoaderError::json(e.what());
  }
  const std::string source = fs::path_text(path_);
  // Non-const: each document takes its values out of the parsed tree, which
  // is dropped afterwards, instead of copying them.
  nlohmann::json* selected = &root;
  if (pointer_) {
    selected = resolve(root, *pointer_);
    if (selected == nullptr) throw LoaderError::other(fmt::format("{}: pointer '{}' did not resolve", source, *pointer_));
  }
  auto build = [&](nlohmann::json& value, std::optional<std::size_t> index) {
    Document d;
    bool content_taken = false;
    if (content_field_ && value.is_object()) {
      auto it = value.find(*content_field_);
      if (it == value.end() || !it->is_string()) {
        if (index) {
          throw LoaderError::other(
              fmt::format("{}: element {} missing string field `{}`", source, *index, *content_field_));
        }
        throw LoaderError::other(fmt::format("{}: missing string field `{}`", source, *content_field_));
      }
      d.content = std::move(it->get_ref<std::string&>());
      content_taken = true;
    }
    if (!content_taken) d.content = json::dump_compact(value);
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (content_field_ && it.key() == *content_field_) continue;
        d.metadata[it.key()] = std::move(it.value());
      }
    }
    d.metadata["source"] = source;
    if (index) {
      d.metadata["index"] = static_cast<std::uint64_t>(*index);
      d.id = fmt::format("{}#{}", source, *index);
    } else {
      d.id = source;
    }
    return d;
  };
  std::vector<Document> out;
  if (selected->is_null()) return out;
  if (selected->is_array()) {
    out.reserve(selected->size());
    for (std::size_t i = 0; i < selected->size(); ++i) out.push_back(build((*selected)[i], i));
  } else {
    out.push_back(build(*selected, std::nullopt));
  }
  return out;
}

}  // namespace qv::loaders
