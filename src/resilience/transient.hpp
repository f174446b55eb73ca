// Which failures are worth another try.
#pragma once

#include "core/error.hpp"

namespace qv::resilience {

// Rate limits, time-outs, broken connections and 500/502/503/504 answers.
// A provider error that says where it arose is judged by that; one that does
// not is judged by its text. Every other kind is terminal.
bool is_transient_error(const qv::Error& error) noexcept;

}  // namespace qv::resilience
