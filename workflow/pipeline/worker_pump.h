#pragma once
// Tree builders, the RAW folder builder and the writer run on a worker thread
// while a GUI keeps its window alive: the calling thread calls the pump until
// the worker has finished. The pump must wait or sleep a little each time (it
// is called in a loop); the command line passes none and the work then runs
// on the calling thread.

#include <functional>

namespace cr {

using WorkerPump = std::function<void()>;

// Runs `work` on a worker thread and calls `pump` on this thread (at least
// once) until it is done; with an empty pump, or when no thread can be started, runs `work`
// here. An exception thrown by `work` is thrown again here.
void RunWhilePumping(const std::function<void()>& work, const WorkerPump& pump);

// The same for work with a result.
template <class Result, class Work>
Result RunWhilePumping(Work&& work, const WorkerPump& pump) {
  Result result{};
  RunWhilePumping(std::function<void()>([&] { result = work(); }), pump);
  return result;
}

}  // namespace cr
