#include "crypto/sigv4.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "crypto/digest.hpp"
#include "crypto/encoding.hpp"

namespace qv::crypto {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm),
// valid on both sides of the epoch.
Civil civil_from(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t).time_since_epoch().count();
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60)};
}

std::string short_date_of(const Civil& c) {
  if (c.year < 0 || c.year > 9999) return fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
  char buf[8];
  auto put = [&](int at, unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<unsigned>(c.year), 4);
  put(4, c.month, 2);
  put(6, c.day, 2);
  return std::string(buf, sizeof buf);
}

std::string long_date_of(const Civil& c) {
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  std::string out = short_date_of(c);
  const unsigned hms[3] = {c.hour, c.minute, c.second};
  out.push_back('T');
  for (unsigned v : hms) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
  out.push_back('Z');
  return out;
}

// Length of a Unicode White_Space character encoded at the front (or, with
// `back`, the end) of `s`; 0 when there is none.
std::size_t white_space_len(std::string_view s, bool back) {
  if (s.empty()) return 0;
  auto cp_at = [&](std::size_t len) -> std::uint32_t {
    if (s.size() < len) return 0xFFFFFFFF;
    const auto* p = reinterpret_cast<const unsigned char*>(back ? s.data() + s.size() - len : s.data());
    if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFFFFFF;
    if (len == 2) return (p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80 ? ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3F)
                                                                       : 0xFFFFFFFF;
    if ((p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
    }
    return 0xFFFFFFFF;
  };
  auto is_ws = [](std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
  };
  // All White_Space characters encode in one to three bytes.
  for (std::size_t len = 1; len <= 3; ++len) {
    if (is_ws(cp_at(len))) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = white_space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_len(s, true)) s.remove_suffix(n);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string amz_long_date(std::chrono::system_clock::time_point t) { return long_date_of(civil_from(t)); }

std::string aws_uri_encode(std::string_view text, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || (c == '/' && !encode_slash);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string sigv4_signing_key(std::string_view secret_access_key, std::string_view short_date,
                              std::string_view region, std::string_view service) {
  auto as_view = [](const Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const std::string first = "AWS4" + std::string(secret_access_key);
  const auto k_date = hmac_sha256(first, short_date);
  const auto k_region = hmac_sha256(as_view(k_date), region);
  const auto k_service = hmac_sha256(as_view(k_region), service);
  const auto k_signing = hmac_sha256(as_view(k_service), "aws4_request");
  return std::string(as_view(k_signing));
}

namespace {

// The derived key changes once a day per secret, region and service; each
// thread keeps its last one so a stream of requests skips four HMACs each.
const std::string& cached_signing_key(std::string_view secret, std::string_view short_date, std::string_view region,
                                      std::string_view service) {
  struct Last {
    std::string secret, date, region, service, key;
  };
  thread_local Last last;
  if (last.key.empty() || last.secret != secret || last.date != short_date || last.region != region ||
      last.service != service) {
    last.key = sigv4_signing_key(secret, short_date, region, service);
    last.secret.assign(secret);
    last.date.assign(short_date);
    last.region.assign(region);
    last.service.assign(service);
  }
  return last.key;
}

}  // namespace

SigV4Details sigv4_sign_details(const AwsCredentials& credentials, const SigV4Request& request) {
  const Civil civil = civil_from(request.timestamp);
  const std::string long_date = long_date_of(civil);
  const std::string short_date = short_date_of(civil);
  const std::string payload_hash = hex_lower(sha256(request.payload));

  // Views into the request, the credentials and `lowered`, which is sized
  // up front so that its strings never move.
  std::vector<std::string> lowered;
  lowered.reserve(request.headers.size());
  std::vector<std::pair<std::string_view, std::string_view>> list;
  list.reserve(4 + request.headers.size());
  list.emplace_back("host", request.host);
  list.emplace_back("x-amz-content-sha256", payload_hash);
  list.emplace_back("x-amz-date", long_date);
  if (credentials.session_token) list.emplace_back("x-amz-security-token", *credentials.session_token);
  for (const auto& [name, value] : request.headers) {
    list.emplace_back(lowered.emplace_back(lower_ascii(name)), trim_unicode(value));
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string signed_headers;
  std::size_t headers_size = 0;
  for (const auto& [name, value] : list) {
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers.append(name);
    headers_size += name.size() + value.size() + 2;
  }

  SigV4Details d;
  std::string& canonical = d.canonical_request;
  canonical.reserve(request.method.size() + request.path.size() + request.query.size() + headers_size +
                    signed_headers.size() + payload_hash.size() + 8);
  canonical.append(upper_ascii(request.method)).push_back('\n');
  canonical.append(request.path).push_back('\n');
  canonical.append(request.query).push_back('\n');
  for (const auto& [name, value] : list) canonical.append(name).append(":").append(value).push_back('\n');
  canonical.push_back('\n');
  canonical.append(signed_headers).push_back('\n');
  canonical.append(payload_hash);

  std::string scope;
  scope.reserve(short_date.size() + request.region.size() + request.service.size() + 16);
  scope.append(short_date).append("/").append(request.region).append("/").append(request.service).append(
      "/aws4_request");
  const std::string canonical_hash = hex_lower(sha256(canonical));
  std::string& to_sign = d.string_to_sign;
  to_sign.reserve(17 + long_date.size() + scope.size() + canonical_hash.size() + 2);
  to_sign.append("AWS4-HMAC-SHA256\n").append(long_date).append("\n").append(scope).append("\n").append(
      canonical_hash);
  const std::string& key = cached_signing_key(credentials.secret_access_key, short_date, request.region, request.service);
  d.signature = hex_lower(hmac_sha256(key, to_sign));

  std::string& auth = d.headers.authorization;
  auth.reserve(40 + credentials.access_key_id.size() + scope.size() + signed_headers.size() + d.signature.size());
  auth.append("AWS4-HMAC-SHA256 Credential=")
      .append(credentials.access_key_id)
      .append("/")
      .append(scope)
      .append(", SignedHeaders=")
      .append(signed_headers)
      .append(", Signature=")
      .append(d.signature);
  d.signed_headers = std::move(signed_headers);
  d.headers.x_amz_date = long_date;
  d.headers.x_amz_content_sha256 = payload_hash;
  d.headers.x_amz_security_token = credentials.session_token;
  return d;
}

SigV4Headers sigv4_sign(const AwsCredentials& credentials, const SigV4Request& request) {
  return std::move(sigv4_sign_details(credentials, request).headers);
}

}  // namespace qv::crypto
