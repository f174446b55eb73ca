#include "graph/checkpoint_delta.hpp"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace qv::graph::delta {

namespace {

[[noreturn]] void bad(const char* what) { throw std::runtime_error(what); }

std::uint64_t be(std::string_view b, std::size_t pos, int n) {
  if (pos + static_cast<std::size_t>(n) > b.size()) bad("truncated MessagePack");
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[pos + i]);
  return v;
}

struct Header {
  Shaped::Kind kind = Shaped::Kind::Opaque;
  std::uint64_t count = 0;
  std::size_t end = 0;  // first byte after the header
};

// The map or array header at `pos`; Opaque for any other value.
Header container(std::string_view b, std::size_t pos) {
  if (pos >= b.size()) bad("truncated MessagePack");
  const auto t = static_cast<std::uint8_t>(b[pos]);
  if ((t & 0xf0) == 0x80) return {Shaped::Kind::Map, t & 0x0fu, pos + 1};
  if ((t & 0xf0) == 0x90) return {Shaped::Kind::Array, t & 0x0fu, pos + 1};
  switch (t) {
    case 0xdc: return {Shaped::Kind::Array, be(b, pos + 1, 2), pos + 3};
    case 0xdd: return {Shaped::Kind::Array, be(b, pos + 1, 4), pos + 5};
    case 0xde: return {Shaped::Kind::Map, be(b, pos + 1, 2), pos + 3};
    case 0xdf: return {Shaped::Kind::Map, be(b, pos + 1, 4), pos + 5};
    default: return {};
  }
}

void put_header(std::string& out, Shaped::Kind kind, std::size_t n) {
  const bool map = kind == Shaped::Kind::Map;
  if (n <= 15) {
    out.push_back(static_cast<char>((map ? 0x80 : 0x90) | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(map ? 0xde : 0xdc));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(map ? 0xdf : 0xdd));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  }
}

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::uint64_t get_varint(std::string_view b, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= b.size()) bad("truncated change");
    const auto c = static_cast<std::uint8_t>(b[pos++]);
    v |= std::uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return v;
  }
  bad("bad change");
}

std::string_view view(const std::string& bytes, Span s) { return std::string_view(bytes).substr(s.off, s.len); }

// One entry at `pos`: key (for a map) and value, elements of an array value.
Piece read_piece(std::string_view b, std::size_t& pos, bool map) {
  Piece p;
  if (map) {
    const std::size_t end = skip_value(b, pos);
    p.key = {pos, end - pos};
    pos = end;
  } else {
    p.key = {pos, 0};
  }
  const Header h = container(b, pos);
  if (h.kind == Shaped::Kind::Array) {
    if (h.count > b.size() - h.end) bad("truncated MessagePack");
    p.is_array = true;
    p.elems.reserve(static_cast<std::size_t>(h.count));
    std::size_t q = h.end;
    for (std::uint64_t i = 0; i < h.count; ++i) {
      const std::size_t end = skip_value(b, q);
      p.elems.push_back({q, end - q});
      q = end;
    }
    p.value = {pos, q - pos};
    pos = q;
  } else {
    const std::size_t end = skip_value(b, pos);
    p.value = {pos, end - pos};
    pos = end;
  }
  return p;
}

// Key and value as one range.
Span whole(const Piece& p) { return {p.key.off, p.value.off + p.value.len - p.key.off}; }

enum Op : std::uint8_t { kSame = 0, kNew = 1, kAppend = 2 };

}  // namespace

