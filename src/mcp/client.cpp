#include "mcp/client.hpp"

#include <set>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "json/writer.hpp"
#include "rt/time.hpp"
#include "trace/trace.hpp"

namespace qv::mcp {

namespace {

void log_notification(const Json& message) {
  if (!trace::enabled(trace::Level::Debug, kTraceTarget)) return;
  std::string method = "none";
  if (message.is_object())
    if (auto m = message.find("method"); m != message.end()) method = m->is_string() ? m->get<std::string>() : m->dump();
  trace::event(trace::Level::Debug, kTraceTarget, "mcp: notification ignored", {{"method", method}});
}

}  // namespace

std::optional<Json> route_message(Pending& pending, Json message, std::optional<std::uint64_t>* delivered) {
  if (message.is_object()) {
    auto id = message.find("id");
    const bool has_method = message.contains("method");
    if (has_method && id != message.end()) {
      // A request of the server; never taken as a response.
      Json reply = Json::object();
      reply["id"] = *id;
      reply["jsonrpc"] = "2.0";
      auto m = message.find("method");
      if (m->is_string() && m->get<std::string>() == "ping") {
        reply["result"] = Json::object();
      } else {
        const std::string name = m->is_string() ? m->get<std::string>() : std::string();
        reply["error"] = {{"code", -32601}, {"message", "method not found: " + name}};
      }
      return reply;
    }
    if (!has_method && id != message.end() && id->is_number_unsigned()) {
      const auto key = id->get<std::uint64_t>();
      rt::OneshotSender<Outcome> sender;
      {
        std::lock_guard lk(pending.mu);
        auto it = pending.waiting.find(key);
        if (it == pending.waiting.end()) return std::nullopt;  // late or unknown: dropped quietly
        sender = std::move(it->second);
        pending.waiting.erase(it);
      }
      auto outcome = decode_outcome(message);
      sender.send(std::move(outcome));
      if (delivered) *delivered = key;
      return std::nullopt;
    }
  }
  log_notification(message);
  return std::nullopt;
}

void fail_pending(Pending& pending, const McpError& error) {
  std::unordered_map<std::uint64_t, rt::OneshotSender<Outcome>> all;
  {
    std::lock_guard lk(pending.mu);
    all.swap(pending.waiting);
  }
  for (auto& [id, sender] : all) sender.send(Outcome(error));
}

std::optional<std::chrono::nanoseconds> Client::timeout() const noexcept {
  const std::uint64_t s = timeout_s_.load();
  // Beyond a century no deadline is representable in practice: no limit.
  if (s > 100ull * 365 * 24 * 3600) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s) * 1'000'000'000);
}

std::chrono::nanoseconds Client::timeout_for_text() const noexcept {
  auto t = timeout();
  return t ? *t : std::chrono::nanoseconds::max();
}

