#include "Platform/Loop.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/stack_context.hpp>
#include <cassert>
#include <chrono>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Log.hpp"
#include "Platform/LoopAwait.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A reused stack still carries the shadow of the frames its last coroutine
// left (one unwound by an exception, which the sanitizer cannot follow onto
// a stack of ours): clear it before each use.
#define QUORVEL_FRESH_STACK(base, size) ASAN_UNPOISON_MEMORY_REGION(base, size)
#else
#define QUORVEL_FRESH_STACK(base, size) ((void)(base), (void)(size))
#endif
#include "Platform/ThreadPool.hpp"

namespace Platform::Loop {

namespace asio = boost::asio;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = std::size_t{1} << 20;  // instrumented frames are larger
#else
constexpr std::size_t kStackSize = std::size_t{256} << 10;
#endif
// Stacks kept per thread for the next coroutines; beyond that they go back
// to the system.
constexpr std::size_t kCachedStacks = 256;

thread_local asio::io_context* current = nullptr;
// The yield context of the coroutine running now; null outside coroutines
// and while a coroutine is suspended.
thread_local asio::yield_context* yield = nullptr;

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Stacks freed by ended coroutines, for the next ones on this thread. The
// flag outlives the cache's destruction at thread exit, so a stack freed
// after that goes straight back to the system.
thread_local bool cacheAlive = false;
struct StackCache {
  std::vector<void*> free;
  StackCache() { cacheAlive = true; }
  ~StackCache() {
    cacheAlive = false;
    for (void* base : free) ::munmap(base, kStackSize + pageSize());
  }
};
StackCache& stackCache() {
  thread_local StackCache cache;
  return cache;
}

// Stacks with an inaccessible guard page below them, so that an overflow
// faults at once instead of writing over other memory.
struct GuardedStack {
  boost::context::stack_context allocate() {
    void* base = nullptr;
    auto& cache = stackCache();
    if (!cache.free.empty()) {
      base = cache.free.back();
      cache.free.pop_back();
    } else {
      base = ::mmap(nullptr, kStackSize + pageSize(), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      if (::mprotect(base, pageSize(), PROT_NONE) != 0) {
        ::munmap(base, kStackSize + pageSize());
        throw std::bad_alloc();
      }
    }
    QUORVEL_FRESH_STACK(static_cast<char*>(base) + pageSize(), kStackSize);
    boost::context::stack_context sc;
    sc.size = kStackSize;
    sc.sp = static_cast<char*>(base) + pageSize() + kStackSize;
    return sc;
  }

  void deallocate(boost::context::stack_context& sc) {
    void* base = static_cast<char*>(sc.sp) - sc.size - pageSize();
    if (cacheAlive && stackCache().free.size() < kCachedStacks)
      stackCache().free.push_back(base);
    else
      ::munmap(base, kStackSize + pageSize());
  }
};

// Coroutines started on a loop and not yet ended; work handed to other
// threads on their behalf whose resumption is not yet posted; and whether
// the loop is about to be destroyed.
class LiveCount final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LiveCount(asio::execution_context& context) : service(context) {}
  std::atomic<std::size_t> Count{0};
  std::atomic<std::size_t> Offloads{0};
  std::atomic<bool> Closing{false};

 private:
  void shutdown() override {}
};

}  // namespace

std::size_t Live(asio::io_context& loop) {
  return asio::use_service<LiveCount>(loop).Count.load();
}

asio::io_context* Current() {
  return current;
}

Running::Running(asio::io_context& loop) : previous_(current) {
  current = &loop;
}

Running::~Running() {
  current = previous_;
}

bool InCoroutine() {
  return yield != nullptr;
}

namespace detail {

asio::yield_context* Leave() {
  asio::yield_context* me = yield;
  assert(me != nullptr && "Await outside a coroutine");
  yield = nullptr;
  return me;
}

void Enter(asio::yield_context* me) {
  yield = me;
}

}  // namespace detail

std::size_t StackSize() {
  return kStackSize;
}

