// quorvane.store: the namespaced JSON key-value store with expiry.
#pragma once

#include <memory>
#include <string>

#include "core/semantic_store.hpp"
#include "core/store.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct InMemoryStoreObject {
  static constexpr const char* kName = "InMemoryStore";
  std::shared_ptr<core::InMemoryStore> store;
};

template <>
ClassDef& class_def<InMemoryStoreObject>();

// The durable stores: one file, or one PostgreSQL database, that every
// process opening it shares. `label` is what the repr shows (never a
// password).
struct SqliteStoreObject {
  static constexpr const char* kName = "SqliteStore";
  std::shared_ptr<core::Store> store;
  std::string label;
};

template <>
ClassDef& class_def<SqliteStoreObject>();

struct PostgresStoreObject {
  static constexpr const char* kName = "PostgresStore";
  std::shared_ptr<core::Store> store;
  std::string label;
};

template <>
ClassDef& class_def<PostgresStoreObject>();

struct SemanticStoreObject {
  core::SemanticStore record;
};

template <>
ClassDef& class_def<SemanticStoreObject>();

// The conversions every store class shares. Values cross through Python's
// own json module, so what dumps refuses is refused with its own exception.
core::Namespace namespace_from_py(PyObject* obj);
nlohmann::json store_value_from_py(PyObject* obj);
Ref store_value_to_py(const nlohmann::json& value);
Ref store_item_to_py(const core::StoreItem& item);

}  // namespace qv::py