namespace {

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const qv::Error& err) {
    return err.kind() == ErrorKind::Cancelled;
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A withdrawal is told within this (or the client's shorter timeout): the
// caller has stopped waiting and an unresponsive server must not hold it.
constexpr std::chrono::nanoseconds kWithdrawLimit = std::chrono::seconds(2);

}  // namespace

asio::awaitable<Json> Client::request(std::string method, Json params) {
  // The initialize request is never withdrawn.
  const bool withdrawable = method != "initialize";
  std::uint64_t id = 0;
  std::exception_ptr stopped;
  try {
    auto exchange = numbered_request(std::move(method), std::move(params), id);
    co_return co_await std::move(exchange);
  } catch (...) {
    stopped = std::current_exception();
  }
  if (id == 0 || !is_cancellation(stopped)) std::rethrow_exception(stopped);
  {
    std::lock_guard lk(pending_->mu);
    pending_->waiting.erase(id);
  }
  if (withdrawable) {
    // Told although the caller was cancelled: that cancellation is what is told.
    const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::this_coro::reset_cancellation_state();
    auto telling = withdraw(id);
    co_await std::move(telling);
    co_await asio::this_coro::throw_if_cancelled(throw_before);
  }
  std::rethrow_exception(stopped);
}

asio::awaitable<void> Client::withdraw(std::uint64_t id) {
  std::chrono::nanoseconds limit = kWithdrawLimit;
  if (auto t = timeout(); t && t->count() > 0 && *t < limit) limit = *t;
  try {
    Json params = {{"requestId", id}, {"reason", "cancelled by the client"}};
    auto sending = transport_->send(json::dump_compact(make_request(std::nullopt, "notifications/cancelled", std::move(params))),
                                    std::nullopt, limit);
    co_await std::move(sending);
  } catch (...) {
    // The server gone or stuck: the request is withdrawn on this side all the same.
  }
}

asio::awaitable<Json> Client::numbered_request(std::string method, Json params, std::uint64_t& id) {
  auto [tx, rx] = rt::oneshot<Outcome>();
  {
    std::lock_guard lk(pending_->mu);
    id = pending_->next_id++;
    pending_->waiting[id] = std::move(tx);
  }
  auto remove_entry = [&] {
    std::lock_guard lk(pending_->mu);
    pending_->waiting.erase(id);
  };
  const auto limit = timeout();
  std::string text;
  try {
    text = json::dump_compact(make_request(id, method.c_str(), std::move(params)));
  } catch (const std::exception& e) {
    remove_entry();
    throw McpFailure{McpError::transport(std::string("serialize: ") + e.what())};
  }
  // A zero timeout leaves the exchange itself unbounded.
  std::optional<std::chrono::nanoseconds> send_limit = limit;
  if (send_limit && send_limit->count() == 0) send_limit.reset();
  try {
    auto sending = transport_->send(std::move(text), id, send_limit);
    co_await std::move(sending);
  } catch (const McpFailure& f) {
    remove_entry();
    if (f.error.kind() == McpError::Kind::Timeout) throw McpFailure{McpError::timeout(timeout_for_text())};
    throw;
  } catch (...) {
    remove_entry();
    throw;
  }
  auto take = [&](Outcome o) -> Json {
    if (auto* e = std::get_if<McpError>(&o)) throw McpFailure{*e};
    return std::get<Json>(std::move(o));
  };
  if (auto ready = rx.try_recv()) co_return take(std::move(*ready));
  if (rx.is_closed()) throw McpFailure{McpError::transport("response channel dropped")};
  if (limit && limit->count() == 0) {
    remove_entry();
    if (auto late = rx.try_recv()) co_return take(std::move(*late));
    throw McpFailure{McpError::timeout(*limit)};
  }
  std::optional<Outcome> got;
  if (limit) {
    try {
      auto waiting = rt::with_deadline(std::chrono::duration_cast<rt::Clock::duration>(*limit), rx.recv());
      got = co_await std::move(waiting);
    } catch (const qv::Error& e) {
      if (e.kind() != ErrorKind::Timeout) throw;
      remove_entry();
      if (auto late = rx.try_recv()) co_return take(std::move(*late));
      throw McpFailure{McpError::timeout(*limit)};
    }
  } else {
    auto waiting = rx.recv();
    got = co_await std::move(waiting);
  }
  if (!got) throw McpFailure{McpError::transport("response channel dropped")};
  co_return take(std::move(*got));
}

asio::awaitable<void> Client::notify(std::string method, Json params) {
  std::string text;
  try {
    text = json::dump_compact(make_request(std::nullopt, method.c_str(), std::move(params)));
  } catch (const std::exception& e) {
    throw McpFailure{McpError::transport(std::string("serialize: ") + e.what())};
  }
  std::optional<std::chrono::nanoseconds> limit = timeout();
  if (limit && limit->count() == 0) limit.reset();
  try {
    auto sending = transport_->send(std::move(text), std::nullopt, limit);
    co_await std::move(sending);
  } catch (const McpFailure& f) {
    if (f.error.kind() == McpError::Kind::Timeout) throw McpFailure{McpError::timeout(timeout_for_text())};
    throw;
  }
}

asio::awaitable<void> Client::initialize() {
  Json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
  auto init = request("initialize", std::move(params));
  co_await std::move(init);
  auto done = notify("notifications/initialized", Json::object());
  co_await std::move(done);
}

asio::awaitable<std::vector<ToolDescriptor>> Client::list_tools() {
  std::vector<ToolDescriptor> out;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    if (page >= kMaxToolPages) throw Error::other("mcp: tools/list paging did not end");
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Json result;
    try {
      auto req = request("tools/list", std::move(params));
      result = co_await std::move(req);
    } catch (const McpFailure& f) {
      throw f.error.to_error();
    }
    if (!result.is_object() || result.empty()) throw Error::other("mcp: tools/list missing `tools`");
    auto tools = result.find("tools");
    if (tools == result.end() || !tools->is_array()) throw Error::other("mcp: tools/list missing `tools`");
    for (const auto& item : *tools) {
      auto read = read_descriptor(item);
      if (auto* reason = std::get_if<std::string>(&read)) throw Error::other("mcp: bad tool descriptor: " + *reason);
      out.push_back(std::get<ToolDescriptor>(std::move(read)));
    }
    auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string()) break;
    std::string c = next->get<std::string>();
    if (!cursors.insert(c).second) throw Error::other("mcp: tools/list paging did not end");
    cursor = std::move(c);
  }
  co_return out;
}

}  // namespace qv::mcp
