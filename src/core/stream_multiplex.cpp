#include "core/stream_multiplex.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "rt/runtime.hpp"

namespace qv::core {
namespace {

asio::awaitable<void> model_task(std::string label, ChatModelPtr model, std::vector<Message> messages,
                                 ChatOptions options, rt::Sender<MultiplexItem> tx) {
  ChatStreamPtr stream;
  std::optional<MultiplexItem> failed;
  // A detached task has nobody to throw to: an escape travels as an item.
  try {
    auto open = model->stream(std::move(messages), options);
    stream = co_await std::move(open);
  } catch (const Error& e) {
    failed.emplace(std::in_place_index<1>, Error::other("[" + label + "] stream init: " + e.display()));
  } catch (const rt::Escape& e) {
    failed.emplace(std::in_place_index<2>, e);
  }
  if (failed) {
    auto send = tx.send(std::move(*failed));
    co_await std::move(send);
    co_return;
  }
  for (;;) {
    std::optional<MultiplexItem> item;
    try {
      auto step = stream->next();
      std::optional<ChatStreamEvent> event = co_await std::move(step);
      if (!event) break;
      item.emplace(std::in_place_index<0>, label, std::move(*event));
    } catch (const Error& e) {
      item.emplace(std::in_place_index<1>, Error::other("[" + label + "] " + e.display()));
    } catch (const rt::Escape& e) {
      item.emplace(std::in_place_index<2>, e);
    }
    const bool escaped = item->index() == 2;
    auto send = tx.send(std::move(*item));
    if (!co_await std::move(send) || escaped) break;  // the reader is gone, or told to stop
  }
}

}  // namespace

asio::awaitable<void> multiplex_pump(std::vector<std::pair<std::string, ChatModelPtr>> models,
                                     std::vector<Message> messages, ChatOptions options,
                                     rt::Sender<MultiplexItem> out) {
  std::optional<rt::Receiver<MultiplexItem>> inner;
  {
    auto [tx, rx] = rt::channel<MultiplexItem>(std::max<std::size_t>(8 * models.size(), 1));
    inner.emplace(std::move(rx));
    for (auto& [label, model] : models) rt::spawn(model_task(label, model, messages, options, tx));
  }  // our own sending end goes: the channel ends when the last model task does
  for (;;) {
    auto recv = inner->recv();
    std::optional<MultiplexItem> item = co_await std::move(recv);
    if (!item) break;
    // An escape ends the whole stream: the other models stop at their next
    // delivery once the inner receiver goes.
    const bool escaped = item->index() == 2;
    auto send = out.send(std::move(*item));
    if (!co_await std::move(send) || escaped) break;
  }
}

}  // namespace qv::core
