#include "py/tools.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "agents/subagent.hpp"
#include "json/reader.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/frame/pytool.hpp"
#include "text/unicode.hpp"
#include "tools-search/lib.hpp"
#include "tools-utils/cached.hpp"
#include "tools-utils/calculator.hpp"
#include "tools-utils/filesystem.hpp"
#include "tools-utils/gmail_send.hpp"
#include "tools-utils/http_request.hpp"
#include "tools-utils/image.hpp"
#include "tools-utils/planning.hpp"
#include "tools-utils/python_repl.hpp"
#include "tools-utils/shell.hpp"
#include "tools-utils/sqlite_query.hpp"
#include "tools-utils/tool_resilience.hpp"
#include "tools-utils/tts.hpp"
#include "tools-utils/vfs.hpp"
#include "tools-utils/web_fetch.hpp"
#include "tools-utils/webhook.hpp"
#include "tools-utils/whisper.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.tools";

using FunctionObj = ToolObject<PythonFunctionTool>;
using CalculatorObj = ToolObject<tools::CalculatorTool>;
using ReadFileObj = ToolObject<tools::ReadFileTool>;
using WriteFileObj = ToolObject<tools::WriteFileTool>;
using ListDirectoryObj = ToolObject<tools::ListDirectoryTool>;
using ShellObj = ToolObject<tools::ShellTool>;
using SqliteQueryObj = ToolObject<tools::SqliteQueryTool>;
using DalleObj = ToolObject<tools::DalleImageTool>;
using TtsObj = ToolObject<tools::TtsAudioTool>;
using CachedObj = ToolObject<tools::CachedTool>;
using PythonReplObj = ToolObject<tools::PythonReplTool>;
using WebFetchObj = ToolObject<tools::WebFetchTool>;
using TimeoutObj = ToolObject<tools::TimeoutTool>;
using RetryObj = ToolObject<tools::RetryTool>;
using WebhookObj = ToolObject<tools::WebhookTool>;
using PlanningObj = ToolObject<tools::PlanningTool>;
using VfsObj = ToolObject<tools::VirtualFilesystemTool>;
using BraveObj = ToolObject<search::BraveSearchTool>;
using TavilyObj = ToolObject<search::TavilySearchTool>;
using TavilyExtractObj = ToolObject<search::TavilyExtractTool>;
using DuckDuckGoObj = ToolObject<search::DuckDuckGoSearchTool>;
using HttpRequestObj = ToolObject<tools::HttpRequestTool>;
using WhisperObj = ToolObject<tools::WhisperTranscribeTool>;
using GmailObj = ToolObject<tools::GmailSendTool>;

// The subagent tool keeps its name and description beside the native tool
// for the representation.
struct SubagentHandle {
  std::shared_ptr<agents::SubagentTool> tool;
  std::string name;
};

template <class Obj>
Ref make(PyObject* type, decltype(Obj::tool) tool) {
  return init_class_object(Obj{std::move(tool)}, type);
}

template <class Obj>
auto native(PyObject* self) {
  return borrow_ref<Obj>(self)->tool;
}

std::chrono::seconds whole_seconds(std::uint64_t s) {
  constexpr std::uint64_t kTop = static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kTop)));
}

// The name every fixed-name class answers.
template <const char* Name>
Ref fixed_name(PyObject* self) {
  return str_from(Name);
}

// The wrappers read their inner tool's schema each time.
template <class Obj>
Ref schema_name(PyObject* self) {
  return str_from(native<Obj>(self)->name());
}

template <const char* Text>
Ref fixed_repr(PyObject*) {
  return str_from(Text);
}

template <class Obj>
ClassDef tool_class(const char* name, const char* sig, const char* doc, PyType_Slot new_slot, PyType_Slot repr_slot) {
  ClassDef c = make_class<Obj>(name, kModule, sig, doc);
  c.slots = {new_slot, repr_slot};
  return c;
}

// ---- FunctionTool ----

Ref function_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("FunctionTool.__new__", {"name", "description", "parameters", "func"}, 4);
  auto a = sig.bind(args, kwargs);
  std::string name = a.convert(0, to_string);
  std::string description = a.convert(1, to_string);
  PyObject* params = a.raw(2);
  nlohmann::json schema;
  if (PyDict_Check(params)) {
    schema = py_dict_to_json_object(params);
  } else if (PyUnicode_Check(params)) {
    const std::string text = to_string(params);
    try {
      schema = json::parse(text);
    } catch (const json::JsonError& e) {
      throw_value_error(fmt::format("bad JSON schema: {}", e.what()));
    }
  } else {
    throw_value_error("parameters must be a dict or a JSON string");
  }
  auto tool = std::make_shared<PythonFunctionTool>(std::move(name), std::move(description), std::move(schema),
                                                   Ref::borrow(a.raw(3)));
  return make<FunctionObj>(type, std::move(tool));
}

Ref function_name(PyObject* self) { return str_from(native<FunctionObj>(self)->schema().name); }
Ref function_repr(PyObject* self) {
  return str_from(fmt::format("FunctionTool(name='{}')", native<FunctionObj>(self)->schema().name));
}

// ---- wrappers ----

Ref retry_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("RetryTool.__new__",
                             {"inner", "max_attempts", "initial_delay_s", "max_delay_s", "multiplier"}, 1);
  auto a = sig.bind(args, kwargs);
  std::uint32_t attempts = a.given(1) ? a.convert(1, to_u32) : 3;
  const double initial = a.given(2) ? a.convert(2, to_f64) : 0.1;
  const double max_delay = a.given(3) ? a.convert(3, to_f64) : 5.0;
  double multiplier = a.given(4) ? a.convert(4, to_f64) : 2.0;
  core::ToolPtr inner = tool_from_py(a.raw(0));
  if (attempts == 0) attempts = 1;
  if (!(multiplier >= 1.0)) multiplier = 1.0;
  return make<RetryObj>(type, std::make_shared<tools::RetryTool>(std::move(inner), attempts,
                                                                 tools::seconds_to_millis(initial),
                                                                 tools::seconds_to_millis(max_delay), multiplier));
}
Ref retry_repr(PyObject* self) {
  return str_from(fmt::format("RetryTool(inner={})", native<RetryObj>(self)->name()));
}

