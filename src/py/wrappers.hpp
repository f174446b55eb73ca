// The chat-model wrapper classes of quorvane.providers. Each object keeps
// the native wrapper it built in `inner`, which model_from_py hands out.
#pragma once

#include <memory>
#include <string>

#include "core/model.hpp"
#include "core/structured.hpp"
#include "py/frame/args.hpp"
#include "py/frame/cls.hpp"
#include "resilience/cost_cap.hpp"
#include "resilience/rate_limit.hpp"
#include "resilience/retry.hpp"

namespace qv::py {

struct RaceChatObject {
  std::string display;  // "race(a, b)"
  core::ChatModelPtr inner;
};
struct FallbackChatObject {
  std::string display;  // "fallback(a, b)"
  core::ChatModelPtr inner;
};
struct TimeoutChatObject {
  core::ChatModelPtr inner;
};
struct CostCappedChatObject {
  core::ChatModelPtr inner;
  std::shared_ptr<resilience::CostCappedChatModel> capped;  // the same model, for the total
};
struct PiiScrubbingChatObject {
  core::ChatModelPtr inner;
};
struct PromptCachingChatObject {
  core::ChatModelPtr inner;
};
struct SelfConsistencyChatObject {
  core::ChatModelPtr inner;
};
struct TokenBudgetChatObject {
  core::ChatModelPtr inner;
};
struct StructuredChatModelObject {
  core::ChatModelPtr inner;
  std::shared_ptr<core::StructuredChatModel> structured;  // the same model
};

template <>
ClassDef& class_def<RaceChatObject>();
template <>
ClassDef& class_def<FallbackChatObject>();
template <>
ClassDef& class_def<TimeoutChatObject>();
template <>
ClassDef& class_def<CostCappedChatObject>();
template <>
ClassDef& class_def<PiiScrubbingChatObject>();
template <>
ClassDef& class_def<PromptCachingChatObject>();
template <>
ClassDef& class_def<SelfConsistencyChatObject>();
template <>
ClassDef& class_def<TokenBudgetChatObject>();
template <>
ClassDef& class_def<StructuredChatModelObject>();

// with_structured_output(model, schema, name=None, strict=True).
PyMethodDef* with_structured_output_def();

// The in-place wrapping methods of the provider classes, once the caller
// holds the exclusive borrow: the arguments of with_retry (max_times,
// min_delay_ms, max_delay_ms, factor, jitter) or with_rate_limit
// (requests_per_minute, burst) are converted and `inner` is replaced by the
// wrapper around it.
void wrap_with_retry(core::ChatModelPtr& inner, const Signature::Args& a);
// The same conversions from parameter `first` on, for the embeddings
// wrappers: max_times, min_delay_ms, max_delay_ms, factor, jitter; and
// requests_per_minute, burst (None or absent: the rate; 0: 1).
resilience::RetrySettings retry_settings_arg(const Signature::Args& a, std::size_t first);
resilience::TokenBucket token_bucket_arg(const Signature::Args& a, std::size_t first);
void wrap_with_rate_limit(core::ChatModelPtr& inner, const Signature::Args& a);

}  // namespace qv::py
