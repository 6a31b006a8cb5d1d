// Coroutines switched by ucontext (the ThreadSanitizer build, see
// CMakeLists.txt): Boost.Context keeps each thread's running fiber record
// in its compiled library, and Debian's library is built for fcontext
// only, so the record is defined here.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>
#include <memory>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // The thread's own context, the first to run; it lives as long as the
  // thread.
  thread_local auto main = std::make_unique<fiber_activation_record>();
  thread_local fiber_activation_record* running = main.get();
  return running;
}

}  // namespace boost::context::detail

#endif
