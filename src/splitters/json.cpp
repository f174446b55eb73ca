#include "splitters/json.hpp"

#include <fmt/format.h>

#include "json/doc.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qv::splitters {

namespace {

using Json = nlohmann::json;
using Node = json::Doc::Node;

std::string entry_key(const std::string& path) { return path.empty() ? "_root" : path; }

// Chunks are written straight from the flat parsed value: members in byte order of
// their keys with "_path" among them (a member of that name replaces it).
// A child is written once, when it is measured; chunks copy that text.
struct Member {
  std::string_view key;
  std::string_view text;  // the value's compact text; empty: the group's elements as one array
};

struct Splitter {
  std::uint64_t limit;
  std::vector<std::string>& out;
  std::string scratch;  // reused for measuring keys

  void emit(const std::string& path, const std::vector<Member>& members,
            const std::vector<std::string_view>& elements = {}) {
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
      if (!m.text.empty()) {
        text += m.text;
      } else {
        text.push_back('[');
        for (std::size_t i = 0; i < elements.size(); ++i) {
          if (i) text.push_back(',');
          text += elements[i];
        }
        text.push_back(']');
      }
    }
    if (!path_written) {
      put_key("_path");
      json::append_string(text, path);
    }
    text.push_back('}');
    out.push_back(std::move(text));
  }

  void whole(const std::string& path, Node v) {
    const std::string key = entry_key(path);
    std::string text;
    v.append_compact(text);
    emit(path, {Member{key, text}});
  }

  // A scalar is never cut, so only containers are measured; their size comes
  // from their children's, which the packing needs anyway. The texts of the
  // children that may go into a chunk are kept in `texts`; a child too large
  // for one is cut in turn, so its text is dropped and only its size kept:
  // what is held at once stays within the document's own size.
  void value(const std::string& path, Node v) {
    if (!v.is_array() && !v.is_object()) return whole(path, v);
    std::vector<std::uint64_t> sizes;
    sizes.reserve(v.size());
    std::string texts;
    std::vector<std::size_t> starts;
    starts.reserve(v.size() + 1);
    std::uint64_t total = v.empty() ? 2 : 1 + v.size();  // brackets and commas
    auto measure = [&](Node child, std::uint64_t extra) {
      const std::size_t at = texts.size();
      starts.push_back(at);
      child.append_compact(texts);
      const std::uint64_t size = extra + (texts.size() - at);
      if (size > limit) texts.resize(at);
      return size;
    };
    if (v.is_array()) {
      for (Node e : v.elements()) total += sizes.emplace_back(measure(e, 0));
    } else {
      for (auto [key, child] : v.members()) {
        scratch.clear();
        json::append_string(scratch, key);
        // "key": and the value; the + 2 of the object's braces is checked by
        // the packing.
        total += sizes.emplace_back(measure(child, scratch.size() + 1));
      }
    }
    starts.push_back(texts.size());
    if (total <= limit) return whole(path, v);
    auto text_of = [&](std::size_t i) {
      return std::string_view(texts).substr(starts[i], starts[i + 1] - starts[i]);
    };
    if (v.is_array()) {
      array(path, v, sizes, text_of);
    } else {
      object(path, v, sizes, text_of);
    }
  }

  // Group sizes are running sums: n elements measure their sizes plus n - 1
  // commas and two brackets; object members add their quoted keys and colons.
  template <class TextOf>
  void array(const std::string& path, Node a, const std::vector<std::uint64_t>& sizes, TextOf& text_of) {
    std::vector<std::string_view> group;
    std::uint64_t group_sum = 0;
    const std::string key = entry_key(path);
    auto flush = [&] {
      if (group.empty()) return;
      emit(path, {Member{key, {}}}, group);
      group.clear();
      group_sum = 0;
    };
    std::size_t i = 0;
    for (auto it = a.elements().begin(); it != a.elements().end(); ++it, ++i) {
      const std::uint64_t size = sizes[i];
      if (size > limit) {
        flush();
        value(fmt::format("{}[{}]", path, i), *it);
        continue;
      }
      if (!group.empty() && group_sum + size + group.size() + 2 > limit) flush();
      group.push_back(text_of(i));
      group_sum += size;
    }
    flush();
  }

  // sizes[i]: member i measured as "key":value.
  template <class TextOf>
  void object(const std::string& path, Node o, const std::vector<std::uint64_t>& sizes, TextOf& text_of) {
    std::vector<Member> group;
    std::uint64_t group_sum = 0;
    auto flush = [&] {
      emit(path, group);
      group.clear();
      group_sum = 0;
    };
    std::size_t i = 0;
    for (auto [key, child] : o.members()) {
      const std::uint64_t member = sizes[i];
      if (member + 2 > limit) {
        flush();
        value(path.empty() ? std::string(key) : fmt::format("{}.{}", path, key), child);
        ++i;
        continue;
      }
      if (!group.empty() && group_sum + member + group.size() + 2 > limit) flush();
      group.push_back(Member{key, text_of(i)});
      ++i;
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
  json::Doc root;
  try {
    root = json::Doc::parse(text);
  } catch (const std::exception&) {
    out.emplace_back(text);
    return out;
  }
  Splitter splitter{s.max_chunk_size, out, {}};
  splitter.value("", root.root());
  return out;
}

}  // namespace qv::splitters
