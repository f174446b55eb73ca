#include "json/doc.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "json/doc_builder.hpp"
#include "json/writer.hpp"

namespace qv::json {

Doc Doc::parse(std::string_view text, ParseOptions options) {
  Doc d;
  DocBuilder b(d, text.size());
  read_doc(text, b, options);
  return d;
}

double Doc::Node::float_value() const noexcept {
  double f;
  const std::uint64_t bits = cell().body;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::optional<Doc::Node> Doc::Node::find(std::string_view key) const noexcept {
  const Members m = members();
  const std::size_t* lo = m.first_;
  const std::size_t* hi = m.last_;
  if (hi - lo <= 8) {
    // Few members: comparing lengths first is cheaper than a search.
    for (const std::size_t* p = lo; p < hi; ++p) {
      const Cell& c = doc_->cells_[*p];
      if ((c.head >> 4) == key.size() &&
          (key.empty() || std::memcmp(doc_->bytes_.data() + c.body, key.data(), key.size()) == 0))
        return Node(doc_, *p + 1);
    }
    return std::nullopt;
  }
  const auto* it = std::lower_bound(lo, hi, key, [&](std::size_t k, std::string_view want) {
    return Node(doc_, k).string() < want;
  });
  if (it == hi || Node(doc_, *it).string() != key) return std::nullopt;
  return Node(doc_, *it + 1);
}

nlohmann::json Doc::Node::to_value() const {
  switch (type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return boolean();
    case Type::Unsigned: return unsigned_value();
    case Type::Signed: return signed_value();
    case Type::Float: return float_value();
    case Type::Discarded: return nlohmann::json(nlohmann::json::value_t::discarded);
    case Type::String: return std::string(string());
    case Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      auto& arr = *out.get_ptr<nlohmann::json::array_t*>();
      arr.reserve(size());
      for (Node e : elements()) arr.push_back(e.to_value());
      return out;
    }
    case Type::Object: {
      nlohmann::json out = nlohmann::json::object();
      auto& obj = *out.get_ptr<nlohmann::json::object_t*>();
      for (auto [k, v] : members()) obj.emplace_hint(obj.end(), std::string(k), v.to_value());
      return out;
    }
  }
  return nullptr;
}

void Doc::Node::append_compact(std::string& out) const {
  char buf[24];
  switch (type()) {
    case Type::Null:
    case Type::Discarded: out += "null"; return;
    case Type::Bool: out += boolean() ? "true" : "false"; return;
    case Type::Unsigned: out.append(buf, std::to_chars(buf, buf + sizeof buf, unsigned_value()).ptr); return;
    case Type::Signed: out.append(buf, std::to_chars(buf, buf + sizeof buf, signed_value()).ptr); return;
    case Type::Float: append_f64(out, float_value()); return;
    case Type::String: append_string(out, string()); return;
    case Type::Array: {
      // Nesting is bounded by the reader's depth limit.
      out.push_back('[');
      bool first = true;
      for (Node e : elements()) {
        if (!first) out.push_back(',');
        first = false;
        e.append_compact(out);
      }
      out.push_back(']');
      return;
    }
    case Type::Object: {
      out.push_back('{');
      bool first = true;
      for (auto [k, v] : members()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        v.append_compact(out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace qv::json
