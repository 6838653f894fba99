#include "task/task_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "task/task.h"

namespace QZDL {
namespace {

std::shared_ptr<Task> RestoredTask(const std::string& version_id, int64_t task_id, int64_t update_time) {
  auto task = std::make_shared<Task>(version_id, task_id, FilePath("/tmp/out"), true, false,
                                     FilePath("/tmp/root"), false, false, nullptr);
  task->SetUpdateTime(update_time);
  return task;
}

// Fills both maps directly, as a version id leads only to a task id and the task itself sits in
// the other map.
void Register(TaskRegistry& registry, const std::shared_ptr<Task>& task) {
  registry.version_map_[task->GetVersionId()] = task->GetTaskId();
  registry.task_map_[task->GetTaskId()] = task;
}

TEST(TaskRegistryTest, FindHidesUnknownAndFakeCanceledTasks) {
  TaskRegistry registry;
  auto paused = RestoredTask("a_file", 1, 0);
  auto canceled = RestoredTask("b_file", 2, 0);
  canceled->GetStateHolder().ToFakeCanceled();
  Register(registry, paused);
  Register(registry, canceled);

  EXPECT_EQ(registry.Find(3), registry.task_map_.end());
  // Task 2 is still in task_map_, yet Find answers as it does for the unknown id 3.
  EXPECT_EQ(registry.Find(2), registry.task_map_.end());
  auto found = registry.Find(1);
  ASSERT_NE(found, registry.task_map_.end());
  EXPECT_EQ(found->second, paused);
}

TEST(TaskRegistryTest, TopTaskIsTheMostRecentlyUpdated) {
  TaskRegistry registry;
  EXPECT_EQ(registry.GetTopTask(), nullptr);
  Register(registry, RestoredTask("a_file", 10, 100));
  Register(registry, RestoredTask("b_file", 20, 300));
  Register(registry, RestoredTask("c_file", 30, 200));
  ASSERT_NE(registry.GetTopTask(), nullptr);
  EXPECT_EQ(registry.GetTopTask()->GetTaskId(), 20);
}

TEST(TaskRegistryTest, TopTaskTieGoesToTheSmallerId) {
  TaskRegistry registry;
  Register(registry, RestoredTask("b_file", 50, 300));
  // Id 40 comes after 50, so it must win by its value and not by being registered first.
  Register(registry, RestoredTask("a_file", 40, 300));
  Register(registry, RestoredTask("c_file", 60, 300));
  EXPECT_EQ(registry.GetTopTask()->GetTaskId(), 40);
}

TEST(TaskRegistryTest, RemoveKeepsAVersionThatNamesAnotherTask) {
  TaskRegistry registry;
  Register(registry, RestoredTask("a_file", 1, 0));
  Register(registry, RestoredTask("b_file", 2, 0));
  registry.Remove("not_registered", 1);
  EXPECT_EQ(registry.task_map_.count(1), 0u);
  EXPECT_EQ(registry.version_map_.count("a_file"), 1u);
  registry.Remove("b_file", 99);
  EXPECT_EQ(registry.version_map_.count("b_file"), 1u);
  EXPECT_EQ(registry.task_map_.count(2), 1u);
  registry.Remove("b_file", 2);
  EXPECT_EQ(registry.version_map_.count("b_file"), 0u);
  EXPECT_EQ(registry.task_map_.count(2), 0u);
}

TEST(TaskRegistryTest, ClearReleasesEveryTask) {
  TaskRegistry registry;
  EXPECT_EQ(registry.Clear(), 0);
  auto task = RestoredTask("a_file", 1, 0);
  std::weak_ptr<Task> weak = task;
  Register(registry, task);
  // Leaves the registry as the sole owner, so the weak pointer expires only if Clear lets go of
  // the task.
  task.reset();
  EXPECT_EQ(registry.Clear(), 0);
  EXPECT_TRUE(registry.task_map_.empty());
  EXPECT_TRUE(registry.version_map_.empty());
  EXPECT_EQ(registry.GetTopTask(), nullptr);
  EXPECT_TRUE(weak.expired());
}

// Other threads rewrite update times (a start, a resume, an unpack's end) while the controller looks for
// the top task: the order comes from one reading of each time, or the sort may run past its list.
TEST(TaskRegistryTest, TopTaskIsFoundWhileUpdateTimesChange) {
  constexpr int TASKS = 48;
  constexpr int LOOKUPS = 20000;
  TaskRegistry registry;
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < TASKS; ++i) {
    tasks.push_back(RestoredTask("v" + std::to_string(i) + "_file", i + 1, i));
    Register(registry, tasks.back());
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint64_t seed = 1;
    while (!stop.load()) {
      for (const auto& task : tasks) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Few distinct times, so that the order of two tasks flips often.
        task->SetUpdateTime(static_cast<int64_t>(seed >> 61));
      }
    }
  });
  int foreign = 0;
  for (int i = 0; i < LOOKUPS; ++i) {
    const std::shared_ptr<Task> top = registry.GetTopTask();
    if (!top || registry.task_map_.count(top->GetTaskId()) == 0 ||
        registry.task_map_.at(top->GetTaskId()) != top)
      ++foreign;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(foreign, 0);
}

}  // namespace
}  // namespace QZDL
