// Asio operations awaited from a coroutine of Platform/Loop, for the
// platform code that drives sockets itself (the HTTP connection).
#pragma once

#include <boost/asio/spawn.hpp>
#include <utility>

namespace Platform::Loop {

namespace detail {
// The running coroutine's yield context, marked as suspended; and back.
boost::asio::yield_context* Leave();
void Enter(boost::asio::yield_context* yield);
}  // namespace detail

// Runs `op(yield)`, an asio operation started with the coroutine's yield
// context as its completion token, and returns its result.
template <class Op>
decltype(auto) Await(Op&& op) {
  boost::asio::yield_context* yield = detail::Leave();
  struct Back {
    boost::asio::yield_context* yield;
    ~Back() { detail::Enter(yield); }
  } back{yield};
  return std::forward<Op>(op)(*yield);
}

}  // namespace Platform::Loop
