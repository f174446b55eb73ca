// quorvane.loaders: every loader class is a constructor that stores a native
// configuration and one shared load() trampoline that runs it unlocked.
#include "py/loaders.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "loaders/concurrent.hpp"
#include "py/frame/args.hpp"
#include "py/frame/builders.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/loaders_frame.hpp"
#include "py/runtime.hpp"
#include "text/regex.hpp"
#include "text/unicode.hpp"

namespace qv::py {

namespace {

PyObject* list_arg(PyObject* o) {
  if (!PyList_Check(o)) throw PyErr::wrong_class(reinterpret_cast<PyObject*>(Py_TYPE(o)), "PyList");
  return o;
}

bool flag_arg(const Signature::Args& a, std::size_t i, bool fallback) {
  return a.given(i) ? a.convert(i, to_bool) : fallback;
}

// ---------------------------------------------------------------------------
// Constructors

Ref text_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("TextLoader.__new__", {"path"}, 1);
  auto a = sig.bind(args, kwargs);
  return init_class_object(TextLoaderObject{loaders::TextLoader(a.convert(0, to_string))}, type);
}

Ref markdown_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("MarkdownLoader.__new__", {"path"}, 1);
  auto a = sig.bind(args, kwargs);
  return init_class_object(MarkdownLoaderObject{loaders::MarkdownLoader(a.convert(0, to_string))}, type);
}

