#include "mcp/client.hpp"

#include <set>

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

asio::awaitable<Json> Client::request(std::string method, Json params) {
  auto [tx, rx] = rt::oneshot<Outcome>();
  std::uint64_t id = 0;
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
