// A deterministic, realistic-looking agent conversation: system prompt, user
// questions, assistant replies with tool calls, tool results, an image part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model.hpp"

namespace bench {

inline std::string sentence(std::uint32_t seed, int words) {
  static const char* kWords[] = {"the",    "model",  "returns", "a",      "summary", "of",      "quarterly",
                                 "report", "with",   "numbers", "and",    "caveats", "über",    "naïve",
                                 "déjà",   "vector", "search",  "index",  "shows",   "latency", "\"quoted\"",
                                 "tab\t",  "line\n", "東京",    "weather", "today",   "is",      "sunny"};
  constexpr std::uint32_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string s;
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (int i = 0; i < words; ++i) {
    x = x * 1664525u + 1013904223u;
    if (i) s.push_back(' ');
    s += kWords[(x >> 16) % kCount];
  }
  return s;
}

inline std::vector<qv::core::Message> conversation(std::size_t count, int words_per_turn = 40) {
  using qv::core::Message;
  std::vector<Message> out;
  out.reserve(count);
  out.push_back(Message::system("You are a helpful assistant. " + sentence(1, 60)));
  for (std::uint32_t i = 1; out.size() < count; ++i) {
    switch (i % 5) {
      case 0:
      case 1:
        out.push_back(Message::user(sentence(i, words_per_turn)));
        break;
      case 2: {
        Message m = Message::assistant(sentence(i, words_per_turn / 4));
        qv::core::ToolCall call;
        call.id = "call_" + std::to_string(100000 + i);
        call.name = i % 2 ? "search_documents" : "get_weather";
        call.arguments = {{"query", sentence(i + 7, 6)},
                          {"limit", 5 + i % 7},
                          {"filters", {{"year", 2024}, {"tags", {"finance", "q3"}}, {"score", 0.75}}}};
        m.tool_calls.push_back(std::move(call));
        out.push_back(std::move(m));
        break;
      }
      case 3: {
        nlohmann::json result = {{"results", nlohmann::json::array()}};
        for (int k = 0; k < 3; ++k)
          result["results"].push_back({{"title", sentence(i * 3 + k, 5)}, {"score", 0.9 - 0.1 * k}});
        out.push_back(qv::core::tool_result_message("call_" + std::to_string(100000 + i - 1), result.dump()));
        break;
      }
      case 4: {
        Message m = Message::user(sentence(i, words_per_turn / 2));
        m.content.push_back(qv::core::ContentPart::image(
            qv::core::ImageSource::url("https://example.com/img/" + std::to_string(i) + ".png")));
        m.name = "analyst";
        out.push_back(std::move(m));
        break;
      }
    }
  }
  return out;
}

inline std::vector<qv::core::ToolSchema> tools(int count) {
  std::vector<qv::core::ToolSchema> out;
  for (int i = 0; i < count; ++i) {
    qv::core::ToolSchema t;
    t.name = i == 0 ? "search_documents" : i == 1 ? "get_weather" : "tool_" + std::to_string(i);
    t.description = "Tool number " + std::to_string(i) + ": " + sentence(i + 100, 12);
    t.parameters = {{"type", "object"},
                    {"properties",
                     {{"query", {{"type", "string"}, {"description", "what to look for"}}},
                      {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}},
                      {"filters", {{"type", "object"}, {"additionalProperties", true}}}}},
                    {"required", {"query"}}};
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace bench