Ref json_lines_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("JsonLinesLoader.__new__", {"path", "content_field"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  std::string field = a.given(1) ? a.convert(1, to_string) : std::string("content");
  return init_class_object(JsonLinesLoaderObject{loaders::JsonLinesLoader(std::move(path), std::move(field))}, type);
}

Ref directory_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("DirectoryLoader.__new__", {"root", "glob", "follow_symlinks"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string root = a.convert(0, to_string);
  std::string glob = a.given(1) ? a.convert(1, to_string) : std::string("**/*");
  const bool follow = flag_arg(a, 2, false);
  return init_class_object(DirectoryLoaderObject{loaders::DirectoryLoader(std::move(root), std::move(glob), follow)},
                           type);
}

Ref csv_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("CsvLoader.__new__", {"path", "content_column", "delimiter", "max_rows"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  auto column = a.convert_opt(1, to_string);
  std::string delimiter = a.given(2) ? a.convert(2, to_string) : std::string(",");
  auto max_rows = a.convert_opt(3, to_u64);
  if (delimiter.size() != 1) throw_value_error("delimiter must be a single byte (e.g. ',', '\\t', '|')");
  return init_class_object(
      CsvLoaderObject{loaders::CsvLoader(std::move(path), std::move(column), delimiter[0], max_rows)}, type);
}

// The strs of one column's fields, shared between rows whose texts are
// equal (strs are immutable): with the row before, and for short texts
// with any recent row through a small table, which a column of mostly
// distinct values soon stops consulting.
class ColumnStrs {
 public:
  // `ascii`: the text is known to hold only ASCII.
  PyObject* get(std::string_view text, bool ascii) {
    if (last_ && last_text_ == text) return last_;
    Slot* slot = nullptr;
    if (text.size() <= kShort && lookups_ < kTrial + hits_ * kTrial / 8) {
      ++lookups_;
      slot = &slots_[hash(text) % kSlots];
      if (slot->str && slot->text == text) {
        ++hits_;
        last_ = slot->str.get();
        last_text_ = text;
        return last_;
      }
    }
    Ref s = ascii ? str_from(text) : mixed_text_object(text);
    last_ = s.get();
    last_text_ = text;
    if (slot) {
      slot->str = std::move(s);
      slot->text = text;
    } else {
      own_ = std::move(s);
    }
    return last_;
  }

 private:
  static constexpr std::size_t kShort = 32, kSlots = 64;
  // After a first 256 lookups, the table is consulted while at least one
  // lookup in 32 finds its text there.
  static constexpr std::uint64_t kTrial = 256;
  struct Slot {
    std::string_view text;
    Ref str;
  };
  static std::size_t hash(std::string_view text) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  Slot slots_[kSlots];
  std::uint64_t lookups_ = 0, hits_ = 0;
  PyObject* last_ = nullptr;  // held by a slot or own_
  std::string_view last_text_;
  Ref own_;
};

// dict[key] = value, the reference to value given up. The lock is held
// throughout, so the row's own references are dropped at once.
void put(PyObject* dict, PyObject* key, PyObject* value) {
  const int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  if (rc < 0) throw_pending();
}

// The rows straight into the dicts load() gives for their documents, with
// no native document between: keys made once per file, each metadata dict
// copied from one that holds the keys in order and the path's str (a copy
// takes the key table whole, where inserting grows it), field strs shared
// where texts repeat, and a field that reads as the row's number (an index
// column) given the number's str. A row of ASCII skips the narrowing its
// strs would otherwise try. The texts viewed stay in `rows`.
Ref csv_rows_to_py(const loaders::CsvRows& rows) {
  GcPause pause;
  PyObject* const k_content = interned("content");
  PyObject* const k_id = interned("id");
  PyObject* const k_metadata = interned("metadata");
  auto set = [](PyObject* dict, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(dict, key, value) < 0) throw_pending();
  };
  const std::size_t m = rows.entries.size();
  std::vector<Ref> keys;
  keys.reserve(m);
  for (const auto& e : rows.entries) keys.push_back(key_object(e.key));
  const Ref source = str_from(rows.source);
  Ref model = new_dict();
  for (std::size_t j = 0; j < m; ++j)
    set(model.get(), keys[j].get(), rows.entries[j].from == loaders::CsvRows::From::Source ? source.get() : Py_None);
  std::vector<std::size_t> varying;  // the entries each row sets
  for (std::size_t j = 0; j < m; ++j)
    if (rows.entries[j].from != loaders::CsvRows::From::Source) varying.push_back(j);
  std::vector<ColumnStrs> columns(m);
  std::string id = rows.source + "#";
  const std::size_t id_base = id.size();
  Ref list = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(rows.rows))));
  for (std::size_t i = 0; i < rows.rows; ++i) {
    char digits[24];
    const std::string_view number(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, i).ptr - digits));
    id.resize(id_base);
    id += number;
    const bool ascii = rows.ascii[i];
    const Ref row = str_from(number);
    Ref meta = Ref::steal(must(PyDict_Copy(model.get())));
    for (std::size_t j : varying) {
      const loaders::CsvRows::Entry& e = rows.entries[j];
      if (e.from == loaders::CsvRows::From::Row) {
        set(meta.get(), keys[j].get(), row.get());
        continue;
      }
      const std::string_view text = rows.field(i, e.field);
      set(meta.get(), keys[j].get(), text == number ? row.get() : columns[j].get(text, ascii));
    }
    Ref d = new_dict();
    const std::string_view content = rows.content(i);
    put(d.get(), k_content, (ascii && rows.content_field ? str_from(content) : mixed_text_object(content)).release());
    put(d.get(), k_id, str_from(id).release());
    put(d.get(), k_metadata, meta.release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

Call csv_load(PyObject* self) {
  auto me = borrow_ref<CsvLoaderObject>(self);
  auto op = blocking_load([loader = loader_copy<CsvLoaderObject>(me)] { return loader->load_rows(); });
  return Call::wait(std::move(op),
                    [](LoadOutcomeOf<loaders::CsvRows>& outcome) { return csv_rows_to_py(loaded_or_raise(outcome)); })
      .keep(std::move(me));
}

Ref html_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("HtmlLoader.__new__", {"path", "html", "strip_boilerplate"}, 0);
  auto a = sig.bind(args, kwargs);
  auto path = a.convert_opt(0, to_string);
  auto html = a.convert_opt(1, to_string);
  const bool strip = flag_arg(a, 2, true);
  if (!path && !html) throw_value_error("must pass either `path` or `html`");
  if (path && html) throw_value_error("pass exactly one of `path` or `html`, not both");
  std::optional<std::filesystem::path> p;
  if (path) p.emplace(std::move(*path));
  return init_class_object(HtmlLoaderObject{loaders::HtmlLoader(std::move(p), std::move(html), strip)}, type);
}

Ref json_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("JsonLoader.__new__", {"path", "pointer", "content_field"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  auto pointer = a.convert_opt(1, to_string);
  auto field = a.convert_opt(2, to_string);
  return init_class_object(
      JsonLoaderObject{loaders::JsonLoader(std::move(path), std::move(pointer), std::move(field))}, type);
}

Ref pdf_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PdfLoader.__new__", {"path", "per_page"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  const bool per_page = flag_arg(a, 1, true);
  return init_class_object(PdfLoaderObject{loaders::PdfLoader(std::move(path), per_page)}, type);
}

Ref docx_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("DocxLoader.__new__", {"path"}, 1);
  auto a = sig.bind(args, kwargs);
  return init_class_object(DocxLoaderObject{loaders::DocxLoader(a.convert(0, to_string))}, type);
}