Ref timeout_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TimeoutTool.__new__", {"inner", "timeout_s"}, 2);
  auto a = sig.bind(args, kwargs);
  const double seconds = a.convert(1, to_f64);
  core::ToolPtr inner = tool_from_py(a.raw(0));
  return make<TimeoutObj>(type, std::make_shared<tools::TimeoutTool>(std::move(inner), tools::seconds_to_millis(seconds)));
}
Ref timeout_repr(PyObject* self) {
  return str_from(fmt::format("TimeoutTool(inner={})", native<TimeoutObj>(self)->name()));
}

Ref cached_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CachedTool.__new__", {"tool", "ttl_seconds", "max_entries"}, 1);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t ttl = a.given(1) ? a.convert(1, to_u64) : 3600;
  const std::size_t max_entries = a.given(2) ? a.convert(2, to_usize) : 256;
  core::ToolPtr inner = tool_from_py(a.raw(0));
  return make<CachedObj>(type, std::make_shared<tools::CachedTool>(std::move(inner), whole_seconds(ttl), max_entries));
}
Ref cached_repr(PyObject* self) {
  return str_from(fmt::format("CachedTool(inner_size={})", native<CachedObj>(self)->len()));
}
Py_ssize_t cached_len(PyObject* self) { return static_cast<Py_ssize_t>(native<CachedObj>(self)->len()); }
Ref cached_clear(PyObject* self) {
  native<CachedObj>(self)->clear();
  return none();
}

// ---- local tools ----

Ref shell_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ShellTool.__new__", {"working_dir", "allowed_commands", "timeout_s", "max_output_bytes"},
                             2);
  auto a = sig.bind(args, kwargs);
  std::string dir = a.convert(0, to_string);
  auto allowed = a.convert(1, strings_from_py_sequence);
  const std::uint64_t timeout = a.given(2) ? a.convert(2, to_u64) : 30;
  const std::size_t cap = a.given(3) ? a.convert(3, to_usize) : 65536;
  if (allowed.empty())
    throw_value_error("allowed_commands must be non-empty (no shell access without an explicit allowlist)");
  auto tool = std::make_shared<tools::ShellTool>(std::move(dir), allowed);
  tool->timeout = whole_seconds(timeout);
  tool->max_output_bytes = cap;
  return make<ShellObj>(type, std::move(tool));
}
Ref shell_repr(PyObject* self) {
  return str_from(fmt::format("ShellTool(allowlist={})", native<ShellObj>(self)->allowed_count()));
}

Ref python_repl_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PythonReplTool.__new__",
                             {"working_dir", "python", "timeout_s", "max_output_bytes", "extra_env"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string dir = a.convert(0, to_string);
  std::string python = a.given(1) ? a.convert(1, to_string) : std::string("python3");
  const std::uint64_t timeout = a.given(2) ? a.convert(2, to_u64) : 30;
  const std::size_t cap = a.given(3) ? a.convert(3, to_usize) : 65536;
  std::vector<std::string> extra = a.convert_opt(4, strings_from_py_sequence).value_or(std::vector<std::string>{});
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec) throw qv::Error::other(fmt::format("PythonReplTool: cannot stat working_dir {}: {}", dir, ec.message()));
  if (!std::filesystem::is_directory(status))
    throw qv::Error::other(fmt::format("PythonReplTool: working_dir {} is not a directory", dir));
  return make<PythonReplObj>(type, std::make_shared<tools::PythonReplTool>(std::move(dir), std::move(python),
                                                                           whole_seconds(timeout), cap, std::move(extra)));
}

template <bool Write>
Ref file_tool_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  if constexpr (Write) {
    static const Signature sig("WriteFileTool.__new__", {"sandbox_root"}, 1);
    auto a = sig.bind(args, kwargs);
    std::string root = a.convert(0, to_string);
    return make<WriteFileObj>(type, std::make_shared<tools::WriteFileTool>(tools::FsRoot::make(root), false));
  } else {
    static const Signature sig("ReadFileTool.__new__", {"sandbox_root", "max_bytes"}, 1);
    auto a = sig.bind(args, kwargs);
    std::string root = a.convert(0, to_string);
    const std::uint64_t cap = a.given(1) ? a.convert(1, to_u64) : 1048576;
    return make<ReadFileObj>(type, std::make_shared<tools::ReadFileTool>(tools::FsRoot::make(root), cap));
  }
}

Ref list_directory_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("ListDirectoryTool.__new__", {"sandbox_root"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string root = a.convert(0, to_string);
  return make<ListDirectoryObj>(type, std::make_shared<tools::ListDirectoryTool>(tools::FsRoot::make(root)));
}

Ref calculator_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CalculatorTool.__new__", {}, 0);
  sig.bind(args, kwargs);
  return make<CalculatorObj>(type, std::make_shared<tools::CalculatorTool>());
}

Ref planning_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PlanningTool.__new__", {}, 0);
  sig.bind(args, kwargs);
  return make<PlanningObj>(type, std::make_shared<tools::PlanningTool>());
}
Ref planning_repr(PyObject* self) {
  return str_from(fmt::format("PlanningTool(items={})", native<PlanningObj>(self)->snapshot().size()));
}
Ref planning_snapshot(PyObject* self) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& it : native<PlanningObj>(self)->snapshot())
    items.push_back({{"id", it.id},
                     {"content", it.content},
                     {"status", tools::todo_status_name(it.status)},
                     {"created_at_ms", it.created_at_ms},
                     {"updated_at_ms", it.updated_at_ms}});
  return json_to_py(items);
}
Ref planning_clear(PyObject* self) { return uint_from(native<PlanningObj>(self)->clear()); }

