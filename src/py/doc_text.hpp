// Docstring sections that the tables of several classes share. Macros, not
// constants, so that a docstring joins them to its own literals at compile
// time and stays one NUL-terminated constant.
#pragma once

#define QV_DOC_CHAT_ARGS                                                         \
  "Args:\n"                                                                      \
  "    messages: list of message dicts (`{\"role\": ..., \"content\": ...}`).\n" \
  "    temperature: sampling temperature; None keeps the model's default.\n"     \
  "    max_tokens: cap on the reply's tokens; None keeps the model's default.\n"

#define QV_DOC_CHAT_RESPONSE                                             \
  "Returns:\n"                                                           \
  "    The response dict: `text`, `finish_reason`, `usage` (`prompt`,\n" \
  "    `completion`, `total`) and `model`.\n"

#define QV_DOC_DOCS_ARG "    docs: list of document dicts (`content`, optional `id` and `metadata`).\n"

#define QV_DOC_QUERY_K_ARGS        \
  "Args:\n"                        \
  "    query: the query text.\n"   \
  "    k: the most documents to return.\n"

#define QV_DOC_RANKED_DOCS \
  "Returns:\n"             \
  "    List of document dicts (`content`, `id`, `score`, `metadata`), best first.\n"

#define QV_DOC_RETRIEVE                                   \
  "Retrieve the documents most relevant to a query.\n" \
  "\n" QV_DOC_QUERY_K_ARGS "\n" QV_DOC_RANKED_DOCS      \
  "\n"                                                  \
  "Raises:\n"                                           \
  "    RuntimeError: the retrieval failed (a store, model or service call)."

#define QV_DOC_EMBED_QUERY         \
  "Args:\n"                        \
  "    text: the text to embed.\n" \
  "\n"                             \
  "Returns:\n"                     \
  "    The embedding, a list of floats.\n"

#define QV_DOC_EMBED_DOCUMENTS     \
  "Args:\n"                        \
  "    texts: sequence of str.\n"  \
  "\n"                             \
  "Returns:\n"                     \
  "    One embedding (a list of floats) per text, in the order given.\n"

#define QV_DOC_MESSAGE_ARG                                                      \
  "Args:\n"                                                                     \
  "    message: a message dict (`{\"role\": ..., \"content\": ...}`).\n" \
  "\n"                                                                          \
  "Raises:\n"                                                                   \
  "    ValueError: the message is malformed."

#define QV_DOC_PIN_ARG                                              \
  "Args:\n"                                                         \
  "    message: a message dict, or None to remove the pin.\n"       \
  "\n"                                                              \
  "Raises:\n"                                                       \
  "    ValueError: the message is malformed."
