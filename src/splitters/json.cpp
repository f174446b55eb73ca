#include "splitters/json.hpp"

#include <fmt/format.h>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qv::splitters {

namespace {

using Json = nlohmann::json;

std::string entry_key(const std::string& path) { return path.empty() ? "_root" : path; }

// Chunks are written straight from the parsed tree: members in byte order of
// their keys with "_path" among them (a member of that name replaces it).
struct Member {
  std::string_view key;
  const Json* value;  // null: the group's elements as one array
};

struct Splitter {
  std::uint64_t limit;
  std::vector<std::string>& out;
  std::string scratch;  // reused for measuring

  std::uint64_t size_of(const Json& v) {
    scratch.clear();
    json::append_compact(scratch, v);
    return scratch.size();
  }

  void write_member_value(std::string& text, const Member& m, const std::vector<const Json*>& elements) {
    if (m.value) {
      json::append_compact(text, *m.value);
      return;
    }
    text.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i) text.push_back(',');
      json::append_compact(text, *elements[i]);
    }
    text.push_back(']');
  }

  void emit(const std::string& path, const std::vector<Member>& members,
            const std::vector<const Json*>& elements = {}) {
    if (members.empty()) return;
    std::string text = "{";
    bool path_written = false, first = true;
    auto put_key = [&](std::string_view key) {
      if (!first) text.push_back(',');
      first = false;
      json::append_string(text, key);
      text.push_back(':');
    };
    for (const Member& m : members) {
      if (!path_written && m.key >= std::string_view("_path")) {
        path_written = true;
        if (m.key != "_path") {
          put_key("_path");
          json::append_string(text, path);
        }
      }
      put_key(m.key);
      write_member_value(text, m, elements);
    }
    if (!path_written) {
      put_key("_path");
      json::append_string(text, path);
    }
    text.push_back('}');
    out.push_back(std::move(text));
  }

  void whole(const std::string& path, const Json& v) {
    const std::string key = entry_key(path);
    emit(path, {Member{key, &v}});
  }

  // A scalar is never cut, so only containers are measured; their size comes
  // from their children's, which the packing needs anyway.
  void value(const std::string& path, const Json& v) {
    if (!v.is_array() && !v.is_object()) return whole(path, v);
    std::vector<std::uint64_t> sizes;
    sizes.reserve(v.size());
    std::uint64_t total = v.empty() ? 2 : 1 + v.size();  // brackets and commas
    if (v.is_array()) {
      for (const Json& e : v) total += sizes.emplace_back(size_of(e));
    } else {
      for (auto it = v.begin(); it != v.end(); ++it) {
        scratch.clear();
        json::append_string(scratch, it.key());
        const std::uint64_t key = scratch.size() + 1;
        total += sizes.emplace_back(key + size_of(it.value()));
      }
    }
    if (total <= limit) return whole(path, v);
    if (v.is_array()) {
      array(path, v, sizes);
    } else {
      object(path, v, sizes);
    }
  }

  // Group sizes are running sums: n elements measure their sizes plus n - 1
  // commas and two brackets; object members add their quoted keys and colons.
  void array(const std::string& path, const Json& a, const std::vector<std::uint64_t>& sizes) {
    std::vector<const Json*> group;
    std::uint64_t group_sum = 0;
    const std::string key = entry_key(path);
    auto flush = [&] {
      if (group.empty()) return;
      emit(path, {Member{key, nullptr}}, group);
      group.clear();
      group_sum = 0;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Json& e = a[i];
      const std::uint64_t size = sizes[i];
      if (size > limit) {
        flush();
        value(fmt::format("{}[{}]", path, i), e);
        continue;
      }
      if (!group.empty() && group_sum + size + group.size() + 2 > limit) flush();
      group.push_back(&e);
      group_sum += size;
    }
    flush();
  }

  // sizes[i]: member i measured as "key":value.
  void object(const std::string& path, const Json& o, const std::vector<std::uint64_t>& sizes) {
    std::vector<Member> group;
    std::uint64_t group_sum = 0;
    auto flush = [&] {
      emit(path, group);
      group.clear();
      group_sum = 0;
    };
    std::size_t i = 0;
    for (auto it = o.begin(); it != o.end(); ++it, ++i) {
      const std::uint64_t member = sizes[i];
      if (member + 2 > limit) {
        flush();
        value(path.empty() ? it.key() : fmt::format("{}.{}", path, it.key()), it.value());
        continue;
      }
      if (!group.empty() && group_sum + member + group.size() + 2 > limit) flush();
      group.push_back(Member{it.key(), &it.value()});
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
  Splitter splitter{s.max_chunk_size, out, {}};
  splitter.value("", root);
  return out;
}

}  // namespace qv::splitters
