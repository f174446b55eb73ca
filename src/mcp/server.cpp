#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proc/interactive.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "text/unicode.hpp"

namespace qv::mcp {

namespace {

struct RpcError {
  std::int64_t code;
  std::string message;
};
using MethodOutcome = std::variant<Json, RpcError>;

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

Json arguments_of(const Json& params) {
  const Json* a = member(params, "arguments");
  return a ? *a : Json::object();
}

MethodOutcome prompts_get(const McpServerCore& core, const Json& params) {
  auto name = string_member(params, "name");
  if (!name) return RpcError{-32602, "missing `name`"};
  Json args = arguments_of(params);
  const McpPrompt* prompt = nullptr;
  for (const auto& p : core.prompts)
    if (p.name == *name) {
      prompt = &p;
      break;
    }
  if (!prompt) return RpcError{-32602, fmt::format("unknown prompt `{}`", *name)};
  for (const auto& a : prompt->arguments) {
    if (!a.required) continue;
    const Json* v = member(args, a.name.c_str());
    if (!v || v->is_null()) return RpcError{-32602, fmt::format("missing required argument `{}`", a.name)};
  }
  auto rendered = (*prompt->renderer)(args);
  if (auto* err = std::get_if<std::string>(&rendered)) return RpcError{-32603, "prompt render failed: " + *err};
  Json messages = Json::array();
  for (auto& [role, text] : std::get<PromptPairs>(rendered))
    messages.push_back({{"role", role}, {"content", {{"type", "text"}, {"text", text}}}});
  return Json{{"description", prompt->description}, {"messages", std::move(messages)}};
}

MethodOutcome resources_read(const McpServerCore& core, const Json& params) {
  auto uri = string_member(params, "uri");
  if (!uri) return RpcError{-32602, "missing `uri`"};
  for (const auto& r : core.resources) {
    if (r.uri != *uri) continue;
    auto got = (*r.reader)();
    if (got.index() == 1) return RpcError{-32603, "read failed: " + std::get<1>(got)};
    Json entry = {{"uri", r.uri}, {"mimeType", r.mime_type}, {"text", std::get<0>(std::move(got))}};
    return Json{{"contents", Json::array({std::move(entry)})}};
  }
  return RpcError{-32602, fmt::format("unknown resource `{}`", *uri)};
}

Json tool_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

asio::awaitable<MethodOutcome> tools_call(const McpServerCore& core, const Json& params) {
  auto name = string_member(params, "name");
  if (!name) co_return RpcError{-32602, "missing `name`"};
  Json args = arguments_of(params);
  core::ToolPtr tool;
  for (const auto& t : core.tools)
    if (t->schema().name == *name) {
      tool = t;
      break;
    }
  if (!tool) co_return RpcError{-32602, fmt::format("unknown tool `{}`", *name)};
  std::string failure;
  try {
    auto op = tool->call(std::move(args));
    Json result = co_await std::move(op);
    co_return tool_result(result.is_string() ? result.get<std::string>() : json::dump_compact(result), false);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;
    failure = e.what();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return tool_result("tool error: " + failure, true);
}

std::string parse_error_reply(std::string_view why) {
  Json reply = {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", fmt::format("parse error: {}", why)}}}};
  return json::dump_compact(reply);
}

}  // namespace

Json initialize_result(const McpServerCore& core) {
  Json caps = {{"tools", {{"listChanged", false}}}};
  if (!core.resources.empty()) caps["resources"] = {{"listChanged", false}, {"subscribe", false}};
  if (!core.prompts.empty()) caps["prompts"] = {{"listChanged", false}};
  return {{"protocolVersion", kProtocolVersion},
          {"capabilities", std::move(caps)},
          {"serverInfo", {{"name", core.server_name}, {"version", core.server_version}}}};
}

Json tools_list_result(const McpServerCore& core) {
  Json tools = Json::array();
  for (const auto& t : core.tools) {
    core::ToolSchema s = t->schema();
    tools.push_back({{"name", s.name}, {"description", s.description}, {"inputSchema", s.parameters}});
  }
  return {{"tools", std::move(tools)}};
}

Json prompts_list_result(const McpServerCore& core) {
  Json prompts = Json::array();
  for (const auto& p : core.prompts) {
    Json args = Json::array();
    for (const auto& a : p.arguments) args.push_back({{"name", a.name}, {"description", a.description}, {"required", a.required}});
    prompts.push_back({{"name", p.name}, {"description", p.description}, {"arguments", std::move(args)}});
  }
  return {{"prompts", std::move(prompts)}};
}

Json resources_list_result(const McpServerCore& core) {
  Json out = Json::array();
  for (const auto& r : core.resources)
    out.push_back({{"uri", r.uri}, {"name", r.name}, {"description", r.description}, {"mimeType", r.mime_type}});
  return {{"resources", std::move(out)}};
}

asio::awaitable<std::optional<Json>> dispatch(const McpServerCore& core, const Json& message) {
  static const Json kNone;
  const Json* id = member(message, "id");
  const std::string method = string_member(message, "method").value_or("");
  const Json* p = member(message, "params");
  const Json& params = p ? *p : kNone;

  MethodOutcome outcome;
  if (method == "ping") {
    outcome = Json::object();
  } else if (method == "initialize") {
    outcome = initialize_result(core);
  } else if (method == "tools/list") {
    outcome = tools_list_result(core);
  } else if (method == "tools/call") {
    auto op = tools_call(core, params);
    outcome = co_await std::move(op);
  } else if (method == "prompts/list") {
    outcome = prompts_list_result(core);
  } else if (method == "prompts/get") {
    outcome = prompts_get(core, params);
  } else if (method == "resources/list") {
    outcome = resources_list_result(core);
  } else if (method == "resources/read") {
    outcome = resources_read(core, params);
  } else if (method == "notifications/initialized" || method == "notifications/cancelled" ||
             method == "notifications/progress") {
    outcome = Json(nullptr);
  } else {
    outcome = RpcError{-32601, "method not found: " + method};
  }
  if (!id) co_return std::nullopt;
  Json reply = Json::object();
  reply["id"] = *id;
  reply["jsonrpc"] = "2.0";
  if (auto* err = std::get_if<RpcError>(&outcome)) {
    reply["error"] = {{"code", err->code}, {"message", err->message}};
  } else {
    reply["result"] = std::get<Json>(std::move(outcome));
  }
  co_return reply;
}

asio::awaitable<std::optional<std::string>> handle_line(const McpServerCore& core, std::string_view line) {
  if (text::trim(line).empty()) co_return std::nullopt;
  Json value;
  try {
    value = json::parse(line);
  } catch (const json::JsonError& e) {
    co_return parse_error_reply(e.display());
  }
  if (value.is_array()) {
    Json replies = Json::array();
    for (const auto& item : value) {
      auto op = dispatch(core, item);
      auto r = co_await std::move(op);
      if (r) replies.push_back(std::move(*r));
    }
    if (replies.empty()) co_return std::nullopt;
    co_return json::dump_compact(replies);
  }
  auto op = dispatch(core, value);
  auto r = co_await std::move(op);
  if (!r) co_return std::nullopt;
  co_return json::dump_compact(*r);
}

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

void write_all_blocking(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ServeFailure(os_error_text(errno));
    }
    if (n == 0) throw ServeFailure("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

asio::awaitable<void> serve_stdio_loop(McpServerCore core, int in_fd, int out_fd) {
  proc::LineReader lines(proc::blocking_fd_source(in_fd), kMaxServerLine);
  for (;;) {
    proc::LineReader::Item item;
    try {
      auto next = lines.next();
      item = co_await std::move(next);
    } catch (const boost::system::system_error& e) {
      throw ServeFailure(os_error_text(e.code().value()));
    }
    if (item.kind == proc::LineReader::Kind::End) co_return;
    std::optional<std::string> reply;
    if (item.kind == proc::LineReader::Kind::TooLong) {
      reply = parse_error_reply("line too long");
    } else {
      if (!text::is_valid_utf8(item.text)) throw ServeFailure("stream did not contain valid UTF-8");
      auto op = handle_line(core, item.text);
      reply = co_await std::move(op);
    }
    if (!reply) continue;
    reply->push_back('\n');
    if (rt::driving_block_on()) write_all_blocking(out_fd, *reply);
    else co_await rt::blocking(&write_all_blocking, out_fd, *reply);
  }
}

}  // namespace qv::mcp
