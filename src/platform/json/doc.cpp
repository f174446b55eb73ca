#include "json/doc.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "json/writer.hpp"

namespace qv::json {

namespace {

constexpr std::uint64_t kTypeBits = 4;

}  // namespace

// Cells go in text order as the events arrive; a container's cell is filled
// in at its end, when its size and extent are known.
class DocBuilder final : public Sink {
 public:
  DocBuilder(Doc& doc, std::size_t text_size) : d_(doc) {
    d_.cells_.clear();
    // Strings never grow when decoded; a value takes at least two bytes of
    // text in any container but the smallest.
    d_.bytes_.reserve(text_size);
    d_.cells_.reserve(text_size / 8 + 1);
  }

  void null() override { put(Doc::Type::Null, 0); }
  void boolean(bool b) override { put(Doc::Type::Bool, b ? 1 : 0); }
  void unsigned_number(std::uint64_t u) override { put(Doc::Type::Unsigned, u); }
  void signed_number(std::int64_t i) override { put(Doc::Type::Signed, static_cast<std::uint64_t>(i)); }
  void float_number(double f) override {
    std::uint64_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put(Doc::Type::Float, bits);
  }
  void discarded() override { put(Doc::Type::Discarded, 0); }
  void string(std::string_view s) override {
    counted();
    push_string(s);
  }
  void begin_array() override {
    counted();
    open_.push_back({d_.cells_.size(), 0, 0});
    d_.cells_.push_back({static_cast<std::uint64_t>(Doc::Type::Array), 0});
  }
  void end_array() override {
    const Open o = open_.back();
    open_.pop_back();
    d_.cells_[o.at] = {(o.count << kTypeBits) | static_cast<std::uint64_t>(Doc::Type::Array), d_.cells_.size()};
  }
  void begin_object() override {
    counted();
    open_.push_back({d_.cells_.size(), 0, keys_.size()});
    d_.cells_.push_back({static_cast<std::uint64_t>(Doc::Type::Object), 0});
    d_.cells_.push_back({0, 0});
  }
  void key(std::string_view k) override {
    keys_.push_back(d_.cells_.size());
    push_string(k);
  }
  void end_object() override {
    const Open o = open_.back();
    open_.pop_back();
    const std::size_t first = o.keys;
    const std::size_t n = keys_.size() - first;
    const std::size_t start = d_.order_.size();
    // Replies mostly hold few members with distinct keys: those already in
    // order are taken as they are.
    bool ordered = true;
    for (std::size_t k = first + 1; k < keys_.size() && ordered; ++k) ordered = key_at(keys_[k - 1]) < key_at(keys_[k]);
    if (ordered) {
      d_.order_.insert(d_.order_.end(), keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end());
    } else {
      // Stable, so among equal keys the last in the text comes last: it wins.
      std::stable_sort(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end(),
                       [&](std::size_t a, std::size_t b) { return key_at(a) < key_at(b); });
      for (std::size_t k = first; k < keys_.size(); ++k) {
        if (k + 1 < keys_.size() && key_at(keys_[k]) == key_at(keys_[k + 1])) continue;
        d_.order_.push_back(keys_[k]);
      }
    }
    const std::size_t unique = d_.order_.size() - start;
    keys_.resize(first);
    d_.cells_[o.at] = {(static_cast<std::uint64_t>(unique) << kTypeBits) | static_cast<std::uint64_t>(Doc::Type::Object),
                       d_.cells_.size()};
    d_.cells_[o.at + 1] = {start, n};
  }

 private:
  struct Open {
    std::size_t at;      // the container's cell
    std::uint64_t count;  // values so far (members for an object)
    std::size_t keys;    // an object's first entry in keys_
  };

  void counted() {
    if (!open_.empty()) ++open_.back().count;
  }
  void put(Doc::Type t, std::uint64_t body) {
    counted();
    d_.cells_.push_back({static_cast<std::uint64_t>(t), body});
  }
  void push_string(std::string_view s) {
    const std::size_t at = d_.bytes_.size();
    d_.bytes_.append(s);
    d_.cells_.push_back({(static_cast<std::uint64_t>(s.size()) << kTypeBits) | static_cast<std::uint64_t>(Doc::Type::String), at});
  }
  std::string_view key_at(std::size_t cell) const {
    const Doc::Cell& c = d_.cells_[cell];
    return {d_.bytes_.data() + c.body, static_cast<std::size_t>(c.head >> kTypeBits)};
  }

  Doc& d_;
  std::vector<Open> open_;
  std::vector<std::size_t> keys_;  // key cells of the open objects, innermost last
};

Doc Doc::parse(std::string_view text, ParseOptions options) {
  Doc d;
  DocBuilder b(d, text.size());
  parse_into(text, b, options);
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
