// Event loops and the coroutines that run on them.
//
// Each serving thread runs one event loop (an asio io_context). A request is
// handled by a stackful coroutine on its connection's loop, so handler and
// store-operation code keeps a plain synchronous shape: where it would wait
// (a database result, a password hash) it suspends its coroutine and the loop
// serves other connections meanwhile. Only this module, the HTTP server and
// the database driver know that code may suspend.
//
// Code that runs outside any coroutine (start-up, the seeder, tests calling
// store operations directly) gets the same behaviour from RunHere: the work
// runs as a coroutine on a private loop of the calling thread, which the call
// drives until the work is done.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>

namespace Platform {
class ThreadPool;
}

namespace Platform::Loop {

// Resumes a suspended coroutine; call it once, on the coroutine's loop.
using Resume = boost::asio::any_completion_handler<void()>;

// The loop the calling thread runs now, or null.
boost::asio::io_context* Current();

// Marks the calling thread as running `loop` for the life of the scope.
class Running {
 public:
  explicit Running(boost::asio::io_context& loop);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  boost::asio::io_context* previous_;
};

// Whether the calling code runs in a coroutine and so may suspend.
bool InCoroutine();

// Starts `work` as a coroutine on `loop`. Its stack comes from a per-thread
// cache of stacks with a guard page below them. An exception escaping
// `work` is logged and ends only the coroutine.
void Spawn(boost::asio::io_context& loop, std::function<void()> work);

// Coroutines on `loop` that have not ended yet.
std::size_t Live(boost::asio::io_context& loop);

// Suspends the calling coroutine: `start` receives the Resume, which whoever
// finishes the awaited thing hands back through the loop (post it, or call
// it from a handler already running on the loop, never from inside
// `start`). Only in a coroutine.
void Suspend(const std::function<void(Resume)>& start);

// Runs `work` to its end as a coroutine: on the calling thread's loop when
// already in a coroutine (directly), else on a private loop of this thread
// that the call runs until `work` has returned. Throws std::logic_error when
// the private loop has ended already (see CanRunHere).
void RunHere(const std::function<void()>& work);

// Whether the calling thread runs its private loop (of RunHere) now.
bool OnPrivateLoop();

// Whether RunHere can still run on this thread: false once the thread's
// private loop ended (in the destructors run at thread or process exit).
bool CanRunHere();

// Runs `work` on `pool` and returns when it is done. A coroutine suspends
// meanwhile, so its loop goes on serving; other callers block.
void Offload(ThreadPool& pool, std::function<void()> work);

// To be called before `loop` is destroyed: work offloaded from it that has
// not started yet is skipped (its coroutine gets an exception), and the call
// waits until every pool thread is done handing results back to it.
void Close(boost::asio::io_context& loop);

// The stack size of each coroutine.
std::size_t StackSize();

}  // namespace Platform::Loop