Ref notebook_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("JupyterNotebookLoader.__new__",
                             {"path", "include_outputs", "cell_types", "concat_into_one_doc"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string path = a.convert(0, to_string);
  const bool outputs = flag_arg(a, 1, false);
  auto types = a.convert_opt(2, strings_from_py_sequence);
  const bool concat = flag_arg(a, 3, false);
  if (!types) types = std::vector<std::string>{"code", "markdown"};
  return init_class_object(
      JupyterNotebookLoaderObject{loaders::JupyterNotebookLoader(std::move(path), std::move(*types), outputs, concat)},
      type);
}


// ---------------------------------------------------------------------------
// Remote loaders

std::string user_agent_arg(const Signature::Args& a, std::size_t i) {
  auto ua = a.convert_opt(i, to_string);
  return ua ? std::move(*ua) : std::string(loaders::kDefaultUserAgent);
}

std::shared_ptr<const text::Regex> pattern_arg(const Signature::Args& a, std::size_t i, const char* which) {
  auto source = a.convert_opt(i, to_string);
  if (!source) return nullptr;
  try {
    return std::make_shared<const text::Regex>(*source);
  } catch (const text::RegexError& e) {
    throw_value_error(fmt::format("invalid {} regex: {}", which, e.what()));
  }
}

Ref web_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("WebLoader.__new__", {"url", "timeout_s", "user_agent"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string url = a.convert(0, to_string);
  const auto timeout = loader_timeout_arg(a, 1);
  std::string ua = user_agent_arg(a, 2);
  return init_class_object(WebLoaderObject{loaders::WebLoader(std::move(url), std::move(ua), timeout)}, type);
}

Ref sitemap_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("SitemapLoader.__new__",
                             {"sitemap_url", "timeout_s", "user_agent", "include_pattern", "exclude_pattern", "max_urls"},
                             1);
  auto a = sig.bind(args, kwargs);
  std::string url = a.convert(0, to_string);
  const auto timeout = loader_timeout_arg(a, 1);
  std::string ua = user_agent_arg(a, 2);
  auto include = pattern_arg(a, 3, "include");
  auto exclude = pattern_arg(a, 4, "exclude");
  const std::uint64_t max_urls = a.given(5) ? a.convert(5, to_u64) : 200;
  return init_class_object(SitemapLoaderObject{loaders::SitemapLoader(std::move(url), std::move(ua), timeout,
                                                                      std::move(include), std::move(exclude), max_urls)},
                           type);
}

// Lower case with a leading dot: 'PDF' -> '.pdf', '' -> '.'.
std::string normalise_extension(const std::string& ext) {
  std::string lower = text::to_lower(ext);
  if (lower.empty() || lower.front() != '.') lower.insert(lower.begin(), '.');
  return lower;
}

Ref s3_loader_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("S3Loader.__new__",
                             {"access_key_id", "secret_access_key", "region", "bucket", "session_token", "prefix",
                              "extensions", "exclude_paths", "max_files", "max_file_size_bytes", "base_url",
                              "timeout_s"},
                             4);
  auto a = sig.bind(args, kwargs);
  loaders::S3Config c;
  c.credentials.access_key_id = a.convert(0, to_string);
  c.credentials.secret_access_key = a.convert(1, to_string);
  c.region = a.convert(2, to_string);
  c.bucket = a.convert(3, to_string);
  c.credentials.session_token = a.convert_opt(4, to_string);
  c.prefix = a.convert_opt(5, to_string);
  if (auto exts = a.convert_opt(6, strings_from_py_sequence))
    for (const std::string& e : *exts) c.extensions.push_back(normalise_extension(e));
  if (auto excl = a.convert_opt(7, strings_from_py_sequence)) c.exclude_paths = std::move(*excl);
  if (a.given(8)) c.max_files = a.convert(8, to_u64);
  if (a.given(9)) c.max_file_size_bytes = a.convert(9, to_u64);
  c.base_url = a.convert_opt(10, to_string);
  c.timeout = loader_timeout_arg(a, 11);
  return init_class_object(S3LoaderObject{loaders::S3Loader(std::move(c))}, type);
}

