#include "loaders/notebook.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "fs/read.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"

namespace qv::loaders {

namespace {

struct Cell {
  std::string cell_type;
  std::string text;
  std::vector<nlohmann::json> outputs;
};

struct Notebook {
  std::vector<Cell> cells;
  nlohmann::json metadata;
};

// A list of strings, a string or null.
std::string read_source(json::Reader& r) {
  const nlohmann::json v = r.value();
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string(); })) {
    std::string out;
    for (const auto& e : v) out += e.get_ref<const std::string&>();
    return out;
  }
  throw json::JsonError::custom("data did not match any variant of untagged enum SourceField");
}

Cell read_cell(json::Reader& r) {
  Cell c;
  json::FieldSet f{"cell_type", "source", "outputs"};
  r.record("struct NotebookCell", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      switch (f.claim(*key)) {
        case 0: c.cell_type = r.string(); break;
        case 1: c.text = read_source(r); break;
        case 2:
          r.seq("a sequence", [&](json::SeqAccess& s) {
            while (s.next()) c.outputs.push_back(r.value());
          });
          break;
        default: r.skip();
      }
    }
    f.require(0);
  });
  return c;
}

Notebook read_notebook(std::string_view text) {
  Notebook nb;
  json::TextReader r(text);
  json::FieldSet f{"cells", "metadata"};
  r.record("struct Notebook", [&](json::MapAccess& m) {
    while (auto key = m.next_key()) {
      switch (f.claim(*key)) {
        case 0:
          if (r.take_null()) break;
          r.seq("a sequence", [&](json::SeqAccess& s) {
            while (s.next()) nb.cells.push_back(read_cell(r));
          });
          break;
        case 1: nb.metadata = r.value(); break;
        default: r.skip();
      }
    }
  });
  r.finish();
  return nb;
}

// A string as itself; an array as its string elements joined; else "".
std::string notebook_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) out += e.get_ref<const std::string&>();
    }
  }
  return out;
}

const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> notebook_language(const nlohmann::json& metadata) {
  if (const auto* ks = member(metadata, "kernelspec"); ks && ks->is_object()) {
    if (const auto* lang = member(*ks, "language"); lang && lang->is_string()) return lang->get<std::string>();
  }
  if (const auto* li = member(metadata, "language_info"); li && li->is_object()) {
    if (const auto* name = member(*li, "name"); name && name->is_string()) return name->get<std::string>();
  }
  return std::nullopt;
}

std::string outputs_text(const std::vector<nlohmann::json>& outputs) {
  std::string out;
  for (const auto& o : outputs) {
    const auto* type = member(o, "output_type");
    if (!type || !type->is_string()) continue;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "stream") {
      if (const auto* text = member(o, "text")) out += notebook_text(*text);
    } else if (t == "execute_result" || t == "display_data") {
      const auto* data = member(o, "data");
      if (const auto* plain = data ? member(*data, "text/plain") : nullptr) {
        out += notebook_text(*plain);
        out.push_back('\n');
      }
    } else if (t == "error") {
      const auto* ename = member(o, "ename");
      const auto* evalue = member(o, "evalue");
      out += fmt::format("<error: {}: {}>\n", ename && ename->is_string() ? ename->get<std::string>() : "Error",
                         evalue && evalue->is_string() ? evalue->get<std::string>() : "");
    }
  }
  return out;
}

}  // namespace

std::vector<Document> JupyterNotebookLoader::load() const {
  const std::string text = read_text_file(path_);
  Notebook nb;
  try {
    nb = read_notebook(text);
  } catch (const json::JsonError& e) {
    throw LoaderError::json(e.what());
  }
  const std::string source = fs::path_text(path_);
  struct Kept {
    std::size_t index;
    const std::string* type;
    std::string text;
  };
  std::vector<Kept> kept;
  // A set: a long list of types would otherwise be scanned once per cell.
  const std::unordered_set<std::string_view> wanted(cell_types_.begin(), cell_types_.end());
  for (std::size_t i = 0; i < nb.cells.size(); ++i) {
    Cell& c = nb.cells[i];
    if (!wanted.contains(c.cell_type)) continue;
    std::string final_text = std::move(c.text);
    if (include_outputs_) {
      const std::string outs = outputs_text(c.outputs);
      if (!outs.empty()) final_text = fmt::format("{}\n\n--- output ---\n{}", final_text, outs);
    }
    kept.push_back({i, &c.cell_type, std::move(final_text)});
  }
  const std::optional<std::string> language = notebook_language(nb.metadata);
  std::vector<Document> out;
  if (concat_into_one_doc_) {
    Document d;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (k) d.content += "\n\n";
      d.content += fmt::format("# [cell {} \u2014 {}]\n{}", kept[k].index, *kept[k].type, kept[k].text);
    }
    d.id = source;
    d.metadata["source"] = source;
    d.metadata["n_cells"] = static_cast<std::uint64_t>(kept.size());
    if (language) d.metadata["language"] = *language;
    out.push_back(std::move(d));
    return out;
  }
  out.reserve(kept.size());
  for (Kept& k : kept) {
    Document d;
    d.content = std::move(k.text);
    d.id = fmt::format("{}#cell-{}", source, k.index);
    d.metadata["source"] = source;
    d.metadata["cell_index"] = static_cast<std::uint64_t>(k.index);
    d.metadata["cell_type"] = *k.type;
    if (language) d.metadata["language"] = *language;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qv::loaders
