// quorvane.memory: conversation memories kept in process and durable chat
// histories in SQLite and PostgreSQL.
#pragma once

#include <memory>

#include "memory-postgres/history.hpp"
#include "memory-sqlite/history.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

struct BufferMemoryCell;
struct TokenBufferMemoryCell;
struct SummaryBufferMemoryCell;

struct BufferMemoryObject {
  std::shared_ptr<BufferMemoryCell> cell;
};
struct TokenBufferMemoryObject {
  std::shared_ptr<TokenBufferMemoryCell> cell;
};
struct SummaryBufferMemoryObject {
  std::shared_ptr<SummaryBufferMemoryCell> cell;
};
struct SqliteChatHistoryObject {
  memory_sqlite::History value;
};
struct PostgresChatHistoryObject {
  memory_postgres::History value;
};

template <>
ClassDef& class_def<BufferMemoryObject>();
template <>
ClassDef& class_def<TokenBufferMemoryObject>();
template <>
ClassDef& class_def<SummaryBufferMemoryObject>();
template <>
ClassDef& class_def<SqliteChatHistoryObject>();
template <>
ClassDef& class_def<PostgresChatHistoryObject>();

PyMethodDef* summarize_conversation_def();

// One message dict as the memories take it: ValueError "empty message" when
// it converts to nothing.
core::Message memory_message_from_py(PyObject* obj);

}  // namespace qv::py
