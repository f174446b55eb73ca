#include "rt/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "rt/wait.hpp"

namespace qv::rt {

void spawn_feeding(const SeatPtr& seat, asio::awaitable<void> task) {
  asio::co_spawn(feeding_executor(seat), detail::start_later(std::move(task)), asio::detached);
}

}  // namespace qv::rt
