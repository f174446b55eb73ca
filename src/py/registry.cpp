#include "py/registry.hpp"

#include "py/agents.hpp"
#include "py/cache.hpp"
#include "py/embeddings.hpp"
#include "py/evaluators.hpp"
#include "py/graph.hpp"
#include "py/loaders.hpp"
#include "py/loaders_services.hpp"
#include "py/mcp.hpp"
#include "py/memory.hpp"
#include "py/memory_vector.hpp"
#include "py/middleware.hpp"
#include "py/observability.hpp"
#include "py/parsers.hpp"
#include "py/prompts.hpp"
#include "py/providers.hpp"
#include "py/retrieval.hpp"
#include "py/retrieval_llm.hpp"
#include "py/retrieval_stores.hpp"
#include "py/retrieval_remote.hpp"
#include "py/retrieval_retrievers.hpp"
#include "py/splitters.hpp"
#include "py/store.hpp"
#include "py/tokenizers.hpp"
#include "py/tools.hpp"
#include "py/tracing_otel.hpp"
#include "py/wrappers.hpp"

namespace qv::py {

namespace {

std::vector<Entry> tools_entries() {
  std::vector<Entry> out;
  for (auto cls : tool_classes()) out.push_back(class_entry(cls));
  out.push_back(function_entry(&tool_function_def));
  return out;
}

}  // namespace

const std::vector<Submodule>& package_table() {
  static const std::vector<Submodule> table = {
      {"providers",
       {
           class_entry(&class_def<OpenAIChatObject>),
           class_entry(&class_def<OpenAIResponsesObject>),
           class_entry(&class_def<AnthropicChatObject>),
           class_entry(&class_def<GeminiChatObject>),
           class_entry(&class_def<BedrockChatObject>),
           class_entry(&class_def<BedrockConverseChatObject>),
           class_entry(&class_def<CohereChatObject>),
           class_entry(&class_def<ChatStreamObject>),
           class_entry(&class_def<StructuredChatModelObject>),
           class_entry(&class_def<FallbackChatObject>),
           class_entry(&class_def<RaceChatObject>),
           class_entry(&class_def<TimeoutChatObject>),
           class_entry(&class_def<TokenBudgetChatObject>),
           class_entry(&class_def<PiiScrubbingChatObject>),
           class_entry(&class_def<PromptCachingChatObject>),
           class_entry(&class_def<CostCappedChatObject>),
           class_entry(&class_def<SelfConsistencyChatObject>),
           function_entry(&with_structured_output_def),
           function_entry(&ollama_chat_def),
           function_entry(&groq_chat_def),
           function_entry(&together_chat_def),
           function_entry(&mistral_chat_def),
           function_entry(&deepseek_chat_def),
           function_entry(&xai_chat_def),
           function_entry(&fireworks_chat_def),
       }},
      {"retrieval",
       {
           class_entry(&class_def<Bm25IndexObject>),
           class_entry(&class_def<MemoryVectorStoreObject>),
           class_entry(&class_def<HnswVectorStoreObject>),
           class_entry(&class_def<QdrantVectorStoreObject>),
           class_entry(&class_def<WeaviateVectorStoreObject>),
           class_entry(&class_def<PgVectorStoreObject>),
           class_entry(&class_def<ChromaVectorStoreObject>),
           class_entry(&class_def<VectorRetrieverObject>),
           class_entry(&class_def<CohereRerankerObject>),
           class_entry(&class_def<VoyageRerankerObject>),
           class_entry(&class_def<JinaRerankerObject>),
           class_entry(&class_def<EnsembleRerankerObject>),
           class_entry(&class_def<RerankingRetrieverObject>),
           class_entry(&class_def<HybridRetrieverObject>),
           class_entry(&class_def<EnsembleRetrieverObject>),
           class_entry(&class_def<RaceRetrieverObject>),
           class_entry(&class_def<ParentDocumentRetrieverObject>),
           class_entry(&class_def<MultiVectorRetrieverObject>),
           class_entry(&class_def<MemoryDocStoreObject>),
           class_entry(&class_def<MultiQueryRetrieverObject>),
           class_entry(&class_def<HydeRetrieverObject>),
           class_entry(&class_def<MaxMarginalRelevanceRetrieverObject>),
           class_entry(&class_def<LlmExtractCompressorObject>),
           class_entry(&class_def<EmbeddingsFilterCompressorObject>),
           class_entry(&class_def<PipelineCompressorObject>),
           class_entry(&class_def<ContextualCompressionRetrieverObject>),
           class_entry(&class_def<SelfQueryRetrieverObject>),
           class_entry(&class_def<TimeWeightedRetrieverObject>),
           function_entry(&evaluate_retrieval_def),
           function_entry(&evaluate_generation_def),
           function_entry(&retrieve_concurrent_def),
           function_entry(&rerank_concurrent_def),
           function_entry(&mmr_select_def),
           function_entry(&embedding_redundant_filter_def),
           function_entry(&long_context_reorder_def),
       }},
      {"splitters",
       {
           class_entry(&class_def<RecursiveCharacterSplitterObject>),
           class_entry(&class_def<MarkdownHeaderSplitterObject>),
           class_entry(&class_def<SemanticChunkerObject>),
           class_entry(&class_def<JsonSplitterObject>),
           class_entry(&class_def<HtmlHeaderSplitterObject>),
           class_entry(&class_def<CodeSplitterObject>),
           class_entry(&class_def<TokenTextSplitterObject>),
       }},
      {"loaders",
       {
           class_entry(&class_def<TextLoaderObject>),
           class_entry(&class_def<JsonLinesLoaderObject>),
           class_entry(&class_def<MarkdownLoaderObject>),
           class_entry(&class_def<DirectoryLoaderObject>),
           class_entry(&class_def<WebLoaderObject>),
           class_entry(&class_def<CsvLoaderObject>),
           class_entry(&class_def<HtmlLoaderObject>),
           class_entry(&class_def<JsonLoaderObject>),
           class_entry(&class_def<PdfLoaderObject>),
           class_entry(&class_def<DocxLoaderObject>),
           class_entry(&class_def<NotionLoaderObject>),
           class_entry(&class_def<SlackLoaderObject>),
           class_entry(&class_def<ConfluenceLoaderObject>),
           class_entry(&class_def<GithubIssuesLoaderObject>),
           class_entry(&class_def<GithubFilesLoaderObject>),
           class_entry(&class_def<GmailLoaderObject>),
           class_entry(&class_def<GoogleDriveLoaderObject>),
           class_entry(&class_def<LinearIssuesLoaderObject>),
           class_entry(&class_def<JiraIssuesLoaderObject>),
           class_entry(&class_def<S3LoaderObject>),
           class_entry(&class_def<JupyterNotebookLoaderObject>),
           class_entry(&class_def<GitLabIssuesLoaderObject>),
           class_entry(&class_def<GitLabFilesLoaderObject>),
           class_entry(&class_def<SitemapLoaderObject>),
           class_entry(&class_def<HtmlToMarkdownTransformerObject>),
           function_entry(&html_to_markdown_def),
           function_entry(&load_concurrent_def),
       }},
      {"graph",
       {
           constant_entry("START", "__start__"),
           constant_entry("END", "__end__"),
           class_entry(&class_def<StateGraphObject>),
           class_entry(&class_def<CompiledGraphObject>),
           class_entry(&class_def<GraphStreamObject>),
           class_entry(&class_def<SendObject>),
           class_entry(&class_def<SqliteCheckpointerObject>),
           class_entry(&class_def<PostgresCheckpointerObject>),
       }},
      {"tools", tools_entries()},
      {"agents",
       {
           class_entry(&class_def<ReactAgentObject>),
           class_entry(&class_def<SupervisorAgentObject>),
           class_entry(&class_def<PlanAndExecuteAgentObject>),
           class_entry(&class_def<AgentEventStreamObject>),
           class_entry(&class_def<TextReActAgentObject>),
           class_entry(&class_def<TextReactEventStreamObject>),
           function_entry(&batch_chat_def),
           class_entry(&class_def<MultiplexStreamObject>),
           function_entry(&multiplex_chat_streams_def),
           function_entry(&tool_dispatch_concurrent_def),
           class_entry(&class_def<BroadcastHandleObject>),
           class_entry(&class_def<BroadcastSubscriberObject>),
           function_entry(&broadcast_chat_stream_def),
       }},
      {"embeddings",
       {
           class_entry(&class_def<FunctionEmbeddingsObject>),
           class_entry(&class_def<OpenAIEmbeddingsObject>),
           class_entry(&class_def<CohereEmbeddingsObject>),
           class_entry(&class_def<VoyageEmbeddingsObject>),
           class_entry(&class_def<GeminiEmbeddingsObject>),
           class_entry(&class_def<BedrockEmbeddingsObject>),
           class_entry(&class_def<JinaEmbeddingsObject>),
           class_entry(&class_def<FallbackEmbeddingsObject>),
           class_entry(&class_def<RaceEmbeddingsObject>),
           class_entry(&class_def<TimeoutEmbeddingsObject>),
           class_entry(&class_def<RetryingEmbeddingsObject>),
           class_entry(&class_def<RateLimitedEmbeddingsObject>),
           function_entry(&tei_embeddings_def),
           function_entry(&together_embeddings_def),
           function_entry(&embed_documents_concurrent_def),
       }},
      {"observability",
       {
           class_entry(&class_def<CostTrackerObject>),
           function_entry(&default_prices_def),
           class_entry(&class_def<ProgressObject>),
           class_entry(&class_def<ProgressObserverObject>),
           class_entry(&class_def<ResumeRegistryObject>),
           class_entry(&class_def<ShutdownSignalObject>),
       }},
      {"cache",
       {
           class_entry(&class_def<MemoryCacheObject>),
           class_entry(&class_def<SqliteCacheObject>),
           class_entry(&class_def<RedisCacheObject>),
           class_entry(&class_def<SemanticCacheObject>),
           class_entry(&class_def<MemoryEmbeddingCacheObject>),
           class_entry(&class_def<SqliteEmbeddingCacheObject>),
           class_entry(&class_def<CachedEmbeddingsObject>),
       }},
      {"tokenizers",
       {
           function_entry(&count_tokens_def),
           function_entry(&count_message_tokens_def),
           function_entry(&trim_messages_def),
       }},
      {"memory",
       {
           class_entry(&class_def<BufferMemoryObject>),
           class_entry(&class_def<TokenBufferMemoryObject>),
           class_entry(&class_def<SummaryBufferMemoryObject>),
           class_entry(&class_def<VectorStoreMemoryObject>),
           class_entry(&class_def<SqliteChatHistoryObject>),
           class_entry(&class_def<PostgresChatHistoryObject>),
           function_entry(&summarize_conversation_def),
       }},
      {"mcp",
       {
           class_entry(&class_def<McpClientObject>),
           class_entry(&class_def<McpToolObject>),
           class_entry(&class_def<McpServerObject>),
       }},
      {"prompts",
       {
           class_entry(&class_def<ChatPromptTemplateObject>),
           class_entry(&class_def<PromptValueObject>),
           class_entry(&class_def<FewShotChatPromptTemplateObject>),
           class_entry(&class_def<SemanticSimilarityExampleSelectorObject>),
           class_entry(&class_def<LengthBasedExampleSelectorObject>),
           class_entry(&class_def<SkillObject>),
           class_entry(&class_def<SystemPromptBuilderObject>),
           function_entry(&load_agents_md_def),
           function_entry(&load_skills_dir_def),
       }},
      {"parsers",
       {
           function_entry(&parse_xml_tags_def),
           function_entry(&parse_nested_xml_def),
           function_entry(&parse_comma_list_def),
           function_entry(&parse_numbered_list_def),
           function_entry(&parse_markdown_list_def),
           function_entry(&parse_boolean_def),
           function_entry(&parse_react_step_def),
           function_entry(&comma_list_format_instructions_def),
           function_entry(&numbered_list_format_instructions_def),
           function_entry(&markdown_list_format_instructions_def),
           function_entry(&boolean_format_instructions_def),
           function_entry(&xml_format_instructions_def),
           function_entry(&react_format_instructions_def),
           function_entry(&fix_with_llm_def),
           function_entry(&parse_json_with_retry_def),
           function_entry(&parse_partial_json_def),
           function_entry(&repair_partial_json_def),
           function_entry(&parse_markdown_tables_def),
       }},
      {"evaluators",
       {
           function_entry(&exact_match_def),
           function_entry(&exact_match_strict_def),
           function_entry(&levenshtein_def),
           function_entry(&levenshtein_ratio_def),
           function_entry(&jaccard_similarity_def),
           function_entry(&regex_match_def),
           function_entry(&json_validity_def),
           function_entry(&embedding_cosine_def),
           function_entry(&contains_all_def),
           function_entry(&contains_any_def),
           class_entry(&class_def<LlmJudgeObject>),
           class_entry(&class_def<PairwiseEvaluatorObject>),
           class_entry(&class_def<PiiScrubberObject>),
           function_entry(&luhn_valid_def),
           function_entry(&run_eval_def),
           function_entry(&evaluate_trajectory_def),
           function_entry(&synthesize_eval_cases_def),
       }},
      {"tracing",
       {
           function_entry(&init_otlp_def),
           function_entry(&init_stdout_def),
           function_entry(&init_langsmith_def),
           function_entry(&init_otlp_http_def),
           function_entry(&tracing_shutdown_def),
       }},
      {"store", {class_entry(&class_def<InMemoryStoreObject>), class_entry(&class_def<SemanticStoreObject>)}},
      {"middleware",
       {
           class_entry(&class_def<MiddlewareChainObject>),
           class_entry(&class_def<MiddlewareChatObject>),
           class_entry(&class_def<LoggingMiddlewareObject>),
           class_entry(&class_def<MessageWindowMiddlewareObject>),
           class_entry(&class_def<SystemPromptMiddlewareObject>),
       }},
      {"deep_agent", {function_entry(&create_deep_agent_def)}},
  };
  return table;
}

}  // namespace qv::py