// The four static constructors of ConfluenceLoader share one body: `pages`
// picks the source, `bearer` the authentication.
template <bool Pages, bool Bearer>
Ref confluence_new(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig = [] {
    const char* name = Pages ? (Bearer ? "ConfluenceLoader.from_pages_bearer" : "ConfluenceLoader.from_pages_cloud")
                             : (Bearer ? "ConfluenceLoader.from_space_bearer" : "ConfluenceLoader.from_space_cloud");
    const char* source = Pages ? "page_ids" : "space_key";
    if (Bearer) return Signature(name, {"base_url", "token", source, "max_pages", "timeout_s"}, 3);
    return Signature(name, {"base_url", "email", "api_token", source, "max_pages", "timeout_s"}, 4);
  }();
  auto a = sig.bind(args, kwargs);
  std::size_t i = 0;
  loaders::ConfluenceConfig c;
  c.base_url = a.convert(i++, to_string);
  if (Bearer) {
    c.auth = loaders::ConfluenceBearer{a.convert(i++, to_string)};
  } else {
    std::string email = a.convert(i++, to_string);
    std::string token = a.convert(i++, to_string);
    c.auth = loaders::ConfluenceBasic{std::move(email), std::move(token)};
  }
  if (Pages) {
    c.source = loaders::ConfluencePages{a.convert(i++, strings_from_py_sequence)};
  } else {
    c.source = loaders::ConfluenceSpace{a.convert(i++, to_string)};
  }
  // Left out: 1000 listed pages for a space, no cap for pages; None: no cap.
  if (!a.given(i)) {
    if (!Pages) c.max_pages = 1000;
  } else {
    c.max_pages = a.convert_opt(i, to_u64);
  }
  ++i;
  c.timeout = loader_timeout_arg(a, i);
  return new_class_object(ConfluenceLoaderObject{loaders::ConfluenceLoader(std::move(c))});
}

// ---------------------------------------------------------------------------
// HTML to Markdown

Ref transformer_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("HtmlToMarkdownTransformer.__new__", {"strip_boilerplate", "keep_metadata"}, 0);
  auto a = sig.bind(args, kwargs);
  const bool strip = flag_arg(a, 0, true);
  const bool keep = flag_arg(a, 1, true);
  return init_class_object(HtmlToMarkdownTransformerObject{loaders::HtmlToMarkdownTransformer(strip, keep)}, type);
}

Ref transformer_repr(PyObject* self) {
  auto me = borrow_ref<HtmlToMarkdownTransformerObject>(self);
  return str_from(fmt::format("HtmlToMarkdownTransformer(strip_boilerplate={}, keep_metadata={})",
                              me->transformer.strip_boilerplate(), me->transformer.keep_metadata()));
}

// Converting pages is CPU work that grows with them: a small page is done at
// once, a larger one is a blocking job (on the pool for a twin).
constexpr std::size_t kMarkdownAtOnceBytes = 4096;

Call transformer_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("HtmlToMarkdownTransformer.transform", {"docs"}, 1);
  auto a = sig.bind(args, kwargs);
  auto me = borrow_ref<HtmlToMarkdownTransformerObject>(self);
  PyObject* list = a.convert(0, list_arg);
  std::vector<core::Document> docs = documents_from_py(list);
  std::size_t bytes = 0;
  for (const core::Document& d : docs) bytes += d.content.size();
  return cpu_call(bytes <= kMarkdownAtOnceBytes,
                  [transformer = me->transformer, docs = std::move(docs)]() mutable {
                    return transformer.transform(std::move(docs));
                  },
                  [](std::vector<core::Document>& out) { return scored_documents_to_py(std::move(out)); })
      .keep(std::move(me));
}

Call html_to_markdown_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("html_to_markdown", {"html", "strip_boilerplate"}, 1);
  auto a = sig.bind(args, kwargs);
  // Held by pointer: g++ 12 misreads a moved str of a known size in the job.
  auto html = std::make_shared<const std::string>(a.convert(0, to_string));
  const bool strip = flag_arg(a, 1, true);
  const bool small = html->size() <= kMarkdownAtOnceBytes;
  return cpu_call(small, [html, strip] { return loaders::html_to_markdown(*html, strip); },
                  [](std::string& markdown) { return str_from(markdown); });
}

// ---------------------------------------------------------------------------
// Concurrent loading

template <class T>
loaders::LoaderHandle copy_loader(PyObject* obj) {
  auto me = try_borrow_ref<T>(obj);
  if (!me) return nullptr;
  return std::make_shared<const decltype(T::loader)>((*me)->loader);
}

using LoadDone = loaders::ConcurrentLoads::Done;

// Every load's outcome, in the order they finish.
boost::asio::awaitable<std::vector<LoadDone>> all_loads(std::shared_ptr<loaders::ConcurrentLoads> loads) {
  std::vector<LoadDone> out;
  out.reserve(loads->size());
  for (;;) {
    std::optional<LoadDone> done = loads->try_next();
    if (!done) {
      auto next = loads->next();
      done = co_await std::move(next);
    }
    if (!done) break;
    out.push_back(std::move(*done));
  }
  co_return out;
}

