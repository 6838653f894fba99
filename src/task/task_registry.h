#pragma once
// TaskRegistry: every live task of the controller, by version id and by task id, and the top task (the
// one most recently started or completed). It has no lock of its own: every access happens under the
// controller's mutex. It holds its tasks by shared reference.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace QZDL {

class Task;

class TaskRegistry {
 public:
  using TaskMap = std::map<int64_t, std::shared_ptr<Task>>;

  // Most recently updated first.
  static bool CompareUpdateTime(const std::shared_ptr<Task>& a, const std::shared_ptr<Task>& b);

  // The entry of the id, or task_map_.end() when there is none or the task is FakeCanceled (a kept
  // cancelled task is invisible to lookups by id).
  TaskMap::iterator Find(int64_t task_id);
  // The most recently updated task; among equal times the smallest id. Empty when there is no task.
  std::shared_ptr<Task> GetTopTask() const;
  // Every task, most recently updated first, equal times in ascending id order. Each time is read once
  // before the sort: tasks rewrite their times without the controller's mutex (a start, an unpack's
  // end), and a key that changes under the sort breaks its order and can lead it past the list.
  std::vector<std::shared_ptr<Task>> SortedByUpdateTime() const;
  // Erases the task id, and the version id when it names this task (a missing key is ignored).
  void Remove(const std::string& version_id, int64_t task_id);
  // Drops every task; always 0.
  int Clear();

  // Used directly by the controller to register and look up tasks.
  std::unordered_map<std::string, int64_t> version_map_;
  TaskMap task_map_;
};

}  // namespace QZDL
