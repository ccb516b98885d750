#pragma once

// TaskRegistry: the asynchronous administration operations (save, load,
// unload, drop) that a client polls by id at GET /api/tasks/{id}. Tasks
// live in memory only. An id is "tsk_" and 16 lower-case hexadecimal digits
// from the system's random source; times are RFC 3339 in UTC ending in
// "+00:00". A finished task is discarded by the first create() at least an
// hour after the task's creation (not its end); a running one never.
//
// Threads: any. One lock guards the map, held only for the map work.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/str_hash.h"

namespace server::http::tasks {

enum class TaskStatus : uint8_t { running = 0, completed = 1, failed = 2 };

struct TaskInfo {
  std::string id;
  std::string operation;
  std::string created_at;
  std::optional<std::string> error;
  std::optional<std::string> finished_at;
  // The result as JSON text; set when the task completes.
  std::optional<std::string> result;
  uint64_t created_instant = 0;  // monotonic nanoseconds
  TaskStatus status = TaskStatus::running;
};

class TaskRegistry {
 public:
  // Where the registry reads its two clocks (tests put their own).
  struct Clocks {
    std::function<uint64_t()> monotonic_nanos;
    std::function<std::string()> wall_text;
  };
  TaskRegistry();
  explicit TaskRegistry(Clocks clocks) : clocks_(std::move(clocks)) {}

  // A new running task of `operation`; returns its id. Discards finished
  // tasks created an hour or more ago.
  [[nodiscard]] std::string create(std::string_view operation);
  // Marks a task completed with `result_json` (a JSON text), or failed with
  // `message`. An unknown id (discarded meanwhile) changes nothing.
  void complete(std::string_view id, std::string result_json);
  void fail(std::string_view id, std::string message);
  // A copy of the task, when it is known.
  [[nodiscard]] std::optional<TaskInfo> get(std::string_view id) const;

 private:
  void finish(std::string_view id, TaskStatus status, std::optional<std::string> result,
              std::optional<std::string> error);

  Clocks clocks_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TaskInfo, core::SeededStrHash, std::equal_to<>> tasks_;
};

// A task's JSON form: createdAt, error, finishedAt, id, operation, result,
// status, absent values as null.
[[nodiscard]] std::string task_json(const TaskInfo& task);

}  // namespace server::http::tasks
