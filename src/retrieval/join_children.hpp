// Joined children: every child runs at once, all are waited for, and the
// failure of the earliest child in list order is the call's failure.
#pragma once

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "rt/fan_out.hpp"

namespace qv::retrieval {

template <class T>
boost::asio::awaitable<std::vector<T>> join_children(std::vector<boost::asio::awaitable<T>> children) {
  const std::size_t n = children.size();
  std::vector<rt::Joined<T>> joined = co_await rt::fan_out<T>(std::move(children), n);
  std::vector<T> out;
  out.reserve(n);
  for (auto& j : joined) {
    if (const Error* e = j.error()) throw *e;
    if (const rt::JoinError* f = j.failure()) {
      // A child's fault stays a fault, as if it had run inline.
      if (f->exception) std::rethrow_exception(f->exception);
      throw Error::cancelled();
    }
    out.push_back(std::move(j.value()));
  }
  co_return out;
}

}  // namespace qv::retrieval
