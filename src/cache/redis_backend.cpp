#include "cache/redis_backend.hpp"

#include <charconv>

#include "cache/record.hpp"
#include "core/error.hpp"

namespace qv::cache {

namespace {

[[noreturn]] void fail(const std::string& description) { throw Error::other("redis cache: " + description); }

// Runs one request; client failures and server error replies become the
// store's error.
asio::awaitable<redis::Reply> ask(const std::shared_ptr<redis::Connection>& conn, std::vector<std::string> args) {
  redis::Reply r;
  try {
    auto op = conn->request(std::move(args));
    r = co_await std::move(op);
  } catch (const redis::RedisError& e) {
    fail(e.text());
  }
  if (r.type == redis::Reply::Type::Error)
    fail(redis::RedisError("An error was signalled by the server", "ResponseError", r.text).text());
  co_return r;
}

std::string entry_key(std::string_view key) {
  std::string k(kRedisKeyPrefix);
  k += key;
  return k;
}

}  // namespace

asio::awaitable<std::shared_ptr<RedisStore>> RedisStore::connect(std::string url, redis::RetryPolicy policy) {
  std::shared_ptr<redis::Connection> conn;
  try {
    auto op = redis::Connection::connect(std::move(url), policy);
    conn = co_await std::move(op);
  } catch (const redis::RedisError& e) {
    fail(e.text());
  }
  co_return std::make_shared<RedisStore>(std::move(conn));
}

asio::awaitable<std::optional<core::ChatResponse>> RedisStore::get(std::string_view key) const {
  std::vector<std::string> cmd = {"GET", entry_key(key)};
  auto op = ask(conn_, std::move(cmd));
  redis::Reply r = co_await std::move(op);
  if (r.type == redis::Reply::Type::Nil) co_return std::nullopt;
  if (!r.is_string()) fail(redis::type_error("GET did not answer a string").text());
  try {
    co_return decode_cached_response(r.text);
  } catch (const RecordError& e) {
    fail(e.what());
  }
}

asio::awaitable<void> RedisStore::remove(std::string_view key) const {
  std::vector<std::string> cmd = {"DEL", entry_key(key)};
  auto op = ask(conn_, std::move(cmd));
  co_await std::move(op);
}

asio::awaitable<void> RedisStore::clear() const {
  std::string pattern(kRedisKeyPrefix);
  pattern += '*';
  std::string cursor = "0";
  do {
    std::vector<std::string> scan = {"SCAN", cursor, "MATCH", pattern, "COUNT", "500"};
    auto scanning = ask(conn_, std::move(scan));
    redis::Reply page = co_await std::move(scanning);
    if (page.type != redis::Reply::Type::Array || page.elements.size() != 2 || !page.elements[0].is_string() ||
        page.elements[1].type != redis::Reply::Type::Array)
      fail(redis::type_error("SCAN did not answer a cursor and a list of keys").text());
    std::uint64_t next = 0;
    const std::string& c = page.elements[0].text;
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), next);
    if (c.empty() || ec != std::errc() || p != c.data() + c.size())
      fail(redis::type_error("SCAN cursor is not an unsigned integer").text());
    std::vector<std::string> del = {"DEL"};
    for (redis::Reply& k : page.elements[1].elements) {
      if (!k.is_string()) fail(redis::type_error("SCAN key is not a string").text());
      del.push_back(std::move(k.text));  // names go back as the bytes they are, UTF-8 or not
    }
    if (del.size() > 1) {
      auto deleting = ask(conn_, std::move(del));
      co_await std::move(deleting);
    }
    cursor = std::to_string(next);
  } while (cursor != "0");
}

}  // namespace qv::cache
