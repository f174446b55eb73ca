// The key texts have their own writer: a fixed float form (shortest digits,
// fixed exponent thresholds, "e+13") that the JSON library's dump lacks, and
// keys must never change when that library does.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cache/backend.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "json/escape.hpp"

namespace qv::cache {

namespace {

// The length of the run at the start of `s` that needs no escape, in whole
// 16-byte blocks (a partial block is left to the caller).
std::size_t clean_blocks(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Unsigned "below 0x20" as a signed compare after flipping the top bit.
    const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmplt_epi8(_mm_xor_si128(v, bias), below));
    if (_mm_movemask_epi8(bad) != 0) break;
  }
#endif
  return i;
}

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs of characters that need no escape go in one append; clean blocks
  // of sixteen bytes and words of eight are skipped whole.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 16 <= s.size()) {
      const std::size_t clean = clean_blocks(s.substr(i));
      if (clean > 0) {
        i += clean;
        continue;
      }
    }
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!json::needs_escape8(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Shortest round-trip digits of `v` laid out by the exponent thresholds.
template <class F>
void put_float(std::string& out, F v, int min_plain, int max_plain) {
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp >= min_plain && exp <= max_plain) {
    const int n = static_cast<int>(digits.size());
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
}

void put_json(std::string& out, const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null: out += "null"; break;
    case core::Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case core::Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case core::Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case core::Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d)) {
        put_float(out, d, -5, 15);
      } else {
        out += "null";  // JSON has no spelling for these
      }
      break;
    }
    case core::Json::value_t::string: put_string(out, v.get_ref<const std::string&>()); break;
    case core::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        put_json(out, item);
      }
      out.push_back(']');
      break;
    }
    case core::Json::value_t::object: {
      // The object is a std::map: items come sorted by byte order of the names.
      out.push_back('{');
      bool first = true;
      for (const auto& [name, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        put_string(out, name);
        out.push_back(':');
        put_json(out, item);
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;  // binary and discarded values never reach a key
  }
}

void put_text_part(std::string& out, std::string_view text) {
  out += R"({"type":"text","text":)";
  put_string(out, text);
  out.push_back('}');
}

void put_part(std::string& out, const core::ContentPart& part) {
  if (const auto* text = part.as_text()) {
    put_text_part(out, text->text);
    return;
  }
  const auto& source = part.as_image()->source;
  if (const auto* url = source.as_url()) {
    out += R"({"type":"image","source":{"kind":"url","url":)";
    put_string(out, url->url);
  } else {
    const auto* b64 = source.as_base64();
    out += R"({"type":"image","source":{"kind":"base64","media_type":)";
    put_string(out, b64->media_type);
    out += R"(,"data":)";
    put_string(out, b64->data);
  }
  out += "}}";
}

void put_role(std::string& out, core::Role role) {
  out += R"({"role":)";
  put_string(out, core::role_name(role));
  out += R"(,"content":[)";
}

void put_message(std::string& out, const core::Message& m) {
  put_role(out, m.role);
  for (std::size_t i = 0; i < m.content.size(); ++i) {
    if (i) out.push_back(',');
    put_part(out, m.content[i]);
  }
  out.push_back(']');
  if (!m.tool_calls.empty()) {
    out += R"(,"tool_calls":[)";
    for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
      const auto& call = m.tool_calls[i];
      if (i) out.push_back(',');
      out += R"({"id":)";
      put_string(out, call.id);
      out += R"(,"name":)";
      put_string(out, call.name);
      out += R"(,"arguments":)";
      put_json(out, call.arguments);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (m.tool_call_id) {
    out += R"(,"tool_call_id":)";
    put_string(out, *m.tool_call_id);
  }
  if (m.name) {
    out += R"(,"name":)";
    put_string(out, *m.name);
  }
  if (m.cache) out += R"(,"cache":true)";
  out.push_back('}');
}

void put_option_float(std::string& out, const std::optional<float>& v) {
  if (v && std::isfinite(*v)) {
    put_float(out, *v, -6, 12);
  } else {
    out += "null";
  }
}

void put_option_json(std::string& out, const std::optional<core::Json>& v) {
  if (v) {
    put_json(out, *v);
  } else {
    out += "null";
  }
}

// The 8-byte little-endian length of what was appended to `out` after `at`,
// written into the 8 bytes reserved there.
void patch_size(std::string& out, std::size_t at) {
  const std::uint64_t n = out.size() - at - 8;
  for (int i = 0; i < 8; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

}  // namespace

namespace {

std::size_t messages_text_guess(const std::vector<core::Message>& messages) {
  std::size_t guess = 2;
  for (const auto& m : messages) {
    guess += 64;
    for (const auto& part : m.content)
      if (const auto* text = part.as_text()) guess += text->text.size() + 32;
  }
  return guess;
}

std::size_t messages_text_guess(const std::vector<TextMessage>& messages) {
  std::size_t guess = 2;
  for (const auto& m : messages) guess += 96 + m.text.size();
  return guess;
}

// As put_message of the message with one text part and nothing else.
void put_message(std::string& out, const TextMessage& m) {
  put_role(out, m.role);
  put_text_part(out, m.text);
  out += "]}";
}

template <class M>
void put_messages(std::string& out, const std::vector<M>& messages) {
  out.push_back('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out.push_back(',');
    put_message(out, messages[i]);
  }
  out.push_back(']');
}

void put_params(std::string& out, const core::ChatOptions& o);

}  // namespace

std::string key_messages_text(const std::vector<core::Message>& messages) {
  std::string out;
  out.reserve(messages_text_guess(messages));
  put_messages(out, messages);
  return out;
}

std::string key_params_text(const core::ChatOptions& o) {
  std::string out;
  put_params(out, o);
  return out;
}

namespace {

void put_params(std::string& out, const core::ChatOptions& o) {
  out += R"({"temperature":)";
  put_option_float(out, o.temperature);
  out += R"(,"top_p":)";
  put_option_float(out, o.top_p);
  out += R"(,"max_tokens":)";
  out += o.max_tokens ? std::to_string(*o.max_tokens) : "null";
  out += R"(,"stop":)";
  if (o.stop) {
    out.push_back('[');
    for (std::size_t i = 0; i < o.stop->size(); ++i) {
      if (i) out.push_back(',');
      put_string(out, (*o.stop)[i]);
    }
    out.push_back(']');
  } else {
    out += "null";
  }
  out += R"(,"seed":)";
  out += o.seed ? std::to_string(*o.seed) : "null";
  out += R"(,"tools":[)";
  for (std::size_t i = 0; i < o.tools.size(); ++i) {
    const auto& t = o.tools[i];
    if (i) out.push_back(',');
    out += R"({"name":)";
    put_string(out, t.name);
    out += R"(,"description":)";
    put_string(out, t.description);
    out += R"(,"parameters":)";
    put_json(out, t.parameters);
    out.push_back('}');
  }
  out += R"(],"response_format":)";
  put_option_json(out, o.response_format);
  out += R"(,"tool_choice":)";
  put_option_json(out, o.tool_choice);
  out.push_back('}');
}

}  // namespace

constexpr std::size_t kKeptKeyBuffer = std::size_t{256} << 10;

namespace {

// One buffer per thread for both message forms, kept between keys unless a
// huge one grew it.
thread_local std::string key_buffer;

template <class M>
std::string hashed_key(std::string_view model_id, const std::vector<M>& messages, const core::ChatOptions& options) {
  // The hashed bytes are laid out in one buffer and hashed in one update:
  // long texts then span whole chunks, which the hasher takes four at once.
  static constexpr std::string_view kPrefix("quorvane-cache-v1\0", 18);
  std::string& buf = key_buffer;
  struct Trim {
    std::string& buf;
    ~Trim() {
      buf.clear();
      if (buf.capacity() > kKeptKeyBuffer) std::string().swap(buf);
    }
  } trim{buf};
  buf.reserve(kPrefix.size() + model_id.size() + 1 + 16 + messages_text_guess(messages) + 256);
  buf += kPrefix;
  buf += model_id;
  buf.push_back('\0');
  const std::size_t messages_at = buf.size();
  buf.append(8, '\0');
  put_messages(buf, messages);
  patch_size(buf, messages_at);
  const std::size_t params_at = buf.size();
  buf.append(8, '\0');
  put_params(buf, options);
  patch_size(buf, params_at);
  crypto::Blake3 h;
  h.update(buf);
  return h.hex();
}

}  // namespace

std::string llm_cache_key(std::string_view model_id, const std::vector<core::Message>& messages,
                          const core::ChatOptions& options) {
  return hashed_key(model_id, messages, options);
}

std::string llm_cache_key(std::string_view model_id, const std::vector<TextMessage>& messages,
                          const core::ChatOptions& options) {
  return hashed_key(model_id, messages, options);
}

std::string embedding_cache_key(std::string_view model_id, std::string_view text) {
  crypto::Blake3 h;
  h.update(model_id);
  h.update(std::string_view("\0", 1));
  h.update(text);
  return h.hex();
}

void embedding_cache_keys(std::string_view model_id, std::span<const std::string_view> texts, char* out) {
  std::string head(model_id);
  head.push_back('\0');
  std::vector<std::array<std::uint8_t, 32>> digests(texts.size());
  crypto::blake3_each(head, texts, digests.data());
  for (std::size_t i = 0; i < digests.size(); ++i) crypto::hex_lower_to(digests[i], out + 64 * i);
}

}  // namespace qv::cache
