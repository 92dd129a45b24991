#include "workflow/pipeline/worker_pump.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace cr {

void RunWhilePumping(const std::function<void()>& work, const WorkerPump& pump) {
  if (!pump) {
    work();
    return;
  }
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    work();
    return;
  }
  // The pump runs at least once, so a window shows the work even when it
  // ends at once.
  do {
    pump();
  } while (!done.load(std::memory_order_acquire));
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace cr
