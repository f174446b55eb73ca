// A/B comparison of two responses to one input by a chat model, with the
// order shown to the model decided by a hash of the three texts.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/llm_judge.hpp"

namespace qv::core {

enum class PairwiseWinner { Left, Right, Tie };

struct PairwiseResult {
  PairwiseWinner winner = PairwiseWinner::Tie;
  float confidence = 0.0f;  // in [0, 1]
  std::string reason;
};

inline constexpr std::string_view kPairwiseSystemPrompt =
    "You are a strict pairwise evaluator. Two candidate responses (A and B) are given for the same input. Return "
    "ONLY the JSON object specified by the schema. Keep `reason` short (\u22642 sentences).";

// "left", "right" or "tie".
std::string_view pairwise_winner_name(PairwiseWinner w) noexcept;

// Whether the two responses are shown swapped (right as A): the parity of
// SipHash-1-3 (zero keys) over input, 0xFF, left, 0xFF, right, 0xFF.
bool pairwise_swapped(std::string_view input, std::string_view left, std::string_view right) noexcept;

// One model call, no retries. Throws the model's errors unchanged and
// Error::other("pairwise: ...") for a reply that does not decode or names an
// unknown winner.
asio::awaitable<PairwiseResult> pairwise_compare(const PairwiseEvaluator& evaluator, std::string input,
                                                 std::string left, std::string right, bool randomize_order);

}  // namespace qv::core
