// Every matching file under a directory, each loaded by the loader its
// extension picks, many files in parallel.
#pragma once

#include "loaders/loader.hpp"

namespace qv::loaders {

class DirectoryLoader {
 public:
  DirectoryLoader(std::string root, std::string glob, bool follow_symlinks)
      : root_(std::move(root)), glob_(std::move(glob)), follow_symlinks_(follow_symlinks) {}

  // Documents of the matching files in walk order. An invalid pattern is
  // LoaderError::glob; a root that cannot be read is LoaderError::io;
  // deeper walk failures are skipped (and traced). The first failing file,
  // in walk order, fails the load once every file has been tried.
  std::vector<Document> load() const;

 private:
  std::string root_;
  std::string glob_;
  bool follow_symlinks_;
};

}  // namespace qv::loaders
