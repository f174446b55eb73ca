// What every splitter shares: the blank test, the chunk-document rule and
// the child-splitter interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/document.hpp"

namespace qv::splitters {

// Empty or only White_Space characters.
bool is_blank(std::string_view text);

// Removes the blank chunks, keeping the rest untrimmed and in order.
void drop_blank(std::vector<std::string>& chunks);

// Header keys ("h1".."h6", title) set after "chunk_index" and before "source_id".
using HeaderPath = std::vector<std::pair<unsigned, std::string>>;

// Chunk number `index` of `parent`: the parent's metadata, then
// "chunk_index", the header keys, and with a parent id "source_id" and the
// id "{id}#{index}"; never a score.
core::Document chunk_document(const core::Document& parent, std::string content, std::size_t index,
                              const HeaderPath& headers = {});

// Every chunk, numbered from 0.
std::vector<core::Document> chunk_documents(const core::Document& parent, std::vector<std::string> chunks);

// How the parent-document retriever splits a parent; never fails.
class ChildSplitter {
 public:
  virtual ~ChildSplitter() = default;
  virtual std::vector<core::Document> split_document(const core::Document& parent) const = 0;
};
using ChildSplitterPtr = std::shared_ptr<const ChildSplitter>;

// A child splitter over its own copy of a splitter value.
template <class Value, std::vector<core::Document> (*Split)(const Value&, const core::Document&)>
class ChildAdapter final : public ChildSplitter {
 public:
  explicit ChildAdapter(Value value) : value_(std::move(value)) {}
  std::vector<core::Document> split_document(const core::Document& parent) const override {
    return Split(value_, parent);
  }

 private:
  Value value_;
};

}  // namespace qv::splitters
