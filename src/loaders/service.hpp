// What the hosted-service loaders share: one blocking client per load with
// the loader's fixed headers, JSON replies through the strict reader, the
// status texts, the capped document list and the URL pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/blocking.hpp"
#include "json/reader.hpp"
#include "loaders/loader.hpp"
#include "trace/trace.hpp"

namespace qv::loaders::service {

// The error bodies quoted in failure texts stop here.
inline constexpr std::size_t kErrorBodyLimit = std::size_t{64} << 10;

// The documents of one load under an optional cap.
class CappedList {
 public:
  explicit CappedList(std::optional<std::uint64_t> cap) : cap_(cap) {}
  // The cap is reached: nothing more is fetched.
  bool full() const noexcept { return cap_ && docs_.size() >= *cap_; }
  // Appends and tells whether the cap is now reached.
  bool push(Document doc) {
    docs_.push_back(std::move(doc));
    return full();
  }
  // How many more fit, at most `page`.
  std::uint64_t room(std::uint64_t page) const noexcept {
    if (!cap_) return page;
    const std::uint64_t left = *cap_ > docs_.size() ? *cap_ - docs_.size() : 0;
    return left < page ? left : page;
  }
  std::size_t size() const noexcept { return docs_.size(); }
  std::vector<Document> take() { return std::move(docs_); }

 private:
  std::optional<std::uint64_t> cap_;
  std::vector<Document> docs_;
};

// A reply whose status was read, and its body when it was 2xx.
struct Fetched {
  int status = 0;
  std::string body;
};

// A reply body as JSON through the strict reader (depth-limited); a body
// that does not parse is LoaderError::http naming the URL without its query.
json::Value parse_json(std::string_view body, std::string_view url);

// A body as text: kept as is when it is valid UTF-8 (no copy), else with
// each malformed sequence replaced.
std::string text_of(std::string bytes);

// The reply's status text ("404 Not Found") for error messages.
std::string status_text(int status);

// The error of a JSON reply that is not the array it should be.
LoaderError not_an_array(std::string_view url);

class Session {
 public:
  // Failures are LoaderError::http.
  static Session open(std::chrono::seconds timeout, std::optional<std::string> user_agent, http::Headers headers);

  // A GET (or, with a method, any request) whose body is read up to
  // `max_body`: a 2xx body whole, another status's body as error text (up
  // to kErrorBodyLimit, "" when unreadable). Transport failures and a 2xx
  // body over the cap throw LoaderError::http.
  Fetched fetch(std::string_view url, std::string_view method = "GET", std::string body = {},
                const http::Headers& extra = {}, std::size_t max_body = http::blocking::kDefaultMaxBody) const;

  // As fetch, but over `max_body` the reply is dropped unread: none.
  std::optional<Fetched> fetch_bounded(std::string_view url, std::size_t max_body) const;

  // A GET whose 2xx reply is JSON; another status throws
  // LoaderError::other(describe(status_line, body)).
  template <class Describe>
  json::Value get_json(std::string_view url, Describe&& describe) const {
    Fetched f = fetch(url);
    if (f.status < 200 || f.status > 299) throw refused(f, describe);
    return parse_json(f.body, url);
  }

  // As get_json, for a reply that must be a JSON array: anything else is
  // LoaderError::http naming the URL without its query.
  template <class Describe>
  json::Value get_array(std::string_view url, Describe&& describe) const {
    json::Value v = get_json(url, std::forward<Describe>(describe));
    if (!v.is_array()) throw not_an_array(url);
    return v;
  }

  template <class Describe>
  static LoaderError refused(const Fetched& f, Describe&& describe);

 private:
  Session(http::blocking::Client client, http::Headers headers) : client_(std::move(client)), headers_(std::move(headers)) {}
  http::blocking::Client client_;
  http::Headers headers_;
};

template <class Describe>
LoaderError Session::refused(const Fetched& f, Describe&& describe) {
  return LoaderError::other(describe(status_text(f.status), f.body));
}

// The texts percent-encoded and joined by ",", as a list query value.
std::string encoded_list(const std::vector<std::string>& items);

// `url_component` with "." and ".." sent as %2E, so they stay one segment
// and never walk the path.
std::string path_segment(std::string_view text);

// application/x-www-form-urlencoded value: blank as "+", "*-._" kept.
std::string form_encode(std::string_view text);

// The member `key` of an object, or null.
const json::Value* member(const json::Value& v, std::string_view key);
// The value at the nested members `keys`, or null.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> keys);
// The member's string, or "" when missing or not a string.
std::string string_of(const json::Value& v, std::string_view key);
std::string string_at(const json::Value& v, std::initializer_list<std::string_view> keys);
// A non-negative integer member.
std::optional<std::uint64_t> unsigned_of(const json::Value& v, std::string_view key);
// An integer member that fits 64 signed bits.
std::optional<std::int64_t> integer_of(const json::Value& v, std::string_view key);

// Emits a warning under "quorvane_loaders::{service}" (no secrets).
void warn(std::string_view target, std::string_view message, std::initializer_list<trace::Field> fields = {});

}  // namespace qv::loaders::service