Ref vfs_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("VirtualFilesystemTool.__new__", {"max_total_bytes"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t cap = a.given(0) ? a.convert(0, to_u64) : 0;
  return make<VfsObj>(type, std::make_shared<tools::VirtualFilesystemTool>(cap));
}
Ref vfs_repr(PyObject* self) {
  auto tool = native<VfsObj>(self);
  const std::size_t files = tool->snapshot().size();
  return str_from(fmt::format("VirtualFilesystemTool(files={}, bytes={})", files, tool->total_bytes()));
}
Ref vfs_snapshot(PyObject* self) {
  Ref dict = new_dict();
  for (const auto& [path, content] : native<VfsObj>(self)->snapshot()) dict_set_str(dict.get(), path.c_str(), content);
  return dict;
}
Ref vfs_total_bytes(PyObject* self) { return uint_from(native<VfsObj>(self)->total_bytes()); }

Ref sqlite_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig(
      "SqliteQueryTool.__new__",
      {"db_path", "allowed_tables", "read_only", "max_rows", "max_output_bytes", "allow_pragma"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string db_path = a.convert(0, to_string);
  auto tables = a.convert(1, strings_from_py_sequence);
  const bool read_only = a.given(2) ? a.convert(2, to_bool) : true;
  const std::size_t max_rows = a.given(3) ? a.convert(3, to_usize) : 1000;
  const std::size_t max_bytes = a.given(4) ? a.convert(4, to_usize) : 262144;
  const bool allow_pragma = a.given(5) ? a.convert(5, to_bool) : false;
  std::error_code ec;
  (void)std::filesystem::status(db_path, ec);
  if (ec) throw qv::Error::other(fmt::format("SqliteQueryTool: db_path {} does not exist", db_path));
  return make<SqliteQueryObj>(
      type, std::make_shared<tools::SqliteQueryTool>(std::move(db_path), std::set<std::string>(tables.begin(), tables.end()),
                                                     max_rows, max_bytes, read_only, allow_pragma));
}
Ref sqlite_repr(PyObject* self) {
  auto tool = native<SqliteQueryObj>(self);
  return str_from(fmt::format("SqliteQueryTool(allowlist={}, read_only={})", tool->allowed_tables().size(),
                              tool->read_only() ? "true" : "false"));
}

// ---- service tools ----

Ref webhook_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("WebhookTool.__new__", {"url", "preset", "name", "description", "timeout_s"}, 1);
  auto a = sig.bind(args, kwargs);
  tools::WebhookConfig cfg;
  cfg.url = a.convert(0, to_string);
  const std::string preset = a.given(1) ? a.convert(1, to_string) : std::string("slack");
  auto name = a.convert_opt(2, to_string);
  auto description = a.convert_opt(3, to_string);
  const std::uint64_t timeout = a.given(4) ? a.convert(4, to_u64) : 10;
  const char* default_name = nullptr;
  const char* default_description = nullptr;
  if (preset == "slack") {
    cfg.preset = tools::WebhookPreset::Slack;
    default_name = "slack_notify";
    default_description =
        "Post a message to a fixed Slack channel. Use SPARINGLY for important signals (escalations, completed "
        "tasks, errors). Do not spam.";
  } else if (preset == "discord") {
    cfg.preset = tools::WebhookPreset::Discord;
    default_name = "discord_notify";
    default_description =
        "Post a message to a fixed Discord channel. Use SPARINGLY for important signals. Do not spam.";
  } else if (preset == "generic") {
    cfg.preset = tools::WebhookPreset::Generic;
    default_name = "webhook_post";
    default_description =
        "POST a JSON payload to a fixed webhook URL. The `message` argument must be the FULL JSON body the "
        "endpoint expects.";
  } else {
    throw_value_error(fmt::format("WebhookTool preset must be 'slack' | 'discord' | 'generic', got '{}'", preset));
  }
  cfg.name = name.value_or(default_name);
  cfg.description = description.value_or(default_description);
  cfg.timeout = whole_seconds(timeout);
  return make<WebhookObj>(type, std::make_shared<tools::WebhookTool>(std::move(cfg)));
}
Ref webhook_repr(PyObject* self) {
  return str_from(fmt::format("WebhookTool(name='{}')", native<WebhookObj>(self)->name()));
}

Ref tts_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TtsAudioTool.__new__",
                             {"api_key", "model", "base_url", "timeout_s", "max_text_len", "output_dir"}, 1);
  auto a = sig.bind(args, kwargs);
  tools::TtsConfig cfg(a.convert_secret(0, to_string));
  if (a.given(1)) cfg.model = a.convert(1, to_string);
  if (auto base = a.convert_opt(2, to_string)) cfg.base_url = std::move(*base);
  cfg.timeout = whole_seconds(a.given(3) ? a.convert(3, to_u64) : 120);
  cfg.max_text_len = a.given(4) ? a.convert(4, to_usize) : 4096;
  if (auto dir = a.convert_opt(5, to_string)) cfg.output_dir = std::move(*dir);
  return make<TtsObj>(type, std::make_shared<tools::TtsAudioTool>(std::move(cfg)));
}

Ref dalle_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("DalleImageTool.__new__", {"api_key", "model", "base_url", "timeout_s"}, 1);
  auto a = sig.bind(args, kwargs);
  tools::DalleConfig cfg(a.convert_secret(0, to_string));
  if (a.given(1)) cfg.model = a.convert(1, to_string);
  if (auto base = a.convert_opt(2, to_string)) cfg.base_url = std::move(*base);
  cfg.timeout = whole_seconds(a.given(3) ? a.convert(3, to_u64) : 120);
  return make<DalleObj>(type, std::make_shared<tools::DalleImageTool>(std::move(cfg)));
}

