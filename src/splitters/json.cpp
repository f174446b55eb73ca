#include "splitters/json.hpp"

#include <fmt/format.h>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qv::splitters {

namespace {

using Json = nlohmann::json;

std::string entry_key(const std::string& path) { return path.empty() ? "_root" : path; }

void emit(const std::string& path, Json members, std::vector<std::string>& out) {
  if (members.empty()) return;
  Json chunk = Json::object();
  chunk["_path"] = path;
  for (auto& [k, v] : members.items()) chunk[k] = std::move(v);
  out.push_back(json::dump_compact(chunk));
}

// Group sizes are kept as running sums: an array of n elements measures the
// elements plus n - 1 commas and two brackets; an object adds each member's
// quoted key and colon.
struct Splitter {
  std::uint64_t limit;
  std::vector<std::string>& out;

  void value(const std::string& path, const Json& v, std::uint64_t size) {
    if (size <= limit) {
      Json m = Json::object();
      m[entry_key(path)] = v;
      emit(path, std::move(m), out);
    } else if (v.is_array()) {
      array(path, v);
    } else if (v.is_object()) {
      object(path, v);
    } else {
      Json m = Json::object();
      m[entry_key(path)] = v;
      emit(path, std::move(m), out);
    }
  }

  void array(const std::string& path, const Json& a) {
    Json group = Json::array();
    std::uint64_t group_sum = 0;  // sizes of the group's elements
    auto flush = [&] {
      if (group.empty()) return;
      Json m = Json::object();
      m[entry_key(path)] = std::exchange(group, Json::array());
      emit(path, std::move(m), out);
      group_sum = 0;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Json& e = a[i];
      const std::uint64_t size = json_size(e);
      if (size > limit) {
        flush();
        value(fmt::format("{}[{}]", path, i), e, size);
        continue;
      }
      const std::uint64_t n = group.size() + 1;
      if (!group.empty() && group_sum + size + (n - 1) + 2 > limit) flush();
      group.push_back(e);
      group_sum += size;
    }
    flush();
  }

  void object(const std::string& path, const Json& o) {
    Json group = Json::object();
    std::uint64_t group_sum = 0;  // sizes of "key":value of the group's members
    auto flush = [&] {
      emit(path, std::exchange(group, Json::object()), out);
      group_sum = 0;
    };
    for (auto it = o.begin(); it != o.end(); ++it) {
      const std::uint64_t vsize = json_size(it.value());
      const std::uint64_t member = json::quote(it.key()).size() + 1 + vsize;
      const std::string child = path.empty() ? it.key() : fmt::format("{}.{}", path, it.key());
      if (member + 2 > limit) {
        flush();
        value(child, it.value(), vsize);
        continue;
      }
      const std::uint64_t n = group.size() + 1;
      if (!group.empty() && group_sum + member + (n - 1) + 2 > limit) flush();
      group[it.key()] = it.value();
      group_sum += member;
    }
    flush();
  }
};

}  // namespace

JsonSplitter JsonSplitter::make(std::uint64_t max_chunk_size) { return {std::max<std::uint64_t>(max_chunk_size, 64)}; }

std::uint64_t json_size(const Json& value) { return json::dump_compact(value).size(); }

std::vector<std::string> json_split(const JsonSplitter& s, std::string_view text) {
  std::vector<std::string> out;
  Json root;
  try {
    root = json::parse(text);
  } catch (const std::exception&) {
    out.emplace_back(text);
    return out;
  }
  Splitter{s.max_chunk_size, out}.value("", root, json_size(root));
  return out;
}

}  // namespace qv::splitters
