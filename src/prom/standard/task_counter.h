#pragma once

#include <atomic>
#include <cstdint>

namespace prom {

// How many of the program's tasks exist right now (open connections, the poll task), as the
// runtime collector reports it. Process-wide; safe to change and read from any thread.
inline std::atomic<std::int64_t> liveTasks{0};

inline void taskStarted() noexcept { liveTasks.fetch_add(1, std::memory_order_relaxed); }
inline void taskEnded() noexcept { liveTasks.fetch_sub(1, std::memory_order_relaxed); }
inline std::int64_t tasksNow() noexcept { return liveTasks.load(std::memory_order_relaxed); }

// Counts a task for as long as it is in scope: put one at the top of the task's body.
class TaskScope {
 public:
  TaskScope() noexcept { taskStarted(); }
  ~TaskScope() { taskEnded(); }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

}  // namespace prom
