#include "py/memory_vector.hpp"

#include <fmt/format.h>

#include "py/doc_text.hpp"
#include "py/embeddings.hpp"
#include "py/frame/aio.hpp"
#include "py/frame/args.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/func.hpp"
#include "py/memory.hpp"
#include "py/runtime.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;
using core::VectorStoreMemory;
using MemoryPtr = std::shared_ptr<VectorStoreMemory>;
constexpr const char* kModule = "quorvane.memory";

MemoryPtr memory_of(PyObject* self) {
  return borrow_ref<VectorStoreMemoryObject>(self)->memory;
}

Ref vector_memory_new(PyObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig("VectorStoreMemory.__new__", {"embeddings", "default_top_k"}, 1);
  auto a = sig.bind(args, kwargs);
  // A bad default_top_k is reported before a bad embeddings object.
  const std::uint64_t top_k = a.given(1) ? a.convert(1, to_u64) : 4;
  core::EmbeddingsPtr embeddings = embeddings_from_py(a.raw(0));
  auto memory = std::make_shared<VectorStoreMemory>(std::move(embeddings), static_cast<std::size_t>(top_k));
  return init_class_object(VectorStoreMemoryObject{std::move(memory)}, type);
}

Ref vector_memory_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("append", {"message"}, 1);
  auto a = sig.bind(args, kwargs);
  core::Message m = memory_message_from_py(a.raw(0));
  MemoryPtr memory = memory_of(self);
  {
    GilRelease unlocked;  // the queue's lock may be held by a flush
    memory->append(std::move(m));
  }
  return none();
}

Ref vector_memory_set_system(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("set_system", {"message"}, 0);
  auto a = sig.bind(args, kwargs);
  std::optional<core::Message> m;
  if (a.present(0)) m = memory_message_from_py(a.raw(0));
  memory_of(self)->set_system(std::move(m));
  return none();
}

Ref vector_memory_embedded_len(PyObject* self) {
  return uint_from(memory_of(self)->embedded_len());
}

Ref vector_memory_pending_len(PyObject* self) {
  return uint_from(memory_of(self)->pending_len());
}

Ref vector_memory_clear(PyObject* self) {
  memory_of(self)->clear();
  return none();
}

Call vector_memory_flush(PyObject* self) {
  auto run = [](MemoryPtr m) -> asio::awaitable<std::size_t> { co_return co_await m->flush(); };
  return Call::wait(run(memory_of(self)), [](std::size_t& n) { return uint_from(n); });
}

Ref memory_hits_to_py(const std::vector<std::pair<core::Message, float>>& hits) {
  Ref out = new_list();
  for (auto& [message, score] : hits) {
    Ref d = new_dict();
    Ref messages = messages_to_py({message});
    dict_set(d.get(), "message", Ref::borrow(PyList_GetItem(messages.get(), 0)));
    dict_set_f64(d.get(), "score", score);
    list_append(out.get(), d.get());
  }
  return out;
}

Call vector_memory_retrieve_for(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("retrieve_for", {"query", "k"}, 1);
  auto a = sig.bind(args, kwargs);
  std::string query = a.convert(0, to_string);
  const std::uint64_t k = a.given(1) ? a.convert(1, to_u64) : 0;
  auto run = [](MemoryPtr m, std::string q, std::uint64_t k) -> asio::awaitable<std::vector<std::pair<core::Message, float>>> {
    co_return co_await m->retrieve(std::move(q), static_cast<std::size_t>(k));
  };
  return Call::wait(run(memory_of(self), std::move(query), k), &memory_hits_to_py);
}

Call vector_memory_build_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature sig("build_context", {"query", "current", "k"}, 2);
  auto a = sig.bind(args, kwargs);
  std::string query = a.convert(0, to_string);
  const std::uint64_t k = a.given(2) ? a.convert(2, to_u64) : 0;
  core::Message current = memory_message_from_py(a.raw(1));
  auto run = [](MemoryPtr m, std::string q, std::uint64_t k,
                core::Message current) -> asio::awaitable<std::vector<core::Message>> {
    auto hits = co_await m->retrieve(std::move(q), static_cast<std::size_t>(k));
    // The pin is read after the recall has finished.
    std::vector<core::Message> out;
    out.reserve(hits.size() + 2);
    if (auto pin = m->system()) out.push_back(std::move(*pin));
    for (auto& h : hits) out.push_back(std::move(h.first));
    out.push_back(std::move(current));
    co_return out;
  };
  return Call::wait(run(memory_of(self), std::move(query), k, std::move(current)),
                    [](std::vector<core::Message>& messages) { return messages_to_py(messages); });
}

