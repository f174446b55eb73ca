#include "py/retrieval_stores.hpp"

#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/error.hpp"
#include "py/frame/func.hpp"
#include "py/runtime.hpp"
#include "py/retrieval_store_methods.hpp"
#include "stores-hnsw/hnsw_store.hpp"
#include "stores-pgvector/pg_store.hpp"

namespace qv::py {
namespace {

constexpr const char* kModule = "quorvane.retrieval";

Ref hnsw_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("HnswVectorStore.__new__", {"ef_search", "ef_construction"}, 0);
  auto a = sig.bind(args, kwargs);
  const std::uint64_t ef_search = a.given(0) ? a.convert(0, to_u64) : 64;
  const std::uint64_t ef_construction = a.given(1) ? a.convert(1, to_u64) : 200;
  return init_class_object(HnswVectorStoreObject{stores::make_hnsw_store(ef_search, ef_construction)}, type);
}

constexpr const char* kHnswDoc =
    "Embedded HNSW VectorStore \xE2\x80\x94 sub-millisecond search over 100k+ docs.\n"
    "Rebuild happens lazily on first search after any add/delete.\n"
    "\n"
    "Search is approximate: a query returns at most `ef_search` documents whatever `k` asks,\n"
    "and with a filter only the max(4k, 16) nearest candidates are tested. Ids need not be\n"
    "unique: adding under a stored id keeps both documents.";

Ref pg_store_to_py(retrieval::VectorStorePtr& store) {
  return new_class_object(PgVectorStoreObject{std::move(store)});
}

Call pg_connect(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("PgVectorStore.connect", {"dsn", "table", "dim"}, 3);
  auto a = sig.bind(args, kwargs);
  std::string dsn = a.convert_secret(0, to_string);
  std::string table = a.convert(1, to_string);
  const std::uint64_t dim = a.convert(2, to_u64);
  // The name is spliced into every statement: refuse it before any pool exists.
  if (!stores::is_valid_pg_table_name(table))
    throw_value_error("PgVectorStore.connect: table must be an identifier or schema.identifier "
                      "(ASCII letters, digits and underscores, not starting with a digit)");
  return Call::wait(stores::connect_pg_store(std::move(dsn), std::move(table), dim), &pg_store_to_py);
}

constexpr const char* kPgDoc =
    "Postgres + pgvector-backed remote VectorStore. Requires `CREATE EXTENSION vector;`\n"
    "and an ANN index (`CREATE INDEX ... USING hnsw (embedding vector_cosine_ops);`).\n"
    "\n"
    "The DSN's sslmode is honoured. `add` writes the whole batch in one transaction: a bad\n"
    "vector or a failure stores nothing of the call.";

}  // namespace

template <>
ClassDef& class_def<HnswVectorStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<HnswVectorStoreObject>("HnswVectorStore", kModule, "(ef_search=64, ef_construction=200)",
                                                   kHnswDoc);
    // A search of a fresh index and a count run on the caller's thread.
    c.slots = {slot_new<hnsw_new>(), slot_len<store_len<HnswVectorStoreObject, &stores::hnsw_len_now>>()};
    c.methods = store_methods<HnswVectorStoreObject, &str_metadata_from_py, &stores::hnsw_search_now>();
    return c;
  }();
  return d;
}

template <>
ClassDef& class_def<PgVectorStoreObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<PgVectorStoreObject>("PgVectorStore", kModule, nullptr, kPgDoc);
    c.methods = {waiting_static<pg_connect>(
        "connect",
        "connect(dsn, table, dim)\n--\n\n"
        "Async construction is awkward from Python, so this one synchronous call connects\n"
        "and initialises (creates the table when missing). It blocks on the shared runtime\n"
        "with the interpreter lock released.")};
    for (auto& m : store_methods<PgVectorStoreObject>()) c.methods.push_back(m);
    return c;
  }();
  return d;
}

}  // namespace qv::py
