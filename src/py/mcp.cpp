#include "py/mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "mcp/http.hpp"
#include "mcp/remote_tool.hpp"
#include "mcp/stdio.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/frame/json_conv.hpp"
#include "py/frame/pytool.hpp"
#include "py/runtime.hpp"
#include "py/tools.hpp"

namespace qv::py {

namespace {

constexpr const char* kModule = "quorvane.mcp";

PyObject* type_of(PyObject* o) { return reinterpret_cast<PyObject*>(Py_TYPE(o)); }

Ref str_from(std::string_view s) {
  return Ref::steal(must(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))));
}

// A dict of str to str, in iteration order; a key or value of another type
// raises the plain conversion error.
std::vector<std::pair<std::string, std::string>> str_pairs(PyObject* dict, bool secret) {
  std::vector<std::pair<std::string, std::string>> out;
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    std::string key = to_string(k);
    if (secret && !PyUnicode_Check(v)) throw PyErr::wrong_class(type_of(v), "PyString");
    out.emplace_back(std::move(key), to_string(v));
  }
  return out;
}

PyObject* dict_or_none(const Signature::Args& a, std::size_t i) {
  if (!a.present(i)) return nullptr;
  return dict_arg(a, i);
}

// ---- McpClient ----

Ref client_to_py(const mcp::ClientPtr& client) { return new_class_object(McpClientObject{client}); }

