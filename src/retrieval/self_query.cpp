#include "retrieval/self_query.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/structured.hpp"
#include "retrieval/llm_common.hpp"
#include "template/value.hpp"
#include "text/unicode.hpp"

namespace qv::retrieval {

using nlohmann::json;

json self_query_schema(const std::vector<SelfQueryAttribute>& attributes) {
  json props = json::object();
  for (const auto& a : attributes) props[a.name] = json{{"type", a.type}, {"description", a.description}};
  json query = {{"type", "string"},
                {"description",
                 "The semantic search query with all attribute references stripped out. If the user's question is "
                 "purely an attribute lookup, this can be empty."}};
  json filter = {{"type", "object"},
                 {"description", "Attribute filters extracted from the user's question. Empty object if no "
                                 "attributes referenced."},
                 {"properties", std::move(props)},
                 {"additionalProperties", false}};
  return json{{"type", "object"},
              {"properties", {{"query", std::move(query)}, {"filter", std::move(filter)}}},
              {"required", json::array({"query", "filter"})},
              {"additionalProperties", false}};
}

SelfQueryRetriever::SelfQueryRetriever(core::EmbeddingsPtr embeddings, VectorStorePtr store, core::ChatModelPtr llm,
                                       std::string document_contents, std::vector<SelfQueryAttribute> attributes,
                                       std::string system_prompt)
    : embeddings_(std::move(embeddings)),
      store_(std::move(store)),
      llm_(std::move(llm)),
      document_contents_(std::move(document_contents)),
      attributes_(std::move(attributes)),
      system_prompt_(std::move(system_prompt)) {}

std::string SelfQueryRetriever::build_prompt(std::string_view question) const {
  std::string out = fmt::format("Document contents: {}\n\nAttributes:\n", document_contents_);
  for (const auto& a : attributes_) out += fmt::format("  - {} ({}): {}\n", a.name, a.type, a.description);
  out += fmt::format("\nUser question: {}", question);
  return out;
}

boost::asio::awaitable<std::pair<std::string, MetadataFilter>> SelfQueryRetriever::extract_query_and_filter(
    std::string_view question) const {
  const core::StructuredChatModel model("SelfQueryExtraction", self_query_schema(attributes_), llm_, true);
  const core::ChatOptions options = llm_options(512);
  std::vector<core::Message> messages = llm_messages(system_prompt_, build_prompt(question));
  auto call = model.invoke_structured(std::move(messages), options);
  json value = co_await std::move(call);

  std::pair<std::string, MetadataFilter> out;
  if (!value.is_object()) co_return out;
  if (auto q = value.find("query"); q != value.end() && q->is_string()) out.first = q->get<std::string>();
  auto f = value.find("filter");
  if (f == value.end() || !f->is_object()) co_return out;
  std::unordered_set<std::string> declared;
  for (const auto& a : attributes_) declared.insert(a.name);
  for (auto it = f->begin(); it != f->end(); ++it) {
    if (it->is_null() || !declared.count(it.key())) continue;
    out.second.emplace(it.key(), *it);
  }
  co_return out;
}

MetadataFilter filter_as_metadata_text(MetadataFilter filter) {
  for (auto& [key, value] : filter) {
    if (value.is_number() || value.is_boolean()) value = tmpl::py_str(value);
  }
  return filter;
}

boost::asio::awaitable<std::vector<core::Document>> SelfQueryRetriever::retrieve(std::string_view question,
                                                                                 std::uint64_t k) const {
  const std::string q(question);
  std::pair<std::string, MetadataFilter> extracted = co_await extract_query_and_filter(q);
  std::string text = text::trim(extracted.first).empty() ? q : extracted.first;
  MetadataFilter filter = std::move(extracted.second);
  auto embed = embeddings_->embed_query(std::move(text));
  core::Vector vector = co_await std::move(embed);
  MetadataFilter matched = filter_as_metadata_text(std::move(filter));
  auto search = store_->similarity_search(vector, k, matched.empty() ? nullptr : &matched);
  co_return co_await std::move(search);
}

}  // namespace qv::retrieval
