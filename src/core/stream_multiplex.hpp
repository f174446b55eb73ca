// Several models' streams read as one: one task per model feeds a bounded
// channel in arrival order; each event carries its model's label, each
// error names the model in brackets. A full channel holds the models back,
// so nothing is dropped.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/model.hpp"
#include "rt/channel.hpp"
#include "rt/escape.hpp"

namespace qv::core {

// (label, event), or Other "[label] stream init: ..." / "[label] ...", or
// the escape of one model's callback (an interrupt, an exit), which is the
// last item: the reader rethrows it.
using MultiplexItem = std::variant<std::pair<std::string, ChatStreamEvent>, Error, rt::Escape>;

// Starts one task per model on the runtime writing into a channel of
// max(8 n, 1) items, then moves the items into `out` in arrival order until
// every model has finished or `out`'s receiver is gone (the model tasks then
// stop at their next delivery).
asio::awaitable<void> multiplex_pump(std::vector<std::pair<std::string, ChatModelPtr>> models,
                                     std::vector<Message> messages, ChatOptions options,
                                     rt::Sender<MultiplexItem> out);

}  // namespace qv::core
