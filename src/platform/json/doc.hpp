// A read-only JSON value laid out flat: one array of 16-byte cells in text
// order, one buffer of string bytes, one array of member positions that puts
// each object's members in byte order of their keys. Built by the strict
// reader's events (the same checks, limits and errors as parse()), it costs
// three allocations to build and three to free, where the tree costs one or
// more per value; for large replies and documents read once.
//
// What it holds is exactly what parse() builds: members in byte order of
// their keys, a key given twice keeping its last value, the same number kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace qv::json {

class Doc {
  struct Cell {
    // Low 4 bits: the type; above: string length, element count, or member
    // count (after repeated keys are dropped).
    std::uint64_t head;
    // Number bits, string offset in bytes_, or for containers the index one
    // past the container's last cell. An object's next cell holds the start
    // of its members in order_ (head) and its text member count (body).
    std::uint64_t body;
  };

 public:
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Discarded, String, Array, Object };

  class Node;
  class Elements;
  class Members;

  // A null value.
  Doc() : cells_{Cell{0, 0}} {}
  Doc(Doc&&) noexcept = default;
  Doc& operator=(Doc&&) noexcept = default;

  // Throws JsonError as parse() does for the same text and options.
  static Doc parse(std::string_view text, ParseOptions options = {});

  Node root() const;

 private:
  friend class DocBuilder;
  std::vector<Cell> cells_;
  std::string bytes_;
  std::vector<std::size_t> order_;  // key cell indices, per object in key order
};

class Doc::Node {
 public:
  Type type() const noexcept { return static_cast<Type>(cell().head & 15U); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }
  bool is_number() const noexcept {
    const Type t = type();
    return t == Type::Unsigned || t == Type::Signed || t == Type::Float;
  }

  // Each for its own type only (unchecked).
  bool boolean() const noexcept { return cell().body != 0; }
  std::uint64_t unsigned_value() const noexcept { return cell().body; }
  std::int64_t signed_value() const noexcept { return static_cast<std::int64_t>(cell().body); }
  double float_value() const noexcept;
  std::string_view string() const noexcept {
    return {doc_->bytes_.data() + cell().body, static_cast<std::size_t>(cell().head >> 4)};
  }
  // Elements of an array, members of an object; 0 for the other types.
  std::size_t size() const noexcept {
    return type() == Type::Array || type() == Type::Object ? static_cast<std::size_t>(cell().head >> 4) : 0;
  }
  bool empty() const noexcept { return size() == 0; }

  // An array's elements in order (nothing for other types).
  Elements elements() const noexcept;
  // An object's members in byte order of their keys (nothing for others).
  Members members() const noexcept;
  // The member of that key (an object only), or nullopt.
  std::optional<Node> find(std::string_view key) const noexcept;

  // The same value as a tree.
  nlohmann::json to_value() const;
  // Appends the value's compact text, as append_compact() writes the tree.
  void append_compact(std::string& out) const;

 private:
  friend class Doc;
  Node(const Doc* doc, std::size_t at) noexcept : doc_(doc), at_(at) {}
  const Cell& cell() const noexcept { return doc_->cells_[at_]; }
  // The index one past this value's last cell.
  std::size_t end() const noexcept {
    const Type t = type();
    return t == Type::Array || t == Type::Object ? static_cast<std::size_t>(cell().body) : at_ + 1;
  }
  const Doc* doc_;
  std::size_t at_;
};

class Doc::Elements {
 public:
  class iterator {
   public:
    Node operator*() const noexcept { return Node(doc_, at_); }
    iterator& operator++() noexcept {
      at_ = Node(doc_, at_).end();
      return *this;
    }
    bool operator!=(const iterator& o) const noexcept { return at_ != o.at_; }
    bool operator==(const iterator& o) const noexcept { return at_ == o.at_; }

   private:
    friend class Elements;
    iterator(const Doc* doc, std::size_t at) noexcept : doc_(doc), at_(at) {}
    const Doc* doc_;
    std::size_t at_;
  };
  iterator begin() const noexcept { return {doc_, first_}; }
  iterator end() const noexcept { return {doc_, last_}; }

 private:
  friend class Node;
  Elements(const Doc* doc, std::size_t first, std::size_t last) noexcept : doc_(doc), first_(first), last_(last) {}
  const Doc* doc_;
  std::size_t first_, last_;
};

class Doc::Members {
 public:
  class iterator {
   public:
    // The key and the value.
    std::pair<std::string_view, Node> operator*() const noexcept {
      const std::size_t k = *at_;
      return {Node(doc_, k).string(), Node(doc_, k + 1)};
    }
    iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& o) const noexcept { return at_ != o.at_; }
    bool operator==(const iterator& o) const noexcept { return at_ == o.at_; }

   private:
    friend class Members;
    iterator(const Doc* doc, const std::size_t* at) noexcept : doc_(doc), at_(at) {}
    const Doc* doc_;
    const std::size_t* at_;
  };
  iterator begin() const noexcept { return {doc_, first_}; }
  iterator end() const noexcept { return {doc_, last_}; }

 private:
  friend class Node;
  Members(const Doc* doc, const std::size_t* first, const std::size_t* last) noexcept
      : doc_(doc), first_(first), last_(last) {}
  const Doc* doc_;
  const std::size_t* first_;
  const std::size_t* last_;
};

inline Doc::Node Doc::root() const { return Node(this, 0); }

inline Doc::Elements Doc::Node::elements() const noexcept {
  if (type() != Type::Array) return {doc_, 0, 0};
  return {doc_, at_ + 1, end()};
}

inline Doc::Members Doc::Node::members() const noexcept {
  if (type() != Type::Object) return {doc_, nullptr, nullptr};
  const std::size_t* first = doc_->order_.data() + doc_->cells_[at_ + 1].head;
  return {doc_, first, first + size()};
}

}  // namespace qv::json
