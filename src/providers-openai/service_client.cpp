#include "providers-openai/service_client.hpp"

#include "providers-openai/wire.hpp"

namespace qv::providers {

core::ChatResponse StreamStateBase::take_response(core::TokenUsage usage, core::FinishReason finish) {
  core::ChatResponse out;
  out.model = model_;
  out.message.role = core::Role::Assistant;
  out.message.content = text_content(std::exchange(text_, {}));
  out.message.tool_calls = std::exchange(calls_, {});
  out.usage = usage;
  out.finish_reason = finish;
  return out;
}

}  // namespace qv::providers