Ref vector_memory_repr(PyObject* self) {
  MemoryPtr m = memory_of(self);
  return str_from(fmt::format("VectorStoreMemory(embedded={}, pending={})", m->embedded_len(), m->pending_len()));
}

constexpr const char* kDoc =
    "Vector-store memory \xE2\x80\x94 embeddings of each turn, retrieve top-K most-\n"
    "relevant past messages by cosine. Long-running agents need topic-\n"
    "relevance memory, not just recency.\n"
    "\n"
    "`append()` is sync and queues the message; `flush()` (or auto-flush\n"
    "on `retrieve_for`) embeds pending messages in a single batch call.\n"
    "\n"
    "```python\n"
    "from quorvane.memory import VectorStoreMemory\n"
    "from quorvane.embeddings import OpenAIEmbeddings\n"
    "\n"
    "mem = VectorStoreMemory(OpenAIEmbeddings(api_key=\"sk-...\"), default_top_k=4)\n"
    "mem.append({\"role\": \"user\", \"content\": \"My cat is called Miso.\"})\n"
    "mem.append({\"role\": \"assistant\", \"content\": \"Noted: Miso the cat.\"})\n"
    "for hit in mem.retrieve_for(\"what is my pet's name?\", k=2):\n"
    "    print(hit[\"score\"], hit[\"message\"])\n"
    "messages = mem.build_context(\"what is my pet's name?\", k=2,\n"
    "                             current={\"role\": \"user\", \"content\": \"And its age?\"})\n"
    "```";

}  // namespace

template <>
ClassDef& class_def<VectorStoreMemoryObject>() {
  static ClassDef d = [] {
    ClassDef c = make_class<VectorStoreMemoryObject>("VectorStoreMemory", kModule, "(embeddings, default_top_k=4)",
                                                     kDoc);
    c.slots = {slot_new<vector_memory_new>(), slot_repr<vector_memory_repr>()};
    c.methods = {
        method<vector_memory_append>("append", "append($self, message)\n--\n\n"
            "Queue one message for embedding; `flush()` (or the next `retrieve_for`)\n"
            "embeds the queue in one batch. A system message sets the pin instead.\n"
            "\n"
            QV_DOC_MESSAGE_ARG),
        method<vector_memory_set_system>("set_system", "set_system($self, message=None)\n--\n\n"
            "Replace the pinned system message, which `build_context` puts first.\n"
            "\n"
            QV_DOC_PIN_ARG),
        method_noargs<vector_memory_embedded_len>("embedded_len", "embedded_len($self)\n--\n\n"
            "The number of messages embedded so far.\n"
            "\n"
            "Returns:\n"
            "    int."),
        method_noargs<vector_memory_pending_len>("pending_len", "pending_len($self)\n--\n\n"
            "The number of queued messages not yet embedded.\n"
            "\n"
            "Returns:\n"
            "    int."),
        method_noargs<vector_memory_clear>("clear", "clear($self)\n--\n\n"
            "Drop every embedded and queued message, and the system pin."),
        waiting_noargs<vector_memory_flush>("flush", "flush($self)\n--\n\n"
                                                    "Embed any pending messages now (in one batch). Returns the new\n"
                                                    "total number of embedded messages."),
        waiting<vector_memory_retrieve_for>(
            "retrieve_for", "retrieve_for($self, query, k=0)\n--\n\n"
                            "Top-K most-relevant past messages. `k=0` uses `default_top_k`.\n"
                            "Returns list of dicts: `[{\"message\": {...}, \"score\": float}, ...]`."),
        waiting<vector_memory_build_context>(
            "build_context", "build_context($self, query, current, k=0)\n--\n\n"
                             "Build the next-turn message list: `[system?, ...top_k, current]`."),
    };
    return c;
  }();
  return d;
}

}  // namespace qv::py
