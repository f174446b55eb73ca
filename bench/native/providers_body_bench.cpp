// Request body build (to text) and reply parse (from text) of the chat
// providers, for a long conversation with tools: microseconds per call.
// The conversation is written to the given file (message value form plus
// the tool schemas), so the script builds its reference from the same data;
// the body sizes are printed for the same reason.
#include <iostream>

#include <fstream>

#include "common.hpp"
#include "core/model_json.hpp"
#include "corpus.hpp"
#include "providers-anthropic/chat.hpp"
#include "providers-openai/chat.hpp"

namespace openai = qv::providers::openai;
namespace anthropic = qv::providers::anthropic;

namespace {

const char* kOpenAiReply = R"({
  "id": "chatcmpl-9x8y7z", "object": "chat.completion", "created": 1718000000, "model": "gpt-4o-2024-08-06",
  "choices": [{"index": 0, "finish_reason": "tool_calls", "logprobs": null,
    "message": {"role": "assistant", "content": "Let me look that up for you in the quarterly report.",
      "tool_calls": [
        {"id": "call_abc123", "type": "function",
         "function": {"name": "search_documents", "arguments": "{\"query\":\"q3 revenue\",\"limit\":5}"}},
        {"id": "call_def456", "type": "function",
         "function": {"name": "get_weather", "arguments": "{\"city\":\"Tokyo\",\"unit\":\"celsius\"}"}}]}}],
  "usage": {"prompt_tokens": 18234, "completion_tokens": 57, "total_tokens": 18291,
            "prompt_tokens_details": {"cached_tokens": 17920}},
  "system_fingerprint": "fp_abc"})";

const char* kAnthropicReply = R"({
  "id": "msg_01ABC", "type": "message", "role": "assistant", "model": "claude-3-5-sonnet-20241022",
  "content": [
    {"type": "text", "text": "Let me look that up for you in the quarterly report."},
    {"type": "tool_use", "id": "toolu_01", "name": "search_documents", "input": {"query": "q3 revenue", "limit": 5}},
    {"type": "tool_use", "id": "toolu_02", "name": "get_weather", "input": {"city": "Tokyo", "unit": "celsius"}}],
  "stop_reason": "tool_use", "stop_sequence": null,
  "usage": {"input_tokens": 18234, "output_tokens": 57, "cache_creation_input_tokens": 0,
            "cache_read_input_tokens": 17920}})";

template <class F>
double us_per_call(F&& f) {
  const int per_round = 50;
  return bench::best_round(
             [&] {
               for (int i = 0; i < per_round; ++i) f();
             },
             0.5, 5) /
         per_round * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_providers_body <messages> <conversation-out>\n";
    return 2;
  }
  const std::size_t count = std::stoul(argv[1]);
  const auto messages = bench::conversation(count);
  qv::core::ChatOptions options;
  options.temperature = 0.2f;
  options.max_tokens = 1024;
  options.tools = bench::tools(8);

  {
    nlohmann::json tools = nlohmann::json::array();
    for (auto& t : options.tools)
      tools.push_back({{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    nlohmann::json conv = {{"messages", qv::core::messages_to_json_value(messages)}, {"tools", tools}};
    std::ofstream(argv[2]) << conv.dump();
  }

  std::size_t sink = 0;
  std::size_t openai_body = openai::build_openai_chat_body("gpt-4o", messages, options, false).dump().size();
  double oa_build = us_per_call([&] {
    auto body = openai::build_openai_chat_body("gpt-4o", messages, options, false);
    sink += body.dump().size();
  });
  const auto oa_built = openai::build_openai_chat_body("gpt-4o", messages, options, false);
  double oa_dump = us_per_call([&] { sink += oa_built.dump().size(); });
  double oa_parse = us_per_call([&] {
    auto reply = nlohmann::json::parse(kOpenAiReply);
    auto r = openai::parse_openai_chat_reply(reply, "gpt-4o");
    sink += r.message.tool_calls.size();
  });

  anthropic::AnthropicChatConfig cfg;
  cfg.model = "claude-3-5-sonnet-20241022";
  cfg.anthropic_version = "2023-06-01";
  std::size_t anthropic_body = anthropic::build_anthropic_body(cfg, messages, options, false).dump().size();
  double an_build = us_per_call([&] {
    auto body = anthropic::build_anthropic_body(cfg, messages, options, false);
    sink += body.dump().size();
  });
  const auto an_built = anthropic::build_anthropic_body(cfg, messages, options, false);
  double an_dump = us_per_call([&] { sink += an_built.dump().size(); });
  double an_parse = us_per_call([&] {
    auto reply = nlohmann::json::parse(kAnthropicReply);
    auto r = anthropic::parse_anthropic_reply(reply, cfg.model);
    sink += r.message.tool_calls.size();
  });
  bench::keep(sink);

  nlohmann::json r = {{"messages", messages.size()},
                      {"openai", {{"body_bytes", openai_body}, {"build_us", oa_build}, {"dump_us", oa_dump}, {"parse_us", oa_parse}}},
                      {"anthropic", {{"body_bytes", anthropic_body}, {"build_us", an_build}, {"dump_us", an_dump}, {"parse_us", an_parse}}},
                      {"openai_reply", kOpenAiReply},
                      {"anthropic_reply", kAnthropicReply}};
  std::cout << r.dump() << std::endl;
  return 0;
}