Ref web_fetch_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("WebFetchTool.__new__",
                             {"timeout_s", "default_max_chars", "user_agent", "strip_boilerplate"}, 0);
  auto a = sig.bind(args, kwargs);
  tools::WebFetchConfig cfg;
  cfg.timeout = whole_seconds(a.given(0) ? a.convert(0, to_u64) : 30);
  cfg.default_max_chars = a.given(1) ? a.convert(1, to_usize) : 16384;
  if (auto ua = a.convert_opt(2, to_string)) cfg.user_agent = std::move(*ua);
  cfg.strip_boilerplate = a.given(3) ? a.convert(3, to_bool) : true;
  return make<WebFetchObj>(type, std::make_shared<tools::WebFetchTool>(std::move(cfg)));
}

Ref brave_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("BraveSearchTool.__new__", {"api_key", "base_url", "timeout_s"}, 1);
  auto a = sig.bind(args, kwargs);
  search::BraveSearchConfig cfg{a.convert_secret(0, to_string)};
  if (auto base = a.convert_opt(1, to_string)) cfg.base_url = std::move(*base);
  cfg.timeout = whole_seconds(a.given(2) ? a.convert(2, to_u64) : 20);
  return make<BraveObj>(type, std::make_shared<search::BraveSearchTool>(std::move(cfg)));
}

// Search and extract share the Tavily settings; only search has a depth.
template <class Obj, class Tool, bool Search>
Ref tavily_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig(Search ? "TavilySearchTool.__new__" : "TavilyExtractTool.__new__",
                             {"api_key", "base_url", "timeout_s", "search_depth"}, 1);
  static const Signature extract_sig("TavilyExtractTool.__new__", {"api_key", "base_url", "timeout_s"}, 1);
  auto a = (Search ? sig : extract_sig).bind(args, kwargs);
  search::TavilyConfig cfg = search::TavilySearchTool::default_config(a.convert_secret(0, to_string));
  auto base = a.convert_opt(1, to_string);
  cfg.timeout = whole_seconds(a.given(2) ? a.convert(2, to_u64) : 30);
  if (Search && a.given(3)) cfg.search_depth = a.convert(3, to_string);
  if (base) cfg.base_url = std::move(*base);
  return make<Obj>(type, std::make_shared<Tool>(std::move(cfg)));
}

constexpr auto tavily_search_new = &tavily_new<TavilyObj, search::TavilySearchTool, true>;
constexpr auto tavily_extract_new = &tavily_new<TavilyExtractObj, search::TavilyExtractTool, false>;

Ref duckduckgo_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("DuckDuckGoSearchTool.__new__", {"base_url", "timeout_s"}, 0);
  auto a = sig.bind(args, kwargs);
  search::DuckDuckGoConfig cfg;
  if (auto base = a.convert_opt(0, to_string)) cfg.base_url = std::move(*base);
  cfg.timeout = whole_seconds(a.given(1) ? a.convert(1, to_u64) : 20);
  return make<DuckDuckGoObj>(type, std::make_shared<search::DuckDuckGoSearchTool>(std::move(cfg)));
}

Ref http_request_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("HttpRequestTool.__new__", {"timeout_s", "allowed_methods", "allowed_hosts"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t timeout = a.given(0) ? a.convert(0, to_u64) : 20;
  auto methods = a.convert_opt(1, strings_from_py_sequence);
  auto hosts = a.convert_opt(2, strings_from_py_sequence);
  tools::HttpRequestConfig cfg;
  cfg.timeout = whole_seconds(timeout);
  if (methods) {
    cfg.allowed_methods.clear();
    for (const auto& m : *methods) cfg.allowed_methods.insert(text::to_upper(m));
  }
  if (hosts) cfg.allowed_hosts = std::move(*hosts);
  return make<HttpRequestObj>(type, std::make_shared<tools::HttpRequestTool>(std::move(cfg)));
}

Ref whisper_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("WhisperTranscribeTool.__new__",
                             {"api_key", "model", "base_url", "timeout_s", "max_file_size_bytes", "sandbox_root"}, 1);
  auto a = sig.bind(args, kwargs);
  tools::WhisperConfig cfg;
  cfg.api_key = a.convert_secret(0, to_string);
  if (a.given(1)) cfg.model = a.convert(1, to_string);
  if (auto base = a.convert_opt(2, to_string)) cfg.base_url = std::move(*base);
  cfg.timeout = whole_seconds(a.given(3) ? a.convert(3, to_u64) : 120);
  cfg.max_file_size_bytes = a.given(4) ? a.convert(4, to_u64) : 26214400;
  if (auto root = a.convert_opt(5, to_string)) cfg.sandbox_root = std::move(*root);
  return make<WhisperObj>(type, std::make_shared<tools::WhisperTranscribeTool>(std::move(cfg)));
}

Ref gmail_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("GmailSendTool.__new__", {"access_token", "base_url", "timeout_s", "from_addr"}, 1);
  auto a = sig.bind(args, kwargs);
  tools::GmailConfig cfg;
  cfg.access_token = a.convert_secret(0, to_string);
  cfg.base_url = a.convert_opt(1, to_string);
  cfg.timeout = whole_seconds(a.given(2) ? a.convert(2, to_u64) : 30);
  cfg.from_addr = a.convert_opt(3, to_string);
  return make<GmailObj>(type, std::make_shared<tools::GmailSendTool>(std::move(cfg)));
}

