/*
 * Tracks operations that outlive the request that started them, in a map guarded by one mutex. A
 * caller gets an id from create, later reports the outcome through complete or fail, and anyone
 * holding the id can fetch a copy with get and render it with task_json. There is no cleanup
 * timer: old finished tasks are swept out when a new one is created.
 */
#include "server/http/tasks/task_registry.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "core/format/json_writer.h"
#include "core/platform/clock.h"
#include "core/platform/entropy.h"
#include "core/util/assert.h"
#include "server/http/rfc3339.h"

namespace server::http::tasks {

namespace {

// One hour in nanoseconds. The product, 3.6e12, does not fit in 32 bits, hence the ull suffixes.
constexpr uint64_t kKeepNanos = 3600ull * 1'000'000'000ull;

std::string new_id() {
  std::array<uint8_t, 8> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // A read may return fewer bytes than asked for, so each pass requests only the rest: after 5
    // bytes, the next asks for 3 at offset 5.
    const int64_t n = core::platform::entropy::read_entropy(bytes.data() + filled, bytes.size() - filled);
    // The system's random source does not fail on a working machine.
    VERIFY(n > 0);
    filled += static_cast<size_t>(n);
  }
  std::string id = "tsk_";
  // Two digits per byte, zero-padded (10 gives "0a"), keep each id at 20 characters: the prefix
  // and 16 digits.
  for (const uint8_t b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

std::string_view status_text(TaskStatus status) {
  switch (status) {
    case TaskStatus::running:
      return "running";
    case TaskStatus::completed:
      return "completed";
    case TaskStatus::failed:
      return "failed";
  }
  VERIFY_NOT_REACHED();
}

}  // namespace

// Ages are measured on the monotonic clock, which adjustments of the system time do not move; the
// wall clock only supplies the text shown to clients.
TaskRegistry::TaskRegistry()
    : clocks_{.monotonic_nanos = [] { return core::platform::clock::monotonic_nanos(); },
              .wall_text = [] { return rfc3339_utc(std::chrono::system_clock::now()); }} {}

std::string TaskRegistry::create(std::string_view operation) {
  // Built before the lock is taken, so reading entropy and formatting the time do not hold up
  // other callers.
  TaskInfo task{.id = new_id(),
                .operation = std::string(operation),
                .created_at = clocks_.wall_text(),
                .created_instant = clocks_.monotonic_nanos()};
  std::string id = task.id;
  const std::lock_guard lock(mutex_);
  // Running tasks are kept however old they are. Age counts from creation, not from the finish: a
  // task created at 0 s and finished at 3,500 s can go once the clock reaches 3,600 s.
  std::erase_if(tasks_, [&](const auto& item) {
    const TaskInfo& t = item.second;
    return t.status != TaskStatus::running && task.created_instant - t.created_instant >= kKeepNanos;
  });
  tasks_.insert_or_assign(id, std::move(task));
  return id;
}

void TaskRegistry::finish(std::string_view id, TaskStatus status, std::optional<std::string> result,
                          std::optional<std::string> error) {
  std::string now = clocks_.wall_text();
  const std::lock_guard lock(mutex_);
  const auto it = tasks_.find(id);
  // An unknown id, such as that of a task already swept out, is ignored without an error.
  if (it == tasks_.end()) return;
  it->second.status = status;
  it->second.result = std::move(result);
  it->second.error = std::move(error);
  it->second.finished_at = std::move(now);
}

// `result_json` must be valid JSON, because task_json inserts it unescaped.
void TaskRegistry::complete(std::string_view id, std::string result_json) {
  finish(id, TaskStatus::completed, std::move(result_json), std::nullopt);
}

void TaskRegistry::fail(std::string_view id, std::string message) {
  finish(id, TaskStatus::failed, std::nullopt, std::move(message));
}

std::optional<TaskInfo> TaskRegistry::get(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can read it while finish changes the entry.
  return it->second;
}

std::string task_json(const TaskInfo& task) {
  std::string out;
  core::format::JsonWriter w(out);
  const auto optional_text = [&](const std::optional<std::string>& text) {
    if (text)
      w.string(*text);
    else
      w.null();
  };
  w.begin_object();
  w.key("createdAt");
  w.string(task.created_at);
  w.key("error");
  optional_text(task.error);
  w.key("finishedAt");
  optional_text(task.finished_at);
  w.key("id");
  w.string(task.id);
  w.key("operation");
  w.string(task.operation);
  w.key("result");
  w.null();
  w.key("status");
  w.string(status_text(task.status));
  w.end_object();
  if (task.result) {
    // The result is JSON text already: put it in place of the null.
    const std::string_view placeholder = "\"result\":null";
    // The search relies on the writer putting no space after the colon. Text in the other fields
    // cannot match, since quotes inside JSON strings are escaped. A result of {"n":3} turns
    // "result":null into "result":{"n":3}.
    out.replace(out.find(placeholder), placeholder.size(), "\"result\":" + *task.result);
  }
  return out;
}

}  // namespace server::http::tasks