Ref load_entries_to_py(std::vector<LoadDone>& done, std::vector<std::optional<FlatDocuments>>& flat, std::size_t n,
                       bool fail_fast) {
  std::vector<Ref> entries(n);
  std::optional<std::pair<std::uint64_t, std::string>> first_error;
  for (auto& [position, outcome] : done) {
    if (position >= n) continue;
    if (std::holds_alternative<std::vector<core::Document>>(outcome)) {
      std::optional<FlatDocuments>& docs = flat[position];
      GcPause pause;
      DocumentListBuilder out(docs->size());
      out.add(*docs);
      docs.reset();
      entries[position] = out.finish();
      continue;
    }
    const loaders::LoaderError& e = std::get<loaders::LoaderError>(outcome);
    if (!first_error || position < first_error->first) first_error.emplace(position, e.display());
    Ref entry = new_list();
    Ref d = new_dict();
    dict_set_str(d.get(), "error", e.display());
    list_append(entry.get(), d.get());
    entries[position] = std::move(entry);
  }
  if (fail_fast && first_error) throw_error(PyExc_RuntimeError, first_error->second);
  Ref result = Ref::steal(must(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    Ref entry = std::move(entries[i]);
    if (!entry) {
      // Only a lost task leaves a position empty.
      entry = new_list();
      Ref d = new_dict();
      dict_set_str(d.get(), "error", loaders::LoaderError::other("loader slot lost").display());
      list_append(entry.get(), d.get());
      if (fail_fast) throw_error(PyExc_RuntimeError, loaders::LoaderError::other("loader slot lost").display());
    }
    PyList_SetItem(result.get(), static_cast<Py_ssize_t>(i), entry.release());
  }
  return result;
}

Call load_concurrent_body(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("load_concurrent", {"loaders", "max_concurrency", "fail_fast"}, 1);
  auto a = sig.bind(args, kwargs);
  PyObject* list = a.convert(0, list_arg);
  const std::uint64_t max_concurrency = a.given(1) ? a.convert(1, to_u64) : 4;
  const bool fail_fast = flag_arg(a, 2, false);
  std::vector<loaders::LoaderHandle> handles;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    loaders::LoaderHandle h = copy_loader<TextLoaderObject>(item);
    if (!h) h = copy_loader<JsonLinesLoaderObject>(item);
    if (!h) h = copy_loader<MarkdownLoaderObject>(item);
    if (!h) h = copy_loader<CsvLoaderObject>(item);
    if (!h) h = copy_loader<HtmlLoaderObject>(item);
    if (!h) h = copy_loader<JsonLoaderObject>(item);
    if (!h) {
      throw_error(PyExc_RuntimeError,
                  "load_concurrent only accepts file loaders: TextLoader, JsonLinesLoader, MarkdownLoader, CsvLoader, "
                  "HtmlLoader, JsonLoader");
    }
    handles.push_back(std::move(h));
  }
  // Each load's documents are laid flat on the pool thread that made them
  // (texts narrowed to the strs' form, metadata written out, the native
  // documents freed there), so the caller's thread only makes the objects.
  // Shared: a job may still finish a load after this call has thrown.
  const std::size_t count = handles.size();
  auto flat = std::make_shared<std::vector<std::optional<FlatDocuments>>>(count);
  std::shared_ptr<loaders::ConcurrentLoads> loads;
  {
    GilRelease unlocked;  // the runtime may be built here
    loads = std::make_shared<loaders::ConcurrentLoads>(std::move(handles), max_concurrency,
                                                       [flat](std::uint64_t position, std::vector<core::Document>& docs) {
                                                         (*flat)[position].emplace(std::move(docs));
                                                         docs.clear();
                                                       });
  }
  // Dropping the loads (a cancelled twin) stops those not yet started.
  return Call::wait(all_loads(loads), [flat, fail_fast, n = loads->size()](std::vector<LoadDone>& done) {
    return load_entries_to_py(done, *flat, n, fail_fast);
  });
}

// ---------------------------------------------------------------------------
// Documentation


constexpr const char* kCsvDoc =
    "CSV / TSV / pipe-delimited loader. `content_column` picks the column whose\n"
    "value becomes the document text; every other column becomes metadata.\n"
    "Without it each row is rendered as `header=value` lines. Use\n"
    "`delimiter=\"\\t\"` for TSV.";
constexpr const char* kJsonDoc =
    "Loads one JSON file. `pointer` is a dot-separated path into the value\n"
    "(numeric parts index arrays); an array there gives one document per\n"
    "element. `content_field` names the string field holding each record's\n"
    "text; without it the text is the record serialised as compact JSON.";
constexpr const char* kHtmlDoc =
    "Loads an HTML page as plain text, from a file (`path`) or a string\n"
    "(`html`). Scripts, styles and comments are removed, and by default also\n"
    "nav, header, footer and aside; common entities are decoded. The page\n"
    "title, when present, goes into the metadata.";
