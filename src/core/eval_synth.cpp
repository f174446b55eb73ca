#include "core/eval_synth.hpp"

#include <unordered_set>

#include "core/error.hpp"
#include "core/structured.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

std::string case_key(std::string_view text) { return text::to_lower(text::trim(text)); }

}  // namespace

// Strict structured outputs refuse objects that allow extra members or
// leave a property out of "required"; "expected" is nullable instead.
Json eval_synth_schema() {
  Json item{{"type", "object"},
            {"properties",
             {{"input", {{"type", "string"}, {"minLength", 1}}}, {"expected", {{"type", {"string", "null"}}}}}},
            {"required", {"input", "expected"}},
            {"additionalProperties", false}};
  return Json{{"type", "object"},
              {"properties", {{"cases", {{"type", "array"}, {"items", std::move(item)}}}}},
              {"required", {"cases"}},
              {"additionalProperties", false}};
}

std::string eval_synth_user_text(const std::vector<EvalCase>& seeds, std::uint64_t target_count,
                                 const std::optional<std::string>& criteria) {
  std::string out;
  if (criteria && !text::trim(*criteria).empty()) out += "Constraints / criteria:\n" + *criteria + "\n\n";
  out += "Seeds (do NOT duplicate any of these in your output):\n";
  out += "[";
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (i) out += ",";
    out += "\n  {\n    \"input\": ";
    json::append_string(out, seeds[i].input);
    if (seeds[i].expected) {
      out += ",\n    \"expected\": ";
      json::append_string(out, *seeds[i].expected);
    }
    out += "\n  }";
  }
  if (!seeds.empty()) out += "\n";
  out += "]";
  const std::string count = std::to_string(target_count);
  out += "\n\nGenerate " + count + " new cases following the same shape. Output JSON object {\"cases\": [...]} " +
         "with at most " + count + " items.";
  return out;
}

asio::awaitable<std::vector<EvalCase>> synthesize_eval_cases(std::vector<EvalCase> seeds, ChatModelPtr model,
                                                             std::uint64_t target_count,
                                                             std::optional<std::string> criteria) {
  if (seeds.empty()) throw Error::invalid_input("synthesize_eval_cases: need at least one seed");
  if (target_count == 0) co_return std::vector<EvalCase>{};
  auto structured = std::make_shared<StructuredChatModel>("EvalSynthBatch", eval_synth_schema(), std::move(model), true);
  std::vector<Message> conversation;
  conversation.push_back(Message::system(std::string(kSynthSystemPrompt)));
  conversation.push_back(Message::user(eval_synth_user_text(seeds, target_count, criteria)));
  const ChatOptions options{};
  Json reply = co_await structured->invoke_structured(std::move(conversation), options);
  SynthBatch batch;
  try {
    batch = synth_batch_from_json(reply);
  } catch (const Error& e) {
    throw Error::other("synth: bad batch json: " + e.detail());
  }
  std::unordered_set<std::string> seen;
  for (const EvalCase& s : seeds) seen.insert(case_key(s.input));
  std::vector<EvalCase> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(target_count, batch.cases.size())));
  for (SynthCase& c : batch.cases) {
    if (out.size() >= target_count) break;
    if (text::trim(c.input).empty() || seen.count(case_key(c.input))) continue;
    EvalCase accepted;
    accepted.input = std::move(c.input);
    if (c.expected && !text::trim(*c.expected).empty()) accepted.expected = std::move(c.expected);
    out.push_back(std::move(accepted));
  }
  co_return out;
}

}  // namespace qv::core
