#include "json/value.hpp"

#include <string>
#include <vector>

namespace qv::json {

namespace {

using T = nlohmann::json::value_t;

bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_number_unsigned() || b.is_number_unsigned()) {
    const nlohmann::json& u = a.is_number_unsigned() ? a : b;
    const nlohmann::json& s = a.is_number_unsigned() ? b : a;
    const std::int64_t sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

}  // namespace

bool equal(const nlohmann::json& a, const nlohmann::json& b) {
  // Iterative over pairs so that deep values cannot exhaust the stack.
  std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    const bool xi = x->is_number_integer();
    const bool yi = y->is_number_integer();
    if (xi || yi) {
      if (!(xi && yi) || !integers_equal(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case T::null:
      case T::discarded: break;
      case T::boolean:
        if (x->get<bool>() != y->get<bool>()) return false;
        break;
      case T::number_float:
        if (!(x->get<double>() == y->get<double>())) return false;
        break;
      case T::string:
        if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>()) return false;
        break;
      case T::binary:
        if (x->get_binary() != y->get_binary()) return false;
        break;
      case T::array: {
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) work.emplace_back(&(*x)[i], &(*y)[i]);
        break;
      }
      case T::object: {
        if (x->size() != y->size()) return false;
        auto xi2 = x->cbegin();
        auto yi2 = y->cbegin();
        // Both maps are ordered by key, so equal maps pair up in order.
        for (; xi2 != x->cend(); ++xi2, ++yi2) {
          if (xi2.key() != yi2.key()) return false;
          work.emplace_back(&*xi2, &*yi2);
        }
        break;
      }
      default: return false;
    }
  }
  return true;
}

void canonicalize_integers(nlohmann::json& root) {
  std::vector<nlohmann::json*> work{&root};
  while (!work.empty()) {
    nlohmann::json* v = work.back();
    work.pop_back();
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      const std::int64_t i = v->get<std::int64_t>();
      if (i >= 0) *v = static_cast<std::uint64_t>(i);
    } else if (v->is_array() || v->is_object()) {
      for (auto& child : *v) work.push_back(&child);
    }
  }
}

namespace {

// Deeper trees are left to the library's destructor, which needs no stack.
constexpr int kDisposeDepth = 256;

void dispose_at(nlohmann::json& v, int depth) noexcept {
  if (v.is_array()) {
    auto& a = v.get_ref<nlohmann::json::array_t&>();
    if (depth < kDisposeDepth)
      for (auto& x : a)
        if (x.is_structured()) dispose_at(x, depth + 1);
    a.clear();
  } else if (v.is_object()) {
    auto& o = v.get_ref<nlohmann::json::object_t&>();
    if (depth < kDisposeDepth)
      for (auto& [_, x] : o)
        if (x.is_structured()) dispose_at(x, depth + 1);
    o.clear();
  }
}

}  // namespace

void dispose(nlohmann::json& v) noexcept { dispose_at(v, 0); }

namespace {

// A decimal index with an optional leading '+', below 2^64.
bool parse_index(std::string_view token, std::uint64_t& out) {
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  if (token.empty()) return false;
  std::uint64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::string unescape_token(std::string_view token) {
  // One pass equals "~1" then "~0": the '/' a "~1" leaves can never join a
  // later "~0".
  std::string s;
  s.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      s.push_back(token[i + 1] == '1' ? '/' : '~');
      ++i;
    } else {
      s.push_back(token[i]);
    }
  }
  return s;
}

}  // namespace

const nlohmann::json* pointer_get(const nlohmann::json& root, std::string_view path) {
  if (path.empty() || path == "/") return &root;
  if (path.front() == '/') path.remove_prefix(1);
  const nlohmann::json* cur = &root;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string token = unescape_token(path.substr(0, slash));
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      std::uint64_t index = 0;
      if (!parse_index(token, index) || index >= cur->size()) return nullptr;
      cur = &(*cur)[static_cast<std::size_t>(index)];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    path.remove_prefix(slash + 1);
  }
}

std::vector<std::string> pointer_tokens(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(unescape_token(path.substr(0, slash)));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace qv::json