constexpr const char* kPdfDoc =
    "Loads the text of a PDF file: by default one document per page with\n"
    "\"page\" metadata counted from 1; with `per_page=False` one document whose\n"
    "pages are joined by form-feed characters.\n"
    "\n"
    "    pages = PdfLoader(\"report.pdf\").load()";
constexpr const char* kDocxDoc =
    "Loads the flowing text of a DOCX file (`word/document.xml`) as one\n"
    "document: paragraph ends and explicit breaks become line feeds, tab\n"
    "elements tabs.\n"
    "\n"
    "    docs = DocxLoader(\"report.docx\").load()";
constexpr const char* kNotebookDoc =
    "Loads a Jupyter notebook: one document per cell with `cell_index`,\n"
    "`cell_type` and `language` metadata, or one per file with\n"
    "`concat_into_one_doc=True`. `include_outputs=True` appends each cell's text\n"
    "outputs; `cell_types` chooses the cells kept (default code and markdown,\n"
    "so raw cells are skipped).\n"
    "\n"
    "    docs = JupyterNotebookLoader(\"analysis.ipynb\", include_outputs=True).load()";
constexpr const char* kDirectoryDoc = "Parallel directory loader using the default dispatcher (.txt / .md / .jsonl).";
constexpr const char* kSitemapDoc =
    "Fetches a sitemap, extracts its `<loc>` URLs and loads each page through\n"
    "`WebLoader`. Handles a `urlset` and a `sitemapindex` whose nested sitemaps\n"
    "are followed one level down. `include_pattern` and `exclude_pattern` are\n"
    "regular expressions that filter the URLs, include first; `max_urls` caps\n"
    "the pages fetched (default 200).\n"
    "\n"
    "    docs = SitemapLoader(\"https://example.com/sitemap.xml\", include_pattern=\"/blog/\").load()\n"
    "    docs[0][\"metadata\"][\"sitemap_source\"]  # 'https://example.com/sitemap.xml'\n"
    "    docs[0][\"metadata\"][\"source\"]          # the page's URL";
constexpr const char* kConfluenceDoc =
    "Pulls pages from a Confluence space through the REST API. Cloud sites\n"
    "authenticate with Basic auth (account e-mail and API token); Server and\n"
    "Data Center with a bearer Personal Access Token.\n"
    "\n"
    "    from quorvane.loaders import ConfluenceLoader\n"
    "    docs = ConfluenceLoader.from_space_cloud(\n"
    "        \"https://acme.atlassian.net\", \"me@acme.com\", \"...\", \"ENG\").load()\n"
    "    docs = ConfluenceLoader.from_space_bearer(\n"
    "        \"https://wiki.internal.acme.com\", \"...\", \"ENG\").load()";
constexpr const char* kTransformerDoc =
    "Document transformer: HTML content in, Markdown content out. Pair it with\n"
    "`WebLoader` or `SitemapLoader`; the page title is kept under \"title\".\n"
    "\n"
    "    docs = SitemapLoader(\"https://example.com/sitemap.xml\").load()\n"
    "    docs = HtmlToMarkdownTransformer().transform(docs)\n"
    "    # contents are now Markdown; metadata is preserved";

constexpr const char* kTransformDoc =
    "transform($self, docs)\n--\n\n"
    "Convert each document's HTML content to Markdown (`html_to_markdown`).\n"
    "\n"
    "Args:\n"
    "    docs: list of document dicts (`content`, optional `id` and `metadata`).\n"
    "\n"
    "Returns:\n"
    "    New document dicts, in order, with Markdown content and the same ids\n"
    "    and metadata.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a document dict is malformed.";

constexpr const char* kTextDoc =
    "Loads one UTF-8 text file as one document.\n"
    "\n"
    "Args:\n"
    "    path: the file's path; it is the document's id and its \"source\".\n"
    "\n"
    "`load()` raises RuntimeError when the file cannot be read or is not UTF-8.";

constexpr const char* kJsonLinesDoc =
    "Loads a JSON Lines file: one document per non-blank line, each line a JSON\n"
    "object.\n"
    "\n"
    "Args:\n"
    "    path: the file's path.\n"
    "    content_field: the string field that becomes the document's text; the\n"
    "        other fields become its metadata.\n"
    "\n"
    "`load()` raises RuntimeError when the file cannot be read or any line is\n"
    "malformed or lacks the field; then no document is returned.";

constexpr const char* kMarkdownDoc =
    "Loads one Markdown file as one document, its text unparsed (front matter,\n"
    "headings and code fences stay as written); the metadata adds\n"
    "\"format\": \"markdown\".\n"
    "\n"
    "Args:\n"
    "    path: the file's path; it is the document's id and its \"source\".";

