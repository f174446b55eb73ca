// Drives one awaitable to completion on a private io_context.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio.hpp>

namespace qv::testing {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) error = e;
    else result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(asio::awaitable<void> op) {
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace qv::testing