Ref subagent_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SubagentTool.__new__", {"name", "description", "agent"}, 3);
  auto a = sig.bind(args, kwargs);
  std::string name = a.convert(0, to_string);
  std::string description = a.convert(1, to_string);
  agents::ReactAgentPtr agent = a.convert(2, react_agent_from_py);
  auto tool = std::make_shared<agents::SubagentTool>(name, std::move(description), std::move(agent));
  return init_class_object(SubagentHandle{std::move(tool), std::move(name)}, type);
}
Ref subagent_name(PyObject* self) { return str_from(borrow_ref<SubagentHandle>(self)->name); }
Ref subagent_repr(PyObject* self) {
  return str_from(fmt::format("SubagentTool(name={})", text::quoted(borrow_ref<SubagentHandle>(self)->name)));
}

// ---- tool() ----

Ref attr_or_null(PyObject* obj, const char* name) {
  Ref v = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!v) PyErr_Clear();
  return v;
}

std::optional<std::string> str_attr(PyObject* obj, const char* name) {
  Ref v = attr_or_null(obj, name);
  if (!v || !PyUnicode_Check(v.get())) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v.get(), &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

Ref call1(PyObject* fn, PyObject* arg) {
  Ref out = Ref::steal(PyObject_CallFunctionObjArgs(fn, arg, nullptr));
  if (!out) throw_pending();
  return out;
}

Ref import(const char* name) {
  Ref m = Ref::steal(PyImport_ImportModule(name));
  if (!m) throw_pending();
  return m;
}

Ref getattr(PyObject* obj, const char* name) {
  Ref v = Ref::steal(PyObject_GetAttrString(obj, name));
  if (!v) throw_pending();
  return v;
}

struct TypingFns {
  Ref get_origin, get_args, union_type, none_type;
};

const char* json_type_for(PyObject* annotation, PyObject* empty, const TypingFns& t, int depth = 0) {
  if (annotation == empty) return "string";
  Ref origin = call1(t.get_origin.get(), annotation);
  Ref args = call1(t.get_args.get(), annotation);
  if (origin.get() != Py_None && origin.get() == t.union_type.get() && depth < 32) {
    const Py_ssize_t n = PyTuple_Check(args.get()) ? PyTuple_Size(args.get()) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* arg = PyTuple_GetItem(args.get(), i);
      if (arg != t.none_type.get()) return json_type_for(arg, empty, t, depth + 1);
    }
  }
  if (origin.get() != Py_None) {
    if (auto name = str_attr(origin.get(), "__name__")) {
      if (*name == "list" || *name == "tuple" || *name == "set" || *name == "frozenset") return "array";
      if (*name == "dict") return "object";
      return "string";
    }
  }
  auto name = str_attr(annotation, "__name__");
  if (!name) return "string";
  if (*name == "str") return "string";
  if (*name == "int") return "integer";
  if (*name == "float") return "number";
  if (*name == "bool") return "boolean";
  if (*name == "list" || *name == "tuple" || *name == "set" || *name == "frozenset") return "array";
  if (*name == "dict") return "object";
  return "string";
}

std::string trim_unicode(std::string_view s) { return std::string(text::trim(s)); }

Ref tool_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("tool", {"func", "name"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* func = a.raw(0);
  auto given_name = a.convert_opt(1, to_string);

  Ref inspect = import("inspect");
  Ref signature = call1(getattr(inspect.get(), "signature").get(), func);
  Ref params = getattr(signature.get(), "parameters");
  Ref items = Ref::steal(PyObject_CallMethod(params.get(), "items", nullptr));
  if (!items) throw_pending();
  Ref iter = Ref::steal(PyObject_GetIter(items.get()));
  if (!iter) throw_pending();
  auto collected = signature_items_from_py(iter.get());
  Ref empty = getattr(getattr(inspect.get(), "Parameter").get(), "empty");
  Ref typing = import("typing");
  TypingFns t{getattr(typing.get(), "get_origin"), getattr(typing.get(), "get_args"), getattr(typing.get(), "Union"),
              Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(Py_None)))};

  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (auto& [name, param] : collected) {
    Ref kind = getattr(param.get(), "kind");
    long k = PyLong_AsLong(kind.get());
    if (k == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      k = 0;
    }
    if (k == 2 || k == 4) continue;
    Ref annotation = getattr(param.get(), "annotation");
    const char* type = json_type_for(annotation.get(), empty.get(), t);
    nlohmann::json prop = {{"type", type}};
    if (std::string_view(type) == "array") prop["items"] = nlohmann::json::object();
    properties[name] = std::move(prop);
    Ref def = getattr(param.get(), "default");
    if (def.get() == empty.get()) required.push_back(name);
  }
  nlohmann::json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};

  std::string name = callable_name_or_default(given_name, func).value_or("tool");
  std::string description;
  if (auto doc = str_attr(func, "__doc__")) {
    const auto cut = doc->find("\n\n");
    description = trim_unicode(std::string_view(*doc).substr(0, cut));
  }
  if (description.empty()) description = name;
  auto tool = std::make_shared<PythonFunctionTool>(std::move(name), std::move(description), std::move(schema),
                                                   Ref::borrow(func));
  return new_class_object(FunctionObj{std::move(tool)});
}

// ---- docstrings ----

constexpr const char* kFunctionDoc = "Wraps a Python callable with a tool schema. Pass to `ReactAgent` as a tool.";
constexpr const char* kRetryDoc =
    "Wrap any Tool with exponential-backoff retry on transient errors.\n\n"
    "Provider errors, rate limits and time-outs are retried up to `max_attempts` times in all, pausing\n"
    "`initial_delay_s` first and multiplying the pause by `multiplier` up to `max_delay_s`; any other\n"
    "error is returned at once.";
constexpr const char* kShellDoc =
    "Sandboxed shell with strict allowlist + working-dir + timeout.\n\n"
    "Runs one program from `allowed_commands` per call, without a shell, in `working_dir`.";