constexpr const char* kWebDoc =
    "Fetches one web page (HTTP GET, up to 10 redirects) as one document whose\n"
    "content is the body exactly as received; HTML is not converted (see\n"
    "`HtmlToMarkdownTransformer`).\n"
    "\n"
    "Args:\n"
    "    url: the page's http or https URL.\n"
    "    timeout_s: time limit of the request, in seconds.\n"
    "    user_agent: the User-Agent header; None sends \"quorvane-loaders/0.1.1\".";

constexpr const char* kS3Doc =
    "Loads the UTF-8 text objects of one S3 bucket (ListObjectsV2, then\n"
    "GetObject for each kept key), signed with AWS Signature Version 4.\n"
    "\n"
    "Args:\n"
    "    access_key_id: the AWS access key id.\n"
    "    secret_access_key: the AWS secret access key.\n"
    "    region: the signing region; it also names the default endpoint.\n"
    "    bucket: the bucket to list.\n"
    "    session_token: the session token of temporary credentials, if any.\n"
    "    prefix: only keys starting with this prefix are listed.\n"
    "    extensions: key endings to keep (such as [\".md\", \".txt\"]); None keeps\n"
    "        every key.\n"
    "    exclude_paths: a key containing any of these texts is skipped; None\n"
    "        skips \".git/\" and \"node_modules/\".\n"
    "    max_files: cap on the documents produced.\n"
    "    max_file_size_bytes: objects listed as larger are skipped.\n"
    "    base_url: an endpoint speaking the S3 REST dialect with path-style\n"
    "        addressing, in place of the regional Amazon S3 endpoint.\n"
    "    timeout_s: time limit of each request, in seconds.";

}  // namespace

template <>
ClassDef& class_def<TextLoaderObject>() {
  static ClassDef d = loader_class<TextLoaderObject>("TextLoader", "(path)", kTextDoc, slot_new<text_loader_new>());
  return d;
}

template <>
ClassDef& class_def<JsonLinesLoaderObject>() {
  static ClassDef d = loader_class<JsonLinesLoaderObject>("JsonLinesLoader", "(path, content_field=\"content\")", kJsonLinesDoc,
                                                          slot_new<json_lines_loader_new>());
  return d;
}

template <>
ClassDef& class_def<MarkdownLoaderObject>() {
  static ClassDef d =
      loader_class<MarkdownLoaderObject>("MarkdownLoader", "(path)", kMarkdownDoc, slot_new<markdown_loader_new>());
  return d;
}

template <>
ClassDef& class_def<DirectoryLoaderObject>() {
  static ClassDef d = loader_class<DirectoryLoaderObject>("DirectoryLoader",
                                                          "(root, glob=\"**/*\", follow_symlinks=False)",
                                                          kDirectoryDoc, slot_new<directory_loader_new>());
  return d;
}