Call client_connect_stdio(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("McpClient.connect_stdio", {"program", "args", "timeout_s", "env"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string program = a.convert(0, to_string);
  std::vector<std::string> argv;
  if (a.given(1)) argv = a.convert(1, strings_from_py_sequence);
  const std::uint64_t timeout = a.given(2) ? a.convert(2, to_u64) : 30;
  std::vector<std::pair<std::string, std::string>> env;
  if (PyObject* d = dict_or_none(a, 3)) env = str_pairs(d, true);
  auto op = mcp::connect_stdio(std::move(program), std::move(argv), timeout, std::move(env));
  return Call::wait(std::move(op), &client_to_py);
}

Call client_connect_http(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("McpClient.connect_http", {"url", "headers", "timeout_s"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string url = a.convert_secret(0, to_string);
  PyObject* headers = dict_or_none(a, 1);
  const std::uint64_t timeout = a.given(2) ? a.convert(2, to_u64) : 30;
  mcp::HeaderPairs pairs;
  if (headers) pairs = str_pairs(headers, true);
  auto op = mcp::connect_http(std::move(url), std::move(pairs), timeout);
  return Call::wait(std::move(op), &client_to_py);
}

boost::asio::awaitable<std::vector<mcp::ToolDescriptor>> list_op(mcp::ClientPtr client) {
  auto op = client->list_tools();
  co_return co_await std::move(op);
}

Ref descriptors_to_py(const std::vector<mcp::ToolDescriptor>& descriptors) {
  Ref list = new_list();
  for (auto& d : descriptors) {
    Ref dict = new_dict();
    dict_set_str(dict.get(), "name", d.name);
    if (d.description) dict_set_str(dict.get(), "description", *d.description);
    dict_set(dict.get(), "input_schema", json_to_py(d.input_schema));
    list_append(list.get(), dict.get());
  }
  return list;
}

Call client_list_tools(PyObject* self) {
  mcp::ClientPtr client;
  {
    auto me = borrow_ref<McpClientObject>(self);
    client = me->client;
  }
  return Call::wait(list_op(std::move(client)), &descriptors_to_py);
}

boost::asio::awaitable<nlohmann::json> call_op(mcp::ClientPtr client, std::string name, nlohmann::json arguments) {
  try {
    auto op = mcp::call_tool(*client, std::move(name), std::move(arguments));
    co_return co_await std::move(op);
  } catch (const mcp::McpFailure& f) {
    throw f.error.to_error();
  }
}

Call client_call_tool(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("McpClient.call_tool", {"name", "args"}, 2);
  auto a = sig.bind(args, kwargs);
  mcp::ClientPtr client;
  {
    auto me = borrow_ref<McpClientObject>(self);
    client = me->client;
  }
  std::string name = a.convert(0, to_string);
  PyObject* dict = dict_arg(a, 1);
  nlohmann::json arguments = py_to_json(dict);
  auto op = call_op(std::move(client), std::move(name), std::move(arguments));
  return Call::wait(std::move(op), [](nlohmann::json& result) { return json_to_py(result); });
}

Call client_tools(PyObject* self) {
  mcp::ClientPtr client;
  {
    auto me = borrow_ref<McpClientObject>(self);
    client = me->client;
  }
  auto op = list_op(client);
  return Call::wait(std::move(op), [client](std::vector<mcp::ToolDescriptor>& descriptors) {
    std::vector<core::ToolPtr> handles;
    for (auto& d : descriptors) handles.push_back(std::make_shared<mcp::RemoteTool>(std::move(d), client));
    Ref list = new_list();
    for (auto& h : handles) {
      Ref obj = try_new_class_object(McpToolObject{std::move(h)});
      list_append(list.get(), obj.get());
    }
    return list;
  });
}

Ref client_repr(PyObject*) { return str_from("McpClient()"); }

// ---- McpTool ----

Ref tool_name(PyObject* self) { return str_from(borrow_ref<McpToolObject>(self)->tool->schema().name); }
Ref tool_description(PyObject* self) { return str_from(borrow_ref<McpToolObject>(self)->tool->schema().description); }
Ref tool_repr(PyObject* self) {
  return str_from(fmt::format("McpTool(name='{}')", borrow_ref<McpToolObject>(self)->tool->schema().name));
}

// ---- McpServer ----

// The text a failed Python conversion shows to the server's error replies.
std::string conversion_text(PyObject* obj, const char* kind) {
  return py_err_to_string(PyErr::wrong_class(type_of(obj), kind));
}

// A handler's result run to its end when it is awaitable; null with the
// exception pending when the call or its awaitable failed.
Ref awaited(Ref result) {
  if (!result) return result;
  try {
    return await_if_awaitable(std::move(result));
  } catch (PyErr& e) {
    e.restore();
    return Ref();
  }
}

mcp::ResourceReader py_resource_reader(PyObject* fn) {
  auto held = std::make_shared<Ref>(Ref::borrow(fn));
  return std::make_shared<std::function<std::variant<std::string, std::string>()>>(
      [held]() -> std::variant<std::string, std::string> {
        return with_python([&]() -> std::variant<std::string, std::string> {
          Ref result = awaited(Ref::steal(PyObject_CallNoArgs(held->get())));
          if (!result) {
            PyErr e = PyErr::fetch();
            escape_unless_error(e);
            return std::variant<std::string, std::string>(std::in_place_index<1>, py_err_to_string(std::move(e)));
          }
          if (!PyUnicode_Check(result.get()))
            return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                          conversion_text(result.get(), "PyString"));
          return std::variant<std::string, std::string>(std::in_place_index<0>, lossy_utf8(result.get()));
        });
      });
}

mcp::PromptRenderer py_prompt_renderer(PyObject* fn) {
  using Out = std::variant<mcp::PromptPairs, std::string>;
  auto held = std::make_shared<Ref>(Ref::borrow(fn));
  return std::make_shared<std::function<Out(const nlohmann::json&)>>([held](const nlohmann::json& args) -> Out {
    return with_python([&]() -> Out {
      auto failed = [] {
        PyErr e = PyErr::fetch();
        escape_unless_error(e);
        return Out(py_err_to_string(std::move(e)));
      };
      Ref json_mod = Ref::steal(PyImport_ImportModule("json"));
      if (!json_mod) return failed();
      Ref value;
      try {
        value = py_json_loads(json_mod.get(), json::dump_compact(args));
      } catch (PyErr& e) {
        escape_unless_error(e);
        return Out(py_err_to_string(std::move(e)));
      }
      Ref result = awaited(Ref::steal(PyObject_CallFunctionObjArgs(held->get(), value.get(), nullptr)));
      if (!result) return failed();
      if (!PyList_Check(result.get()))
        return Out(fmt::format("'{}' object cannot be converted to 'PyList'", type_qualname(type_of(result.get()))));
      mcp::PromptPairs pairs;
      for (Py_ssize_t i = 0; i < PyList_Size(result.get()); ++i) {
        PyObject* item = PyList_GetItem(result.get(), i);
        if (PyTuple_Check(item) && PyTuple_Size(item) == 2 && PyUnicode_Check(PyTuple_GetItem(item, 0)) &&
            PyUnicode_Check(PyTuple_GetItem(item, 1))) {
          pairs.emplace_back(lossy_utf8(PyTuple_GetItem(item, 0)), lossy_utf8(PyTuple_GetItem(item, 1)));
          continue;
        }
        if (!PyDict_Check(item))
          return Out(fmt::format("'{}' object cannot be converted to 'PyDict'", type_qualname(type_of(item))));
        std::string parts[2];
        const char* keys[2] = {"role", "text"};
        for (int k = 0; k < 2; ++k) {
          PyObject* v = PyDict_GetItemString(item, keys[k]);
          if (!v) return Out(fmt::format("msg missing `{}`", keys[k]));
          if (!PyUnicode_Check(v)) return Out(conversion_text(v, "PyString"));
          parts[k] = lossy_utf8(v);
        }
        pairs.emplace_back(std::move(parts[0]), std::move(parts[1]));
      }
      return Out(std::move(pairs));
    });
  });
}

// A str field of a resource or prompt dict: absent gives `fallback`.
std::optional<std::string> str_field(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (!v) return std::nullopt;
  if (!PyUnicode_Check(v)) throw PyErr::wrong_class(type_of(v), "PyString");
  return to_string(v);
}

PyObject* require_dict(PyObject* obj) {
  if (!PyDict_Check(obj)) throw PyErr::wrong_class(type_of(obj), "PyDict");
  return obj;
}

mcp::McpResource resource_from_py(PyObject* obj) {
  PyObject* d = require_dict(obj);
  mcp::McpResource r;
  auto uri = str_field(d, "uri");
  if (!uri) throw_value_error("resource missing `uri`");
  r.uri = *uri;
  r.name = str_field(d, "name").value_or(r.uri);
  r.description = str_field(d, "description").value_or("");
  r.mime_type = str_field(d, "mime_type").value_or("text/plain");
  PyObject* reader = PyDict_GetItemString(d, "reader");
  if (!reader) throw_value_error("resource missing `reader`");
  r.reader = py_resource_reader(reader);
  return r;
}

mcp::McpPrompt prompt_from_py(PyObject* obj) {
  PyObject* d = require_dict(obj);
  mcp::McpPrompt p;
  auto name = str_field(d, "name");
  if (!name) throw_value_error("prompt missing `name`");
  p.name = *name;
  p.description = str_field(d, "description").value_or("");
  if (PyObject* args = PyDict_GetItemString(d, "arguments")) {
    if (!PyList_Check(args)) throw PyErr::wrong_class(type_of(args), "PyList");
    for (Py_ssize_t i = 0; i < PyList_Size(args); ++i) {
      PyObject* ad = require_dict(PyList_GetItem(args, i));
      mcp::McpPromptArgument arg;
      auto an = str_field(ad, "name");
      if (!an) throw_value_error("arg missing `name`");
      arg.name = *an;
      arg.description = str_field(ad, "description").value_or("");
      if (PyObject* req = PyDict_GetItemString(ad, "required")) {
        if (!PyBool_Check(req)) throw PyErr::wrong_class(type_of(req), "PyBool");
        arg.required = req == Py_True;
      }
      p.arguments.push_back(std::move(arg));
    }
  }
  PyObject* renderer = PyDict_GetItemString(d, "renderer");
  if (!renderer) throw_value_error("prompt missing `renderer`");
  p.renderer = py_prompt_renderer(renderer);
  return p;
}

PyObject* list_or_none(const Signature::Args& a, std::size_t i) {
  if (!a.present(i)) return nullptr;
  return list_arg(a, i);
}

Ref server_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("McpServer.__new__", {"tools", "resources", "prompts", "server_name", "server_version"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* tools = list_arg(a, 0);
  PyObject* resources = list_or_none(a, 1);
  PyObject* prompts = list_or_none(a, 2);
  std::optional<std::string> name, version;
  if (a.given(3)) name = a.convert(3, to_string);
  if (a.given(4)) version = a.convert(4, to_string);
  mcp::McpServerCore core;
  for (Py_ssize_t i = 0; i < PyList_Size(tools); ++i) core.tools.push_back(tool_from_py(PyList_GetItem(tools, i)));
  if (resources)
    for (Py_ssize_t i = 0; i < PyList_Size(resources); ++i)
      core.resources.push_back(resource_from_py(PyList_GetItem(resources, i)));
  if (prompts)
    for (Py_ssize_t i = 0; i < PyList_Size(prompts); ++i)
      core.prompts.push_back(prompt_from_py(PyList_GetItem(prompts, i)));
  if (name) core.server_name = *name;
  if (version) core.server_version = *version;
  return init_class_object(McpServerObject{std::move(core)}, type);
}

Ref server_repr(PyObject* self) {
  auto me = borrow_ref<McpServerObject>(self);
  const auto& c = me->core;
  return str_from(fmt::format("McpServer(tools={}, resources={}, prompts={}, name='{}')", c.tools.size(),
                              c.resources.size(), c.prompts.size(), c.server_name));
}

// While serving, fd 1 and sys.stdout point at stderr so that nothing a tool
// prints can get between the replies, which go to a duplicate of the old fd 1.
class StdoutDiverted {
 public:
  StdoutDiverted() {
    flush("stdout");
    out_fd_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (out_fd_ < 0) throw Error::other(fmt::format("{} (os error {})", std::strerror(errno), errno));
    ::fflush(stdout);
    ::dup2(2, 1);
    PyObject* err = PySys_GetObject("stderr");
    PyObject* out = PySys_GetObject("stdout");
    if (out) saved_ = Ref::borrow(out);
    if (err) PySys_SetObject("stdout", err);
  }
  ~StdoutDiverted() {
    flush("stdout");
    ::fflush(stdout);
    ::dup2(out_fd_, 1);
    ::close(out_fd_);
    if (saved_) PySys_SetObject("stdout", saved_.get());
  }
  int fd() const noexcept { return out_fd_; }

 private:
  static void flush(const char* name) {
    if (PyObject* f = PySys_GetObject(name)) {
      Ref r = Ref::steal(PyObject_CallMethod(f, "flush", nullptr));
      if (!r) PyErr_Clear();
    }
  }
  int out_fd_ = -1;
  Ref saved_;
};

// The serving loop's failure text, or nullopt when its input closed.
boost::asio::awaitable<std::optional<std::string>> serve_op(mcp::McpServerCore core, int out_fd) {
  std::optional<std::string> failure;
  try {
    auto op = mcp::serve_stdio_loop(std::move(core), 0, out_fd);
    co_await std::move(op);
  } catch (const mcp::ServeFailure& e) {
    failure = e.what();
  }
  co_return failure;
}

Call server_serve_stdio(PyObject* self) {
  mcp::McpServerCore copy;
  {
    auto me = borrow_ref<McpServerObject>(self);
    copy = me->core;
  }
  // Diverted until the call has ended, awaited or not.
  auto diverted = std::make_shared<StdoutDiverted>();
  auto op = serve_op(std::move(copy), diverted->fd());
  return Call::wait(std::move(op),
                    [](std::optional<std::string>& failure) {
                      if (failure) throw_error(PyExc_RuntimeError, *failure);
                      return Ref::borrow(Py_None);
                    })
      .keep(std::move(diverted));
}

constexpr const char* kClientDoc =
    "Model Context Protocol client. Build one with the static constructors\n"
    "`connect_stdio` (a child process spoken to over its standard streams) or\n"
    "`connect_http` (a hosted server over streamable HTTP); the class itself\n"
    "cannot be called.";

constexpr const char* kToolDoc =
    "One tool of a remote MCP server, held as a shared tool handle; usable\n"
    "wherever a tool is accepted (for example `ReactAgent(tools=...)`).";

constexpr const char* kServerDoc =
    "Model Context Protocol server that offers Python tools, and optionally\n"
    "resources and prompts, to any MCP-aware host over standard input and output.\n\n"
    "    if __name__ == \"__main__\":\n"
    "        McpServer([my_tool]).serve_stdio()\n\n"
    "Host configuration entry: {\"command\": \"python\", \"args\": [\"server.py\"]}.\n\n"
    "Handles `initialize`, `tools/list`, `tools/call` and `ping` (and prompts and\n"
    "resources when given), silently accepts `notifications/*`, answers unknown\n"
    "methods with JSON-RPC error -32601, and reports tool errors as\n"
    "`isError: true` in the result rather than as JSON-RPC errors.";

}  // namespace

template <>
ClassDef& class_def<McpClientObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<McpClientObject>("McpClient", kModule, nullptr, kClientDoc);
    c.slots = {slot_repr<client_repr>()};
    c.methods = {
        waiting_static<client_connect_stdio>(
            "connect_stdio",
            "connect_stdio(program, args=..., timeout_s=30, env=None)\n--\n\n"
            "Spawn `program` with `args`, run the MCP `initialize` handshake, and\n"
            "return a connected client. `timeout_s` controls per-request timeout\n"
            "(default 30s). The child gets only PATH, HOME, USER, LOGNAME, SHELL,\n"
            "TERM, LANG, LC_*, TMPDIR and TZ of this process's environment, plus the\n"
            "`env` dict of str."),
        waiting_static<client_connect_http>(
            "connect_http",
            "connect_http(url, headers=None, timeout_s=30)\n--\n\n"
            "Connect to a hosted MCP server over HTTP (Streamable HTTP transport).\n"
            "`url` is the JSON-RPC POST endpoint. `headers` is an optional dict of\n"
            "header name \xE2\x86\x92 value sent on every request (typical use:\n"
            "`{\"Authorization\": \"Bearer ...\"}`). The session id from the\n"
            "`initialize` response is captured and echoed automatically."),
        waiting_noargs<client_list_tools>(
            "list_tools", "list_tools($self)\n--\n\n"
                          "Query `tools/list` and return a list of {name, description, input_schema} dicts."),
        waiting<client_call_tool>(
            "call_tool", "call_tool($self, name, args)\n--\n\n"
                         "Invoke a tool by name with a dict matching its input schema; returns the\n"
                         "raw MCP result envelope (typically a dict with \"content\" and \"isError\")."),
        waiting_noargs<client_tools>(
            "tools", "tools($self)\n--\n\n"
                     "List the server's tools and wrap each as an `McpTool` ready for\n"
                     "`ReactAgent(tools=...)`, with a single request."),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<McpToolObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<McpToolObject>("McpTool", kModule, nullptr, kToolDoc);
    c.slots = {slot_repr<tool_repr>()};
    c.getters = {getter<tool_name>("name"), getter<tool_description>("description")};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<McpServerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<McpServerObject>(
        "McpServer", kModule,
        "(tools, resources=None, prompts=None, server_name=\"quorvane-mcp-server\", server_version=\"0.1.0\")",
        kServerDoc);
    c.slots = {slot_new<server_new>(), slot_repr<server_repr>()};
    c.methods = {waiting_noargs<server_serve_stdio>(
        "serve_stdio", "serve_stdio($self)\n--\n\n"
                       "Run the server on standard input and output; blocks until standard input\n"
                       "closes. The typical entry point of a script's main block.")};
    return c;
  }();
  return d;
}

}  // namespace qv::py