constexpr const char* kCachedDoc =
    "TTL + LRU cache wrapper around any tool.\n\n"
    "Answers repeated calls with equal arguments from memory for `ttl_seconds`; at most `max_entries`\n"
    "are kept, the oldest going first. Failures are never cached.";
constexpr const char* kTimeoutDoc = "Wrap any Tool with a per-call timeout.";
constexpr const char* kWebhookDoc =
    "Post agent messages to Slack / Discord / generic incoming webhooks.\n\n"
    "The URL is fixed here; the model chooses only the message.";
constexpr const char* kPlanningDoc = "Stateful todo-list tool for long-horizon agent tasks.";
constexpr const char* kReadFileDoc = "Read a UTF-8 text file from a sandbox root.";
constexpr const char* kTtsDoc =
    "Text-to-speech tool \xE2\x80\x94 POST text to OpenAI-compatible `/audio/speech`,\n"
    "writing the audio file beneath `output_dir` (default: the current directory).";
constexpr const char* kWebFetchDoc = "Free URL\xE2\x86\x92" "clean-text Tool.";
constexpr const char* kWriteFileDoc = "Write a UTF-8 text file inside the sandbox.";
constexpr const char* kCalculatorDoc =
    "Built-in math expression evaluator: integers and floats, + - * / % ^, comparisons, tuples and\n"
    "math::sqrt, math::sin, math::cos, math::ln and friends.";
constexpr const char* kDalleDoc =
    "DALL-E / image-generation tool \xE2\x80\x94 POST text prompts to a DALL-E\n"
    "compatible `/images/generations` endpoint.";
constexpr const char* kPythonReplDoc =
    "Execute a Python snippet in a sandboxed subprocess.\n\n"
    "Each call starts `python -I -c <code>` in `working_dir` with only PATH, HOME, LANG, LC_ALL,\n"
    "TMPDIR and the names in `extra_env` passed from this process's environment.";
constexpr const char* kSqliteDoc = "Read-only SQLite query tool with table allowlist + row caps.";
constexpr const char* kListDirectoryDoc = "List directory contents inside the sandbox.";
constexpr const char* kSubagentDoc =
    "Wrap a `ReactAgent` as a tool so a parent agent can spawn it dynamically.\n\n"
    "Each call runs that very agent on the model's `task` and answers with its final reply.";
constexpr const char* kVfsDoc = "Sandboxed in-memory virtual filesystem for an agent session.";
constexpr const char* kBraveDoc = "Brave Search built-in tool.\n\nAnswers `web_search` with title, url and snippet records.";
constexpr const char* kTavilyDoc = "Tavily Search built-in tool.\n\nAnswers `web_search` with title, url and snippet records.";
constexpr const char* kDuckDuckGoDoc =
    "DuckDuckGo Instant Answer search \xE2\x80\x94 no API key required.\n\nInstant answers and related topics only.";
constexpr const char* kTavilyExtractDoc = "Tavily /extract \xE2\x80\x94 fetch full article text for a list of URLs.";
constexpr const char* kHttpRequestDoc =
    "Generic HTTP request tool.\n\nOnly `allowed_methods` (default GET) and, when given, `allowed_hosts`;\n"
    "http and https only, redirects included.";
constexpr const char* kWhisperDoc =
    "Whisper transcription tool \xE2\x80\x94 POST audio file to OpenAI-compatible\n"
    "`/audio/transcriptions`. `audio_path` resolves beneath `sandbox_root` (default: the current directory).";
constexpr const char* kGmailDoc =
    "Send email via the Gmail REST API.\n\nWith `from_addr` set, messages always go out from that address.";

constexpr char kCalculatorName[] = "calculator";
constexpr char kReadFileName[] = "read_file";
constexpr char kWriteFileName[] = "write_file";
constexpr char kListDirectoryName[] = "list_directory";
constexpr char kShellName[] = "shell";
constexpr char kSqliteName[] = "sqlite_query";
constexpr char kDalleName[] = "image_generate";
constexpr char kTtsName[] = "tts_speak";
constexpr char kPythonReplName[] = "python_repl";
constexpr char kWebFetchName[] = "web_fetch";
constexpr char kPlanningName[] = "planning";
constexpr char kVfsName[] = "vfs";
constexpr char kWebSearchName[] = "web_search";
constexpr char kWebExtractName[] = "web_extract";
constexpr char kHttpRequestName[] = "http_request";
constexpr char kWhisperName[] = "whisper_transcribe";
constexpr char kGmailName[] = "gmail_send";
constexpr char kBraveRepr[] = "BraveSearchTool()";
constexpr char kTavilyRepr[] = "TavilySearchTool()";
constexpr char kDuckDuckGoRepr[] = "DuckDuckGoSearchTool()";
constexpr char kTavilyExtractRepr[] = "TavilyExtractTool()";
constexpr char kHttpRequestRepr[] = "HttpRequestTool()";
constexpr char kWhisperRepr[] = "WhisperTranscribeTool()";
constexpr char kGmailRepr[] = "GmailSendTool()";

constexpr char kCalculatorRepr[] = "CalculatorTool()";
constexpr char kReadFileRepr[] = "ReadFileTool()";
constexpr char kWriteFileRepr[] = "WriteFileTool()";
constexpr char kListDirectoryRepr[] = "ListDirectoryTool()";
constexpr char kDalleRepr[] = "DalleImageTool()";
constexpr char kTtsRepr[] = "TtsAudioTool()";
constexpr char kPythonReplRepr[] = "PythonReplTool()";
constexpr char kWebFetchRepr[] = "WebFetchTool()";

}  // namespace

