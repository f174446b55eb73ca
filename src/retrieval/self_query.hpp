// Self-query retrieval: a chat model splits a question into a topic query and
// a metadata filter over declared attributes; the store is searched with the
// query's embedding under that filter.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/embeddings.hpp"
#include "core/model.hpp"
#include "retrieval/store.hpp"

namespace qv::retrieval {

inline constexpr std::string_view kDefaultSelfQueryPrompt =
    "You analyze a user's question against a set of attributes describing a corpus of documents. Output a JSON "
    "object with two keys: `query` (the rewritten search query \u2014 the topic words ONLY, with all attribute "
    "references stripped out) and `filter` (a flat object mapping attribute names to the literal values mentioned "
    "in the question, or an empty object if no attributes are referenced). Use only the attributes listed; do not "
    "invent new ones. Match values to the documented types.";

struct SelfQueryAttribute {
  std::string name;
  std::string description;
  std::string type;  // a JSON Schema type word, passed on unchecked
};

nlohmann::json self_query_schema(const std::vector<SelfQueryAttribute>& attributes);

class SelfQueryRetriever {
 public:
  SelfQueryRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store, core::ChatModelPtr llm,
                     std::string document_contents, std::vector<SelfQueryAttribute> attributes,
                     std::string system_prompt);

  std::string build_prompt(std::string_view question) const;

  // The model's query (untrimmed) and filter. Only declared attribute names
  // are kept (model output must not pick the keys a store query sees); null
  // values are dropped; the values are the model's JSON.
  boost::asio::awaitable<std::pair<std::string, MetadataFilter>> extract_query_and_filter(
      std::string_view question) const;

  // A blank query searches with the question. Numbers and booleans of the
  // filter are matched in the text form Python metadata is stored in.
  boost::asio::awaitable<std::vector<core::Document>> retrieve(std::string_view question, std::uint64_t k) const;

 private:
  core::EmbeddingsPtr embeddings_;
  VectorStorePtr store_;
  core::ChatModelPtr llm_;
  std::string document_contents_;
  std::vector<SelfQueryAttribute> attributes_;
  std::string system_prompt_;
};

// Numbers and booleans as Python's str() writes them ("2024", "True",
// "2.5"); other values unchanged.
MetadataFilter filter_as_metadata_text(MetadataFilter filter);

}  // namespace qv::retrieval
