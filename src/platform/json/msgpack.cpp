#include "json/msgpack.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "text/unicode.hpp"

namespace qv::json::msgpack {

namespace {

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void Encoder::nil() { out_.push_back(0xc0); }

void Encoder::boolean(bool v) { out_.push_back(v ? 0xc3 : 0xc2); }

void Encoder::uint(std::uint64_t v) {
  if (v < 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    out_.push_back(0xcc);
    put_be(out_, v, 1);
  } else if (v <= 0xffff) {
    out_.push_back(0xcd);
    put_be(out_, v, 2);
  } else if (v <= 0xffffffffULL) {
    out_.push_back(0xce);
    put_be(out_, v, 4);
  } else {
    out_.push_back(0xcf);
    put_be(out_, v, 8);
  }
}

void Encoder::sint(std::int64_t v) {
  if (v >= 0) {
    uint(static_cast<std::uint64_t>(v));
  } else if (v >= -32) {
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v >= -128) {
    out_.push_back(0xd0);
    put_be(out_, static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768) {
    out_.push_back(0xd1);
    put_be(out_, static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out_.push_back(0xd2);
    put_be(out_, static_cast<std::uint64_t>(v), 4);
  } else {
    out_.push_back(0xd3);
    put_be(out_, static_cast<std::uint64_t>(v), 8);
  }
}

void Encoder::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  out_.push_back(0xcb);
  put_be(out_, bits, 8);
}

void Encoder::str(std::string_view v) {
  const std::size_t n = v.size();
  if (n < 32) {
    out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    out_.push_back(0xd9);
    put_be(out_, n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(0xda);
    put_be(out_, n, 2);
  } else {
    out_.push_back(0xdb);
    put_be(out_, n, 4);
  }
  out_.insert(out_.end(), v.begin(), v.end());
}

void Encoder::bin(std::span<const std::uint8_t> v) {
  const std::size_t n = v.size();
  if (n <= 0xff) {
    out_.push_back(0xc4);
    put_be(out_, n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(0xc5);
    put_be(out_, n, 2);
  } else {
    out_.push_back(0xc6);
    put_be(out_, n, 4);
  }
  out_.insert(out_.end(), v.begin(), v.end());
}

void Encoder::array_header(std::size_t n) {
  if (n < 16) {
    out_.push_back(static_cast<std::uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    out_.push_back(0xdc);
    put_be(out_, n, 2);
  } else {
    out_.push_back(0xdd);
    put_be(out_, n, 4);
  }
}

void Encoder::map_header(std::size_t n) {
  if (n < 16) {
    out_.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    out_.push_back(0xde);
    put_be(out_, n, 2);
  } else {
    out_.push_back(0xdf);
    put_be(out_, n, 4);
  }
}

void Encoder::value(const nlohmann::json& root) {
  using T = nlohmann::json::value_t;
  // Iterative: depth is bounded only by the value itself.
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  const nlohmann::json* cur = &root;
  for (;;) {
    if (cur != nullptr) {
      switch (cur->type()) {
        case T::null:
        case T::discarded: nil(); break;
        case T::boolean: boolean(cur->get<bool>()); break;
        case T::number_unsigned: uint(cur->get<std::uint64_t>()); break;
        case T::number_integer: sint(cur->get<std::int64_t>()); break;
        case T::number_float: {
          const double d = cur->get<double>();
          if (std::isfinite(d)) f64(d);
          else nil();
          break;
        }
        case T::string: str(cur->get_ref<const std::string&>()); break;
        case T::binary: bin(cur->get_binary()); break;
        case T::array:
          array_header(cur->size());
          stack.push_back({cur, cur->cbegin()});
          break;
        case T::object:
          map_header(cur->size());
          stack.push_back({cur, cur->cbegin()});
          break;
      }
      cur = nullptr;
    }
    if (stack.empty()) return;
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      stack.pop_back();
      continue;
    }
    if (f.container->is_object()) str(f.it.key());
    cur = &*f.it;
    ++f.it;
  }
}

void append(Bytes& out, const nlohmann::json& v) { Encoder(out).value(v); }

Bytes encode(const nlohmann::json& v) {
  Bytes out;
  // Small values (a graph state saved every superstep) then grow the buffer
  // once instead of byte by byte through every doubling.
  out.reserve(64);
  append(out, v);
  return out;
}

// ---- Decoding ----

namespace {

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> in, unsigned max_depth) : in_(in), max_depth_(max_depth) {}

  nlohmann::json value(unsigned depth) {
    const std::uint8_t b = byte();
    if (b <= 0x7f) return nlohmann::json(static_cast<std::uint64_t>(b));
    if (b >= 0xe0) return nlohmann::json(static_cast<std::int64_t>(static_cast<std::int8_t>(b)));
    if ((b & 0xe0) == 0xa0) return string(b & 0x1f);
    if ((b & 0xf0) == 0x90) return array(b & 0x0f, depth);
    if ((b & 0xf0) == 0x80) return map(b & 0x0f, depth);
    switch (b) {
      case 0xc0: return nullptr;
      case 0xc2: return false;
      case 0xc3: return true;
      case 0xcc: return nlohmann::json(be(1));
      case 0xcd: return nlohmann::json(be(2));
      case 0xce: return nlohmann::json(be(4));
      case 0xcf: return nlohmann::json(be(8));
      case 0xd0: return integer(static_cast<std::int8_t>(be(1)));
      case 0xd1: return integer(static_cast<std::int16_t>(be(2)));
      case 0xd2: return integer(static_cast<std::int32_t>(be(4)));
      case 0xd3: return integer(static_cast<std::int64_t>(be(8)));
      case 0xca: {
        const std::uint32_t bits = static_cast<std::uint32_t>(be(4));
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return number(static_cast<double>(f));
      }
      case 0xcb: {
        const std::uint64_t bits = be(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return number(d);
      }
      case 0xd9: return string(be(1));
      case 0xda: return string(be(2));
      case 0xdb: return string(be(4));
      case 0xdc: return array(be(2), depth);
      case 0xdd: return array(be(4), depth);
      case 0xde: return map(be(2), depth);
      case 0xdf: return map(be(4), depth);
      case 0xc4:
      case 0xc5:
      case 0xc6: fail(fmt::format("unsupported bin format 0x{:02x} at byte {}", b, pos_ - 1));
      case 0xc7:
      case 0xc8:
      case 0xc9:
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8: fail(fmt::format("unsupported ext format 0x{:02x} at byte {}", b, pos_ - 1));
      default: fail(fmt::format("reserved byte 0x{:02x} at byte {}", b, pos_ - 1));
    }
  }

  std::size_t pos() const { return pos_; }
  std::size_t size() const { return in_.size(); }

 private:
  [[noreturn]] static void fail(std::string msg) { throw DecodeError(std::move(msg)); }

  void need(std::size_t n) const {
    if (in_.size() - pos_ < n) fail("unexpected end of input");
  }

  std::uint8_t byte() {
    need(1);
    return in_[pos_++];
  }

  std::uint64_t be(int n) {
    need(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  static nlohmann::json integer(std::int64_t v) {
    if (v >= 0) return nlohmann::json(static_cast<std::uint64_t>(v));
    return nlohmann::json(v);
  }

  static nlohmann::json number(double d) {
    if (!std::isfinite(d)) return nullptr;
    return nlohmann::json(d);
  }

  std::string raw_string(std::uint64_t n) {
    need(static_cast<std::size_t>(n));
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(n));
    if (!text::is_valid_utf8(s)) fail(fmt::format("invalid UTF-8 in string at byte {}", pos_));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  nlohmann::json string(std::uint64_t n) { return nlohmann::json(raw_string(n)); }

  void enter(unsigned depth) const {
    if (depth + 1 > max_depth_) fail(fmt::format("depth limit of {} exceeded", max_depth_));
  }

  nlohmann::json array(std::uint64_t n, unsigned depth) {
    enter(depth);
    // Every element takes at least one byte: a count beyond the input is
    // rejected before anything is reserved.
    if (n > in_.size() - pos_) fail("unexpected end of input");
    nlohmann::json arr = nlohmann::json::array();
    arr.get_ref<nlohmann::json::array_t&>().reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) arr.push_back(value(depth + 1));
    return arr;
  }

  nlohmann::json map(std::uint64_t n, unsigned depth) {
    enter(depth);
    if (n > (in_.size() - pos_) / 2) fail("unexpected end of input");
    nlohmann::json obj = nlohmann::json::object();
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t b = byte();
      std::uint64_t len = 0;
      if ((b & 0xe0) == 0xa0) len = b & 0x1f;
      else if (b == 0xd9) len = be(1);
      else if (b == 0xda) len = be(2);
      else if (b == 0xdb) len = be(4);
      else fail(fmt::format("map key is not a string at byte {}", pos_ - 1));
      std::string key = raw_string(len);
      obj[std::move(key)] = value(depth + 1);
    }
    return obj;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  unsigned max_depth_;
};

}  // namespace

nlohmann::json decode(std::span<const std::uint8_t> bytes, DecodeOptions options) {
  Decoder d(bytes, options.max_depth);
  nlohmann::json v = d.value(0);
  if (!options.allow_trailing && d.pos() != d.size()) {
    throw DecodeError(fmt::format("trailing bytes after the value at byte {}", d.pos()));
  }
  return v;
}

}  // namespace qv::json::msgpack