#define QV_TOOL_CLASS(Obj, Name, Sig, Doc, New, Repr, NameGetter, ...)                         \
  template <>                                                                                  \
  ClassDef& class_def<Obj>() {                                                                 \
    static ClassDef d = [] {                                                                   \
      ClassDef c = tool_class<Obj>(Name, Sig, Doc, slot_new<New>(), slot_repr<Repr>());        \
      __VA_ARGS__;                                                                             \
      c.getters = {getter<NameGetter>("name")};                                                \
      return c;                                                                                \
    }();                                                                                       \
    return d;                                                                                  \
  }

QV_TOOL_CLASS(FunctionObj, "FunctionTool", "(name, description, parameters, func)", kFunctionDoc, function_new,
              function_repr, function_name)
QV_TOOL_CLASS(CalculatorObj, "CalculatorTool", "()", kCalculatorDoc, calculator_new, fixed_repr<kCalculatorRepr>,
              fixed_name<kCalculatorName>)
QV_TOOL_CLASS(ReadFileObj, "ReadFileTool", "(sandbox_root, max_bytes=1048576)", kReadFileDoc, file_tool_new<false>,
              fixed_repr<kReadFileRepr>, fixed_name<kReadFileName>)
QV_TOOL_CLASS(WriteFileObj, "WriteFileTool", "(sandbox_root)", kWriteFileDoc, file_tool_new<true>,
              fixed_repr<kWriteFileRepr>, fixed_name<kWriteFileName>)
QV_TOOL_CLASS(ListDirectoryObj, "ListDirectoryTool", "(sandbox_root)", kListDirectoryDoc, list_directory_new,
              fixed_repr<kListDirectoryRepr>, fixed_name<kListDirectoryName>)
QV_TOOL_CLASS(ShellObj, "ShellTool", "(working_dir, allowed_commands, timeout_s=30, max_output_bytes=65536)",
              kShellDoc, shell_new, shell_repr, fixed_name<kShellName>)
QV_TOOL_CLASS(SqliteQueryObj, "SqliteQueryTool",
              "(db_path, allowed_tables, read_only=True, max_rows=1000, max_output_bytes=262144, allow_pragma=False)",
              kSqliteDoc, sqlite_new, sqlite_repr, fixed_name<kSqliteName>)
QV_TOOL_CLASS(DalleObj, "DalleImageTool", "(api_key, model=\"dall-e-3\", base_url=None, timeout_s=120)", kDalleDoc,
              dalle_new, fixed_repr<kDalleRepr>, fixed_name<kDalleName>)
QV_TOOL_CLASS(TtsObj, "TtsAudioTool",
              "(api_key, model=\"tts-1\", base_url=None, timeout_s=120, max_text_len=4096, output_dir=None)", kTtsDoc, tts_new,
              fixed_repr<kTtsRepr>, fixed_name<kTtsName>)
QV_TOOL_CLASS(PythonReplObj, "PythonReplTool",
              "(working_dir, python=\"python3\", timeout_s=30, max_output_bytes=65536, extra_env=None)",
              kPythonReplDoc, python_repl_new, fixed_repr<kPythonReplRepr>, fixed_name<kPythonReplName>)
QV_TOOL_CLASS(WebhookObj, "WebhookTool", "(url, preset=\"slack\", name=None, description=None, timeout_s=10)",
              kWebhookDoc, webhook_new, webhook_repr, schema_name<WebhookObj>)
QV_TOOL_CLASS(WebFetchObj, "WebFetchTool",
              "(timeout_s=30, default_max_chars=16384, user_agent=None, strip_boilerplate=True)", kWebFetchDoc,
              web_fetch_new, fixed_repr<kWebFetchRepr>, fixed_name<kWebFetchName>)
QV_TOOL_CLASS(TimeoutObj, "TimeoutTool", "(inner, timeout_s)", kTimeoutDoc, timeout_new, timeout_repr,
              schema_name<TimeoutObj>)
QV_TOOL_CLASS(RetryObj, "RetryTool",
              "(inner, max_attempts=3, initial_delay_s=0.1, max_delay_s=5.0, multiplier=2.0)", kRetryDoc, retry_new,
              retry_repr, schema_name<RetryObj>)
QV_TOOL_CLASS(PlanningObj, "PlanningTool", "()", kPlanningDoc, planning_new, planning_repr, fixed_name<kPlanningName>,
              c.methods = {method_noargs<planning_snapshot>(
                               "snapshot",
                               "snapshot($self)\n--\n\nSnapshot the current plan as a list of dicts. Useful for "
                               "inspection after an agent run."),
                           method_noargs<planning_clear>("clear", "clear($self)\n--\n\nRemove every item; returns "
                                                                  "how many there were.")})
QV_TOOL_CLASS(VfsObj, "VirtualFilesystemTool", "(max_total_bytes=0)", kVfsDoc, vfs_new, vfs_repr,
              fixed_name<kVfsName>,
              c.methods = {method_noargs<vfs_snapshot>("snapshot",
                                                       "snapshot($self)\n--\n\nSnapshot the filesystem as "
                                                       "`{path: content}`."),
                           method_noargs<vfs_total_bytes>("total_bytes", "total_bytes($self)\n--\n\n"
                               "The total size of every file's content, in UTF-8 bytes.\n"
                               "\n"
                               "Returns:\n"
                               "    int.")})

QV_TOOL_CLASS(BraveObj, "BraveSearchTool", "(api_key, base_url=None, timeout_s=20)", kBraveDoc, brave_new,
              fixed_repr<kBraveRepr>, fixed_name<kWebSearchName>)
QV_TOOL_CLASS(TavilyObj, "TavilySearchTool", "(api_key, base_url=None, timeout_s=30, search_depth=\"basic\")",
              kTavilyDoc, tavily_search_new, fixed_repr<kTavilyRepr>, fixed_name<kWebSearchName>)
