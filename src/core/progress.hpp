// A latest-value observable of one JSON value: the producer overwrites it,
// observers read it on demand or wait for the next write. Writes between two
// waits collapse into one change.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "rt/watch.hpp"

namespace qv::core {

using ProgressSender = rt::WatchSender<nlohmann::json>;
using ProgressReceiver = rt::WatchReceiver<nlohmann::json>;

// A producer over `initial` with no observer yet.
ProgressSender progress_new(nlohmann::json initial);

// Stores `value` and wakes every waiting observer. Always stores, also with
// no observer alive, so a later observer reads it.
void progress_set(const ProgressSender& producer, nlohmann::json value);

}  // namespace qv::core
