#include "core/pairwise.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "crypto/siphash.hpp"
#include "json/reader.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

struct RawJudgement {
  std::string winner;
  float confidence = 0.0f;
  std::string reason;
};

RawJudgement read_raw_judgement(const Json& value) {
  RawJudgement out;
  json::ValueReader r(value);
  json::FieldSet f{"winner", "confidence", "reason"};
  r.record(
      "struct RawJudgement",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: out.winner = r.string(); break;
            case 1: out.confidence = static_cast<float>(r.f64()); break;
            case 2: out.reason = r.string(); break;
            default: r.skip();
          }
        }
        f.require(0);
      },
      [&](json::SeqAccess& seq) {
        constexpr std::string_view kExpected = "struct RawJudgement with 1 to 3 elements";
        if (!seq.next()) throw json::invalid_length(0, kExpected);
        out.winner = r.string();
        if (!seq.next()) return;
        out.confidence = static_cast<float>(r.f64());
        if (!seq.next()) return;
        out.reason = r.string();
        if (seq.next()) throw json::invalid_length(4, kExpected);
      });
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string_view pairwise_winner_name(PairwiseWinner w) noexcept {
  switch (w) {
    case PairwiseWinner::Left: return "left";
    case PairwiseWinner::Right: return "right";
    case PairwiseWinner::Tie: break;
  }
  return "tie";
}

bool pairwise_swapped(std::string_view input, std::string_view left, std::string_view right) noexcept {
  std::string bytes;
  bytes.reserve(input.size() + left.size() + right.size() + 3);
  for (std::string_view part : {input, left, right}) {
    bytes.append(part);
    bytes.push_back('\xff');
  }
  return crypto::siphash13(0, 0, bytes) % 2 == 0;
}

asio::awaitable<PairwiseResult> pairwise_compare(const PairwiseEvaluator& evaluator, std::string input,
                                                 std::string left, std::string right, bool randomize_order) {
  auto structured = evaluator.structured;
  const bool swapped = randomize_order && pairwise_swapped(input, left, right);
  const std::string& a = swapped ? right : left;
  const std::string& b = swapped ? left : right;
  std::string user = "Criteria:\n" + std::string(text::trim(evaluator.criteria)) + "\n\nInput:\n" + input +
                     "\n\nResponse A:\n" + a + "\n\nResponse B:\n" + b;
  std::vector<Message> conversation;
  conversation.push_back(Message::system(std::string(kPairwiseSystemPrompt)));
  conversation.push_back(Message::user(std::move(user)));
  const ChatOptions options{};
  Json reply = co_await structured->invoke_structured(std::move(conversation), options);
  RawJudgement raw;
  try {
    raw = read_raw_judgement(reply);
  } catch (const json::JsonError& e) {
    throw Error::other("pairwise: bad judgement json: " + e.display());
  }
  PairwiseResult out;
  out.confidence = std::clamp(raw.confidence, 0.0f, 1.0f);
  out.reason = std::move(raw.reason);
  const std::string word = ascii_lower(std::move(raw.winner));
  if (word == "a") {
    out.winner = swapped ? PairwiseWinner::Right : PairwiseWinner::Left;
  } else if (word == "b") {
    out.winner = swapped ? PairwiseWinner::Left : PairwiseWinner::Right;
  } else if (word == "tie" || word == "draw" || word == "equal" || word == "neither") {
    out.winner = PairwiseWinner::Tie;
  } else {
    throw Error::other("pairwise: judge returned unknown winner `" + word + "`");
  }
  co_return out;
}

}  // namespace qv::core