void Spawn(asio::io_context& loop, std::function<void()> work) {
  // The coroutine may start at once, inside this call, and switch back here
  // when it first suspends.
  asio::yield_context* outer = yield;
  auto& live = asio::use_service<LiveCount>(loop).Count;
  live.fetch_add(1);
  asio::spawn(
      loop, std::allocator_arg, GuardedStack{},
      [work = std::move(work), &live](asio::yield_context y) {
        struct Ended {
          std::atomic<std::size_t>& live;
          ~Ended() { live.fetch_sub(1); }
        } ended{live};
        yield = &y;
        try {
          work();
        } catch (const boost::context::detail::forced_unwind&) {
          yield = nullptr;
          throw;  // the loop is being destroyed: the stack must unwind
        } catch (const std::exception& e) {
          Log::Print(std::string("coroutine failed: ") + e.what());
        } catch (...) {
          Log::Print("coroutine failed with an unknown exception");
        }
        yield = nullptr;
      },
      asio::detached);
  yield = outer;
}

void Suspend(const std::function<void(Resume)>& start) {
  asio::yield_context* me = yield;
  assert(me != nullptr && "Suspend outside a coroutine");
  yield = nullptr;
  asio::async_initiate<asio::yield_context, void()>(
      [&start](auto handler) { start(Resume(std::move(handler))); }, *me);
  yield = me;
}

// The private loop of a thread; its flag outlives it, so that work arriving
// while the thread exits (a static destructor) is refused, not run on a
// destroyed loop.
thread_local bool privateLoopGone = false;
struct PrivateLoop {
  asio::io_context Context{1};
  ~PrivateLoop() {
    privateLoopGone = true;
    Close(Context);
  }
};

thread_local asio::io_context* privateContext = nullptr;

bool OnPrivateLoop() {
  return current != nullptr && current == privateContext;
}

bool CanRunHere() {
  return InCoroutine() || !privateLoopGone;
}

void RunHere(const std::function<void()>& work) {
  if (InCoroutine()) return work();
  if (privateLoopGone) throw std::logic_error("the thread's loop has ended");
  thread_local PrivateLoop holder;
  asio::io_context& privateLoop = holder.Context;
  privateContext = &privateLoop;
  bool done = false;
  std::exception_ptr failure;
  Running running(privateLoop);
  // Kept busy while the work waits for another thread (a hash, a file).
  auto guard = asio::make_work_guard(privateLoop);
  if (privateLoop.stopped()) privateLoop.restart();
  Spawn(privateLoop, [&] {
    try {
      work();
    } catch (const boost::context::detail::forced_unwind&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  while (!done) privateLoop.run_one();
  // Handlers the work left behind (a connection's idle watch) stay queued
  // for the next call.
  if (failure) std::rethrow_exception(failure);
}

void Offload(ThreadPool& pool, std::function<void()> work) {
  if (!InCoroutine()) return pool.Run(work);
  asio::io_context& loop = *current;
  LiveCount& state = asio::use_service<LiveCount>(loop);
  std::exception_ptr failure;
  state.Offloads.fetch_add(1);
  Suspend([&](Resume resume) {
    // `st` by value: once the resumption is posted the coroutine may end,
    // and with it everything on its stack.
    pool.Post([&, st = &state, resume = std::move(resume)]() mutable {
      try {
        // Work that had not started when its loop began to close is not
        // worth doing: nobody waits for it any more.
        if (st->Closing.load()) throw std::runtime_error("the loop is closing");
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(loop, [resume = std::move(resume)]() mutable { std::move(resume)(); });
      // The last touch of the loop: Close waits for it before the loop goes.
      st->Offloads.fetch_sub(1, std::memory_order_release);
    });
  });
  if (failure) std::rethrow_exception(failure);
}

void Close(asio::io_context& loop) {
  LiveCount& state = asio::use_service<LiveCount>(loop);
  state.Closing.store(true);
  while (state.Offloads.load(std::memory_order_acquire) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace Platform::Loop
