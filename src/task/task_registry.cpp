#include "task/task_registry.h"

#include <algorithm>
#include <utility>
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
  std::vector<std::shared_ptr<Task>> tasks = SortedByUpdateTime();
  return tasks.empty() ? nullptr : tasks.front();
}

std::vector<std::shared_ptr<Task>> TaskRegistry::SortedByUpdateTime() const {
  std::vector<std::pair<int64_t, std::shared_ptr<Task>>> keyed;
  keyed.reserve(task_map_.size());
  for (const auto& entry : task_map_) keyed.emplace_back(entry.second->GetUpdateTime(), entry.second);
  // Stable, so that tasks with equal times keep their ascending id order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::shared_ptr<Task>> tasks;
  tasks.reserve(keyed.size());
  for (auto& entry : keyed) tasks.push_back(std::move(entry.second));
  return tasks;
}

void TaskRegistry::Remove(const std::string& version_id, int64_t task_id) {
  // A late report of a task dropped earlier (a cancel that ends after ClearAllTasks) must not take the
  // version from the task that holds it now.
  auto version = version_map_.find(version_id);
  if (version != version_map_.end() && version->second == task_id) version_map_.erase(version);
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