std::size_t skip_value(std::string_view b, std::size_t pos) {
  // Objects still to skip; each needs a byte at least, which bounds the count.
  std::uint64_t pending = 1;
  auto more = [&](std::uint64_t n) {
    if (n > b.size() - std::min(pos, b.size())) bad("truncated MessagePack");
    pending += n;
  };
  auto jump = [&](std::uint64_t n) {
    if (n > b.size() - std::min(pos, b.size())) bad("truncated MessagePack");
    pos += static_cast<std::size_t>(n);
  };
  while (pending > 0) {
    if (pos >= b.size()) bad("truncated MessagePack");
    const auto t = static_cast<std::uint8_t>(b[pos++]);
    --pending;
    if (t <= 0x7f || t >= 0xe0) continue;
    if ((t & 0xf0) == 0x80) {
      more(2u * (t & 0x0fu));
      continue;
    }
    if ((t & 0xf0) == 0x90) {
      more(t & 0x0fu);
      continue;
    }
    if ((t & 0xe0) == 0xa0) {
      jump(t & 0x1fu);
      continue;
    }
    switch (t) {
      case 0xc0: case 0xc2: case 0xc3: break;
      case 0xc4: case 0xd9: { const auto n = be(b, pos, 1); pos += 1; jump(n); break; }
      case 0xc5: case 0xda: { const auto n = be(b, pos, 2); pos += 2; jump(n); break; }
      case 0xc6: case 0xdb: { const auto n = be(b, pos, 4); pos += 4; jump(n); break; }
      case 0xc7: { const auto n = be(b, pos, 1); pos += 1; jump(n + 1); break; }
      case 0xc8: { const auto n = be(b, pos, 2); pos += 2; jump(n + 1); break; }
      case 0xc9: { const auto n = be(b, pos, 4); pos += 4; jump(n + 1); break; }
      case 0xca: jump(4); break;
      case 0xcb: jump(8); break;
      case 0xcc: case 0xd0: jump(1); break;
      case 0xcd: case 0xd1: jump(2); break;
      case 0xce: case 0xd2: jump(4); break;
      case 0xcf: case 0xd3: jump(8); break;
      case 0xd4: jump(2); break;
      case 0xd5: jump(3); break;
      case 0xd6: jump(5); break;
      case 0xd7: jump(9); break;
      case 0xd8: jump(17); break;
      case 0xdc: { const auto n = be(b, pos, 2); pos += 2; more(n); break; }
      case 0xdd: { const auto n = be(b, pos, 4); pos += 4; more(n); break; }
      case 0xde: { const auto n = be(b, pos, 2); pos += 2; more(2 * n); break; }
      case 0xdf: { const auto n = be(b, pos, 4); pos += 4; more(2 * n); break; }
      default: bad("bad MessagePack byte");
    }
  }
  return pos;
}

Shaped shape(std::string bytes) {
  Shaped s;
  s.bytes = std::move(bytes);
  const std::string_view b = s.bytes;
  try {
    const Header h = container(b, 0);
    if (h.kind == Shaped::Kind::Opaque || h.count > b.size()) return s;
    std::size_t pos = h.end;
    std::vector<Piece> pieces;
    pieces.reserve(static_cast<std::size_t>(h.count));
    for (std::uint64_t i = 0; i < h.count; ++i) pieces.push_back(read_piece(b, pos, h.kind == Shaped::Kind::Map));
    if (pos != b.size()) return s;
    s.kind = h.kind;
    s.pieces = std::move(pieces);
  } catch (const std::runtime_error&) {
    s.pieces.clear();
  }
  return s;
}