template <>
ClassDef& class_def<CsvLoaderObject>() {
  static ClassDef d = [] {
    ClassDef c = loader_class<CsvLoaderObject>(
        "CsvLoader", "(path, content_column=None, delimiter=\",\", max_rows=None)", kCsvDoc, slot_new<csv_loader_new>());
    c.methods = {waiting_noargs<csv_load>("load", kLoadDoc)};
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<HtmlLoaderObject>() {
  static ClassDef d = loader_class<HtmlLoaderObject>("HtmlLoader", "(path=None, html=None, strip_boilerplate=True)",
                                                     kHtmlDoc, slot_new<html_loader_new>());
  return d;
}

template <>
ClassDef& class_def<JsonLoaderObject>() {
  static ClassDef d = loader_class<JsonLoaderObject>("JsonLoader", "(path, pointer=None, content_field=None)",
                                                     kJsonDoc, slot_new<json_loader_new>());
  return d;
}

template <>
ClassDef& class_def<PdfLoaderObject>() {
  static ClassDef d =
      loader_class<PdfLoaderObject>("PdfLoader", "(path, per_page=True)", kPdfDoc, slot_new<pdf_loader_new>());
  return d;
}

template <>
ClassDef& class_def<DocxLoaderObject>() {
  static ClassDef d = loader_class<DocxLoaderObject>("DocxLoader", "(path)", kDocxDoc, slot_new<docx_loader_new>());
  return d;
}

template <>
ClassDef& class_def<JupyterNotebookLoaderObject>() {
  static ClassDef d = loader_class<JupyterNotebookLoaderObject>(
      "JupyterNotebookLoader", "(path, include_outputs=False, cell_types=None, concat_into_one_doc=False)",
      kNotebookDoc, slot_new<notebook_loader_new>());
  return d;
}


template <>
ClassDef& class_def<WebLoaderObject>() {
  static ClassDef d =
      loader_class<WebLoaderObject>("WebLoader", "(url, timeout_s=30, user_agent=None)", kWebDoc, slot_new<web_loader_new>());
  return d;
}

template <>
ClassDef& class_def<SitemapLoaderObject>() {
  static ClassDef d = loader_class<SitemapLoaderObject>(
      "SitemapLoader",
      "(sitemap_url, timeout_s=30, user_agent=None, include_pattern=None, exclude_pattern=None, max_urls=200)",
      kSitemapDoc, slot_new<sitemap_loader_new>());
  return d;
}

template <>
ClassDef& class_def<S3LoaderObject>() {
  static ClassDef d = loader_class<S3LoaderObject>(
      "S3Loader",
      "(access_key_id, secret_access_key, region, bucket, session_token=None, prefix=None, extensions=None, "
      "exclude_paths=None, max_files=500, max_file_size_bytes=10485760, base_url=None, timeout_s=30)",
      kS3Doc, slot_new<s3_loader_new>());
  return d;
}

template <>
ClassDef& class_def<ConfluenceLoaderObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<ConfluenceLoaderObject>("ConfluenceLoader", kModule, nullptr, kConfluenceDoc);
    c.methods = {
        static_method<confluence_new<true, false>>(
            "from_pages_cloud",
            "from_pages_cloud(base_url, email, api_token, page_ids, max_pages=None, timeout_s=30)\n--\n\n"
            "Load specific pages by id (Cloud auth)."),
        static_method<confluence_new<false, false>>(
            "from_space_cloud",
            "from_space_cloud(base_url, email, api_token, space_key, max_pages=..., timeout_s=30)\n--\n\n"
            "Cloud auth (Basic email + API token).\n"
            "`base_url` is the site root, like `https://your-site.atlassian.net`."),
        static_method<confluence_new<true, true>>(
            "from_pages_bearer",
            "from_pages_bearer(base_url, token, page_ids, max_pages=None, timeout_s=30)\n--\n\n"
            "Load specific pages by id (Bearer auth)."),
        static_method<confluence_new<false, true>>(
            "from_space_bearer",
            "from_space_bearer(base_url, token, space_key, max_pages=..., timeout_s=30)\n--\n\n"
            "Server/DC auth (Bearer with a Personal Access Token)."),
        waiting_noargs<load_body<ConfluenceLoaderObject>>("load", kLoadDoc),
    };
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<HtmlToMarkdownTransformerObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<HtmlToMarkdownTransformerObject>(
        "HtmlToMarkdownTransformer", kModule, "(strip_boilerplate=True, keep_metadata=True)", kTransformerDoc);
    c.slots = {slot_new<transformer_new>(), slot_repr<transformer_repr>()};
    c.methods = {waiting<transformer_transform>("transform", kTransformDoc)};
    return c;
  }();
  return d;
}

PyMethodDef* html_to_markdown_def() {
  static PyMethodDef d = waiting<html_to_markdown_body>(
      "html_to_markdown",
      "html_to_markdown(html, strip_boilerplate=True)\n--\n\n"
      "Pure-function counterpart to `HtmlToMarkdownTransformer` for one-shot use:\n"
      "converts an HTML string to clean Markdown.\n"
      "\n"
      "    html_to_markdown(\"<h1>Title</h1><p>body</p>\")  # '# Title\\n\\nbody'");
  return &d;
}

PyMethodDef* load_concurrent_def() {
  static PyMethodDef d = waiting<load_concurrent_body>(
      "load_concurrent",
      "load_concurrent(loaders, max_concurrency=4, fail_fast=False)\n--\n\n"
      "Runs N file-based loaders concurrently, at most `max_concurrency` in\n"
      "flight, each loader's `load()` on the runtime's blocking-thread pool.\n"
      "\n"
      "`output[i]` is aligned with `input[i]`: the loaded documents on success,\n"
      "or the one-element list `[{\"error\": \"...\"}]` when that loader failed (the\n"
      "rest of the batch still completes). `fail_fast=True` raises the first\n"
      "error instead.\n"
      "\n"
      "Accepts TextLoader, JsonLinesLoader, MarkdownLoader, CsvLoader, HtmlLoader\n"
      "and JsonLoader. Network and API-key loaders are not accepted: fan those\n"
      "out yourself.\n"
      "\n"
      "    loaders = [TextLoader(p) for p in paths]\n"
      "    for path, docs in zip(paths, load_concurrent(loaders, max_concurrency=8)):\n"
      "        if docs and \"error\" in docs[0]:\n"
      "            print(\"failed:\", path)");
  return &d;
}

}  // namespace qv::py