QV_TOOL_CLASS(TavilyExtractObj, "TavilyExtractTool", "(api_key, base_url=None, timeout_s=30)", kTavilyExtractDoc,
              tavily_extract_new, fixed_repr<kTavilyExtractRepr>, fixed_name<kWebExtractName>)
QV_TOOL_CLASS(DuckDuckGoObj, "DuckDuckGoSearchTool", "(base_url=None, timeout_s=20)", kDuckDuckGoDoc, duckduckgo_new,
              fixed_repr<kDuckDuckGoRepr>, fixed_name<kWebSearchName>)
QV_TOOL_CLASS(HttpRequestObj, "HttpRequestTool", "(timeout_s=20, allowed_methods=None, allowed_hosts=None)",
              kHttpRequestDoc, http_request_new, fixed_repr<kHttpRequestRepr>, fixed_name<kHttpRequestName>)
QV_TOOL_CLASS(WhisperObj, "WhisperTranscribeTool",
              "(api_key, model=\"whisper-1\", base_url=None, timeout_s=120, max_file_size_bytes=26214400, "
              "sandbox_root=None)",
              kWhisperDoc, whisper_new, fixed_repr<kWhisperRepr>, fixed_name<kWhisperName>)
QV_TOOL_CLASS(GmailObj, "GmailSendTool", "(access_token, base_url=None, timeout_s=30, from_addr=None)", kGmailDoc,
              gmail_new, fixed_repr<kGmailRepr>, fixed_name<kGmailName>)

// CachedTool has no name property.
template <>
ClassDef& class_def<CachedObj>() {
  static ClassDef d = [] {
    ClassDef c = tool_class<CachedObj>("CachedTool", "(tool, ttl_seconds=3600, max_entries=256)", kCachedDoc,
                                       slot_new<cached_new>(), slot_repr<cached_repr>());
    c.slots.push_back(slot_len<cached_len>());
    c.methods = {method_noargs<cached_clear>(
        "clear", "clear($self)\n--\n\nDrop all entries \xE2\x80\x94 useful for tests + manual invalidation.")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<SubagentHandle>() {
  static ClassDef d = [] {
    ClassDef c = make_class<SubagentHandle>("SubagentTool", kModule, "(name, description, agent)", kSubagentDoc);
    c.slots = {slot_new<subagent_new>(), slot_repr<subagent_repr>()};
    c.getters = {getter<subagent_name>("name")};
    return c;
  }();
  return d;
}

#undef QV_TOOL_CLASS

namespace {

template <class Obj>
bool try_take(PyObject* obj, core::ToolPtr& out) {
  auto b = try_borrow_ref<Obj>(obj);
  if (!b) return false;
  out = (*b)->tool;
  return true;
}

}  // namespace

core::ToolPtr tool_from_py(PyObject* obj) {
  core::ToolPtr out;
  // The fixed order in which an object's class is looked for.
  if (try_take<FunctionObj>(obj, out) || try_take<BraveObj>(obj, out) || try_take<TavilyObj>(obj, out) ||
      try_take<TavilyExtractObj>(obj, out) || try_take<DuckDuckGoObj>(obj, out) || try_take<CalculatorObj>(obj, out) ||
      try_take<HttpRequestObj>(obj, out) || try_take<ReadFileObj>(obj, out) || try_take<WriteFileObj>(obj, out) ||
      try_take<ListDirectoryObj>(obj, out) || try_take<ShellObj>(obj, out) || try_take<SqliteQueryObj>(obj, out) ||
      try_take<WhisperObj>(obj, out) || try_take<DalleObj>(obj, out) || try_take<TtsObj>(obj, out) ||
      try_take<CachedObj>(obj, out) || try_take<PythonReplObj>(obj, out) || try_take<GmailObj>(obj, out) ||
      try_take<WebFetchObj>(obj, out) || try_take<TimeoutObj>(obj, out) || try_take<RetryObj>(obj, out) ||
      try_take<WebhookObj>(obj, out) || try_take<PlanningObj>(obj, out) || try_take<VfsObj>(obj, out) ||
      try_take<SubagentHandle>(obj, out))
    return out;
  throw_value_error("expected a quorvane.tools tool (FunctionTool, BraveSearchTool, ...)");
}

const std::vector<ClassDef& (*)()>& tool_classes() {
  static const std::vector<ClassDef& (*)()> list = {
      &class_def<FunctionObj>,      &class_def<BraveObj>,       &class_def<TavilyObj>,      &class_def<TavilyExtractObj>,
      &class_def<CalculatorObj>,    &class_def<HttpRequestObj>, &class_def<ReadFileObj>,    &class_def<WriteFileObj>,
      &class_def<ListDirectoryObj>, &class_def<ShellObj>,       &class_def<DuckDuckGoObj>,  &class_def<SqliteQueryObj>,
      &class_def<WhisperObj>,       &class_def<DalleObj>,       &class_def<TtsObj>,         &class_def<CachedObj>,
      &class_def<PythonReplObj>,    &class_def<WebhookObj>,     &class_def<GmailObj>,       &class_def<WebFetchObj>,
      &class_def<TimeoutObj>,       &class_def<RetryObj>,       &class_def<PlanningObj>,    &class_def<VfsObj>,
      &class_def<SubagentHandle>,
  };
  return list;
}

PyMethodDef* tool_function_def() {
  static PyMethodDef d = function<tool_body>(
      "tool",
      "tool(func, name=None)\n--\n\n"
      "Make a `FunctionTool` from a plain function: the name is `name` or the function's own, the\n"
      "description the docstring's first paragraph, and the parameters schema comes from the\n"
      "signature's annotations (str, int, float, bool, list, dict and their typing forms).\n"
      "Usable as a decorator.");
  return &d;
}

}  // namespace qv::py