std::optional<std::string> encode(const Shaped& base, const Shaped& next) {
  if (base.kind == Shaped::Kind::Opaque || base.kind != next.kind) return std::nullopt;
  const bool map = next.kind == Shaped::Kind::Map;
  std::unordered_map<std::string_view, std::size_t> by_key;
  if (map) {
    by_key.reserve(base.pieces.size());
    for (std::size_t j = 0; j < base.pieces.size(); ++j) by_key.emplace(view(base.bytes, base.pieces[j].key), j);
  }
  std::string out;
  out.push_back('D');
  out.push_back(static_cast<char>(next.kind));
  put_varint(out, next.pieces.size());
  for (std::size_t i = 0; i < next.pieces.size(); ++i) {
    const Piece& np = next.pieces[i];
    std::optional<std::size_t> j;
    if (map) {
      if (auto it = by_key.find(view(next.bytes, np.key)); it != by_key.end()) j = it->second;
    } else if (i < base.pieces.size()) {
      j = i;
    }
    if (j) {
      const Piece& bp = base.pieces[*j];
      if (view(base.bytes, bp.value) == view(next.bytes, np.value)) {
        out.push_back(static_cast<char>(kSame));
        put_varint(out, *j);
        continue;
      }
      const std::size_t m = bp.elems.size();
      if (bp.is_array && np.is_array && m > 0 && np.elems.size() > m) {
        const Span bs{bp.elems.front().off, bp.elems.back().off + bp.elems.back().len - bp.elems.front().off};
        const Span ns{np.elems.front().off, np.elems[m - 1].off + np.elems[m - 1].len - np.elems.front().off};
        if (view(base.bytes, bs) == view(next.bytes, ns)) {
          out.push_back(static_cast<char>(kAppend));
          put_varint(out, *j);
          put_varint(out, np.elems.size() - m);
          for (std::size_t k = m; k < np.elems.size(); ++k) {
            put_varint(out, np.elems[k].len);
            out.append(view(next.bytes, np.elems[k]));
          }
          continue;
        }
      }
    }
    const Span w = whole(np);
    out.push_back(static_cast<char>(kNew));
    put_varint(out, w.len);
    out.append(view(next.bytes, w));
  }
  if (out.size() >= next.bytes.size()) return std::nullopt;
  // Only a change that gives back these very bytes is kept.
  try {
    if (delta::apply(base, out).bytes != next.bytes) return std::nullopt;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  return out;
}

Shaped apply(const Shaped& base, std::string_view change) {
  std::size_t pos = 0;
  if (change.size() < 2 || change[0] != 'D') bad("bad change");
  const auto kind = static_cast<Shaped::Kind>(change[1]);
  pos = 2;
  if (kind != base.kind || kind == Shaped::Kind::Opaque) bad("change does not fit its base");
  const bool map = kind == Shaped::Kind::Map;
  const std::uint64_t n = get_varint(change, pos);
  if (n > change.size()) bad("bad change");
  Shaped s;
  s.kind = kind;
  s.pieces.reserve(static_cast<std::size_t>(n));
  std::string& out = s.bytes;
  out.reserve(base.bytes.size() + change.size());
  put_header(out, kind, static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    if (pos >= change.size()) bad("truncated change");
    const auto op = static_cast<std::uint8_t>(change[pos++]);
    if (op == kSame || op == kAppend) {
      const std::uint64_t j = get_varint(change, pos);
      if (j >= base.pieces.size()) bad("change does not fit its base");
      const Piece& bp = base.pieces[static_cast<std::size_t>(j)];
      const std::size_t shift = out.size() - bp.key.off;
      if (op == kSame) {
        out.append(view(base.bytes, whole(bp)));
        Piece p = bp;
        p.key.off += shift;
        p.value.off += shift;
        for (auto& e : p.elems) e.off += shift;
        s.pieces.push_back(std::move(p));
        continue;
      }
      if (!bp.is_array) bad("change does not fit its base");
      const std::uint64_t added = get_varint(change, pos);
      if (added > change.size()) bad("bad change");
      Piece p;
      p.is_array = true;
      p.key = {out.size(), bp.key.len};
      out.append(view(base.bytes, bp.key));
      const std::size_t value_off = out.size();
      put_header(out, Shaped::Kind::Array, bp.elems.size() + static_cast<std::size_t>(added));
      p.elems.reserve(bp.elems.size() + static_cast<std::size_t>(added));
      if (!bp.elems.empty()) {
        const std::size_t from = bp.elems.front().off;
        const std::size_t moved = out.size() - from;
        out.append(base.bytes, from, bp.elems.back().off + bp.elems.back().len - from);
        for (Span e : bp.elems) p.elems.push_back({e.off + moved, e.len});
      }
      for (std::uint64_t k = 0; k < added; ++k) {
        const std::uint64_t len = get_varint(change, pos);
        if (len > change.size() - pos) bad("truncated change");
        const std::size_t at = out.size();
        out.append(change.substr(pos, static_cast<std::size_t>(len)));
        if (skip_value(out, at) != out.size()) bad("bad element in change");
        p.elems.push_back({at, static_cast<std::size_t>(len)});
        pos += static_cast<std::size_t>(len);
      }
      p.value = {value_off, out.size() - value_off};
      s.pieces.push_back(std::move(p));
      continue;
    }
    if (op != kNew) bad("bad change");
    const std::uint64_t len = get_varint(change, pos);
    if (len > change.size() - pos) bad("truncated change");
    const std::size_t at = out.size();
    out.append(change.substr(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
    std::size_t q = at;
    s.pieces.push_back(read_piece(out, q, map));
    if (q != out.size()) bad("bad entry in change");
  }
  if (pos != change.size()) bad("trailing bytes in change");
  return s;
}

std::string encode_outline(const Outline& o) {
  std::string out;
  out.push_back('S');
  out.push_back(static_cast<char>(o.kind));
  put_varint(out, o.refs.size());
  for (std::size_t i = 0; i < o.refs.size(); ++i) {
    if (o.kind == Shaped::Kind::Map) {
      put_varint(out, o.keys[i].size());
      out.append(o.keys[i]);
    }
    if (!o.refs[i].inlined.empty()) {
      out.push_back(2);
      put_varint(out, o.refs[i].inlined.size());
      out.append(o.refs[i].inlined);
      continue;
    }
    out.push_back(o.refs[i].array ? 1 : 0);
    put_varint(out, static_cast<std::uint64_t>(o.refs[i].list));
    put_varint(out, o.refs[i].count);
  }
  return out;
}

Outline decode_outline(std::string_view b) {
  if (b.size() < 2 || b[0] != 'S') bad("bad outline");
  Outline o;
  const auto kind = static_cast<std::uint8_t>(b[1]);
  if (kind > static_cast<std::uint8_t>(Shaped::Kind::Array)) bad("bad outline");
  o.kind = static_cast<Shaped::Kind>(kind);
  std::size_t pos = 2;
  const std::uint64_t n = get_varint(b, pos);
  if (n > b.size()) bad("bad outline");
  if (o.kind == Shaped::Kind::Opaque && n != 1) bad("bad outline");
  for (std::uint64_t i = 0; i < n; ++i) {
    if (o.kind == Shaped::Kind::Map) {
      const std::uint64_t len = get_varint(b, pos);
      if (len > b.size() - pos) bad("truncated outline");
      std::string key(b.substr(pos, static_cast<std::size_t>(len)));
      if (skip_value(key, 0) != key.size()) bad("bad key in outline");
      o.keys.push_back(std::move(key));
      pos += static_cast<std::size_t>(len);
    }
    if (pos >= b.size()) bad("truncated outline");
    const auto flag = static_cast<std::uint8_t>(b[pos++]);
    if (flag > 2) bad("bad outline");
    ListRef r;
    if (flag == 2) {
      const std::uint64_t len = get_varint(b, pos);
      if (len == 0 || len > b.size() - pos) bad("truncated outline");
      r.inlined = std::string(b.substr(pos, static_cast<std::size_t>(len)));
      if (skip_value(r.inlined, 0) != r.inlined.size()) bad("bad value in outline");
      pos += static_cast<std::size_t>(len);
      o.refs.push_back(std::move(r));
      continue;
    }
    r.array = flag == 1;
    const std::uint64_t list = get_varint(b, pos);
    if (list > static_cast<std::uint64_t>(INT64_MAX)) bad("bad outline");
    r.list = static_cast<std::int64_t>(list);
    r.count = get_varint(b, pos);
    if (!r.array && r.count != 1) bad("bad outline");
    if (r.array && o.kind == Shaped::Kind::Opaque) bad("bad outline");
    o.refs.push_back(r);
  }
  if (pos != b.size()) bad("trailing bytes in outline");
  return o;
}

std::string assemble(const Outline& o, const std::vector<std::vector<std::string_view>>& values) {
  if (values.size() != o.refs.size()) bad("values do not fit the outline");
  std::string out;
  std::size_t total = 16;
  for (const auto& v : values) {
    for (auto x : v) total += x.size();
  }
  out.reserve(total);
  if (o.kind == Shaped::Kind::Opaque) {
    if (!o.refs[0].inlined.empty()) {
      out.append(o.refs[0].inlined);
      return out;
    }
    if (values[0].size() != 1) bad("values do not fit the outline");
    out.append(values[0][0]);
    return out;
  }
  put_header(out, o.kind, o.refs.size());
  for (std::size_t i = 0; i < o.refs.size(); ++i) {
    if (o.kind == Shaped::Kind::Map) out.append(o.keys[i]);
    if (!o.refs[i].inlined.empty()) {
      if (!values[i].empty()) bad("values do not fit the outline");
      out.append(o.refs[i].inlined);
      continue;
    }
    if (values[i].size() != o.refs[i].count) bad("values do not fit the outline");
    if (o.refs[i].array) put_header(out, Shaped::Kind::Array, values[i].size());
    for (auto v : values[i]) out.append(v);
  }
  return out;
}

Outline outline(const Shaped* prev, const std::vector<ListRef>* prev_refs, const Shaped& next,
                std::int64_t& next_list, std::vector<ValueWrite>& writes) {
  const std::int64_t first_list = next_list;
  const std::size_t first_write = writes.size();
  Outline o;
  o.kind = next.kind;
  if (next.kind == Shaped::Kind::Opaque) {
    if (next.bytes.size() <= kInline) {
      o.refs.push_back(ListRef{0, 0, false, next.bytes});
      return o;
    }
    o.refs.push_back(ListRef{next_list++, 1, false, {}});
    writes.push_back(ValueWrite{o.refs.back().list, 0, next.bytes});
    return o;
  }
  const bool map = next.kind == Shaped::Kind::Map;
  const bool comparable = prev && prev_refs && prev->kind == next.kind && prev_refs->size() == prev->pieces.size();
  std::unordered_map<std::string_view, std::size_t> by_key;
  if (comparable && map) {
    for (std::size_t j = 0; j < prev->pieces.size(); ++j) by_key.emplace(view(prev->bytes, prev->pieces[j].key), j);
  }
  for (std::size_t i = 0; i < next.pieces.size(); ++i) {
    const Piece& np = next.pieces[i];
    if (map) o.keys.emplace_back(view(next.bytes, np.key));
    if (np.value.len <= kInline) {
      o.refs.push_back(ListRef{0, 0, np.is_array, std::string(view(next.bytes, np.value))});
      continue;
    }
    std::optional<std::size_t> j;
    if (comparable) {
      if (map) {
        if (auto it = by_key.find(view(next.bytes, np.key)); it != by_key.end()) j = it->second;
      } else if (i < prev->pieces.size()) {
        j = i;
      }
    }
    // An entry the last outline kept in itself has no list to take over.
    if (j && !(*prev_refs)[*j].inlined.empty()) j.reset();
    if (j) {
      const Piece& bp = prev->pieces[*j];
      const ListRef& br = (*prev_refs)[*j];
      if (!np.is_array && !br.array && view(prev->bytes, bp.value) == view(next.bytes, np.value)) {
        o.refs.push_back(br);
        continue;
      }
      const std::size_t m = bp.elems.size();
      if (np.is_array && br.array && bp.is_array && br.count == m && np.elems.size() >= m) {
        bool same = true;
        if (m > 0) {
          const Span bs{bp.elems.front().off, bp.elems.back().off + bp.elems.back().len - bp.elems.front().off};
          const Span ns{np.elems.front().off, np.elems[m - 1].off + np.elems[m - 1].len - np.elems.front().off};
          same = view(prev->bytes, bs) == view(next.bytes, ns);
        }
        if (same) {
          for (std::size_t k = m; k < np.elems.size(); ++k) writes.push_back(ValueWrite{br.list, k, view(next.bytes, np.elems[k])});
          o.refs.push_back(ListRef{br.list, np.elems.size(), true});
          continue;
        }
      }
    }
    ListRef r{next_list++, 0, np.is_array, {}};
    if (np.is_array) {
      for (std::size_t k = 0; k < np.elems.size(); ++k) writes.push_back(ValueWrite{r.list, k, view(next.bytes, np.elems[k])});
      r.count = np.elems.size();
    } else {
      writes.push_back(ValueWrite{r.list, 0, view(next.bytes, np.value)});
      r.count = 1;
    }
    o.refs.push_back(r);
  }
  // Only an outline that gives back these very bytes is kept. The entries'
  // bytes are next's own; the headers are rebuilt in their smallest forms.
  bool exact = true;
  {
    std::string h;
    put_header(h, next.kind, next.pieces.size());
    exact = h == std::string_view(next.bytes).substr(0, h.size());
  }
  for (std::size_t i = 0; exact && i < next.pieces.size(); ++i) {
    const Piece& np = next.pieces[i];
    if (!np.is_array || !o.refs[i].inlined.empty()) continue;
    std::string h;
    put_header(h, Shaped::Kind::Array, np.elems.size());
    const std::size_t value_header = (np.elems.empty() ? np.value.len : np.elems.front().off - np.value.off);
    exact = h == view(next.bytes, Span{np.value.off, value_header});
  }
  if (!exact) {
    writes.resize(first_write);
    next_list = first_list;
    Outline whole;
    whole.refs.push_back(ListRef{next_list++, 1, false, {}});
    writes.push_back(ValueWrite{whole.refs.back().list, 0, next.bytes});
    return whole;
  }
  return o;
}

}  // namespace qv::graph::delta
