// A Jupyter notebook: one document per kept cell, or one for the whole
// notebook, optionally with each cell's text outputs.
#pragma once

#include "loaders/loader.hpp"

namespace qv::loaders {

class JupyterNotebookLoader {
 public:
  JupyterNotebookLoader(std::filesystem::path path, std::vector<std::string> cell_types, bool include_outputs,
                        bool concat_into_one_doc)
      : path_(std::move(path)), cell_types_(std::move(cell_types)), include_outputs_(include_outputs),
        concat_into_one_doc_(concat_into_one_doc) {}
  std::vector<Document> load() const;

 private:
  std::filesystem::path path_;
  std::vector<std::string> cell_types_;
  bool include_outputs_;
  bool concat_into_one_doc_;
};

}  // namespace qv::loaders
