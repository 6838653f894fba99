/*
 * Keeps two separately edited indexes, version id to task id and task id to task, and picks the
 * latest task by sorting a snapshot.
 */
#include "task/task_registry.h"

#include <algorithm>
#include <vector>

#include "task/task.h"

namespace QZDL {

bool TaskRegistry::CompareUpdateTime(const std::shared_ptr<Task>& a, const std::shared_ptr<Task>& b) {
  return a->GetUpdateTime() > b->GetUpdateTime();
}

TaskRegistry::TaskMap::iterator TaskRegistry::Find(int64_t task_id) {
  auto it = task_map_.find(task_id);
  // A hidden task stays in the map, so GetTopTask, which does not filter, can still return it.
  if (it == task_map_.end() || it->second->IsFakeCanceled()) return task_map_.end();
  return it;
}

std::shared_ptr<Task> TaskRegistry::GetTopTask() const {
  std::vector<std::shared_ptr<Task>> tasks;
  tasks.reserve(task_map_.size());
  for (const auto& entry : task_map_) tasks.push_back(entry.second);
  if (tasks.empty()) return nullptr;
  // Stable, so that tasks with equal times keep their ascending id order.
  std::stable_sort(tasks.begin(), tasks.end(), CompareUpdateTime);
  return tasks.front();
}

void TaskRegistry::Remove(const std::string& version_id, int64_t task_id) {
  version_map_.erase(version_id);
  task_map_.erase(task_id);
}

int TaskRegistry::Clear() {
  TaskMap tasks;
  std::unordered_map<std::string, int64_t> versions;
  // The members are empty before the locals release their references on return, so a task
  // destroyed by that no longer appears in either map.
  task_map_.swap(tasks);
  version_map_.swap(versions);
  return 0;
}

}  // namespace QZDL
