#include "loaders/service.hpp"

#include <fmt/format.h>

#include "http/status.hpp"
#include "loaders/web.hpp"
#include "text/unicode.hpp"

namespace qv::loaders::service {

Session Session::open(std::chrono::seconds timeout, std::optional<std::string> user_agent, http::Headers headers) {
  try {
    http::blocking::Options options;
    options.timeout = timeout;
    options.user_agent = std::move(user_agent);
    return Session(http::blocking::Client::create(std::move(options)), std::move(headers));
  } catch (const http::HttpError& e) {
    throw LoaderError::http(e.text());
  }
}

Fetched Session::fetch(std::string_view url, std::string_view method, std::string body, const http::Headers& extra,
                       std::size_t max_body) const {
  try {
    http::Headers headers = headers_;
    headers.insert(headers.end(), extra.begin(), extra.end());
    http::blocking::Reply reply = method == "GET" ? client_.get(url, headers, max_body)
                                                  : client_.send(method, url, headers, std::move(body));
    Fetched f;
    f.status = reply.status();
    if (f.status < 200 || f.status > 299) {
      try {
        f.body = body_text(reply.body_prefix(kErrorBodyLimit));
      } catch (const http::HttpError&) {
      }
      return f;
    }
    f.body = reply.body();
    return f;
  } catch (const http::HttpError& e) {
    throw LoaderError::http(e.text());
  }
}

std::optional<Fetched> Session::fetch_bounded(std::string_view url, std::size_t max_body) const {
  try {
    http::blocking::Reply reply = client_.get(url, headers_, max_body);
    Fetched f;
    f.status = reply.status();
    if (f.status < 200 || f.status > 299) {
      try {
        f.body = body_text(reply.body_prefix(kErrorBodyLimit));
      } catch (const http::HttpError&) {
      }
      return f;
    }
    // A declared length over the cap is refused before any byte is read.
    if (auto length = reply.header("content-length"))
      if (auto n = parse_decimal_u64(*length); n && *n > max_body) return std::nullopt;
    try {
      f.body = reply.body();
    } catch (const http::HttpError& e) {
      if (e.kind() == http::HttpError::Kind::TooLarge) return std::nullopt;
      throw;
    }
    return f;
  } catch (const http::HttpError& e) {
    throw LoaderError::http(e.text());
  }
}

std::string text_of(std::string bytes) {
  if (text::is_valid_utf8(bytes)) return bytes;
  return body_text(bytes);
}

std::string status_text(int status) { return http::status_line(status); }

json::Value parse_json(std::string_view body, std::string_view url) {
  try {
    return json::parse(body);
  } catch (const json::JsonError& e) {
    throw LoaderError::http(
        fmt::format("error decoding the JSON body of {}: {}", http::blocking::redacted_url(url), e.what()));
  }
}

LoaderError not_an_array(std::string_view url) {
  return LoaderError::http(
      fmt::format("error decoding the JSON body of {}: expected an array", http::blocking::redacted_url(url)));
}

std::string encoded_list(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += percent_encode(item);
  }
  return out;
}

std::string path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (std::string_view k : keys) {
    cur = member(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string string_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::string string_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* m = at(v, keys);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<std::uint64_t> unsigned_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  const auto i = m->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::int64_t> integer_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return m->get<std::int64_t>();
}

void warn(std::string_view target, std::string_view message, std::initializer_list<trace::Field> fields) {
  if (trace::enabled(trace::Level::Warn, target)) trace::event(trace::Level::Warn, target, message, fields);
}

}  // namespace qv::loaders::service
