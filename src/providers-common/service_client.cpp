#include "providers-common/service_client.hpp"

#include "providers-common/wire.hpp"

namespace qv::providers {

core::ChatResponse StreamStateBase::take_response(core::TokenUsage usage, core::FinishReason finish) {
  return assistant_response(std::exchange(text_, {}), std::exchange(calls_, {}), model_, usage, finish);
}

}  // namespace qv::providers
