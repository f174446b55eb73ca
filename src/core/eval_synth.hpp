// More evaluation cases from a few seeds, asked of a chat model in one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/eval_harness.hpp"
#include "core/model.hpp"

namespace qv::core {

inline constexpr std::string_view kSynthSystemPrompt =
    "You expand a small set of evaluation seed cases into more cases. The expansion must preserve the seeds' shape "
    "(input format, kind of expected answer, difficulty) while introducing variety. Return ONLY the JSON object "
    "specified by the schema. Do not duplicate any seed. Do not produce empty inputs.";

Json eval_synth_schema();

// The user text of the request (seeds pretty-printed, criteria block, count).
std::string eval_synth_user_text(const std::vector<EvalCase>& seeds, std::uint64_t target_count,
                                 const std::optional<std::string>& criteria);

// At most `target_count` new cases (metadata null): blank inputs and inputs
// equal to a seed's after trimming and lower-casing are dropped. No seeds is
// InvalidInput; a reply that is no batch is Other "synth: bad batch json: ...".
asio::awaitable<std::vector<EvalCase>> synthesize_eval_cases(std::vector<EvalCase> seeds, ChatModelPtr model,
                                                             std::uint64_t target_count,
                                                             std::optional<std::string> criteria);

}  // namespace qv::core
