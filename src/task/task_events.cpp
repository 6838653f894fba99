// The events a task reports to the event library, and the task information the host reads. Events are
// built and sent on the calling thread; the properties are compact JSON with sorted keys.

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "eventlog/eventlog_wrapper.h"
#include "task/json_reader.h"
#include "task/task.h"

namespace QZDL {

// The order of the tests matters: with both flags set, the update patch wins and 2 is returned.
// The result goes out as "version" in the begin and leave events.
int Task::EventVersion() const {
  if (update_patch_) return 2;
  if (patch_folder_) return 1;
  return 0;
}

// Without use_patch_ the mode is 0 whatever the other two flags say, whereas EventVersion ignores
// use_patch_. With use_patch_ and patch_folder_ set and update_patch_ clear, this gives 2 and
// EventVersion gives 1.
int Task::PatchMode() const {
  if (!use_patch_) return 0;
  if (update_patch_) return 3;
  if (patch_folder_) return 2;
  return 1;
}

void Task::SendEvent(const std::string& name, const std::string& properties) const {
  EventLogWrapper::ReportEvent(GetAppKey(), name, properties);
}

std::string Task::GetTaskInfo() const { return TaskInfo(std::nullopt); }

// A given shown_event_code is reported as "state" in place of the state holder's current code, so
// a caller can describe the task under a code of its choice. GetTaskInfo passes nullopt and gets
// the current one.
std::string Task::TaskInfo(std::optional<int32_t> shown_event_code) const {
  nlohmann::json info;
  {
    MutexLock lock(mutex_);
    info["code"] = 0;
    info["fileId"] = error_file_id_;
    // The key exists only for folder patches; there it is an empty array when no folder has
    // failed.
    if (patch_folder_) {
      nlohmann::json ids = nlohmann::json::array();
      for (int32_t id : failed_folder_ids_) ids.push_back(id);
      info["folderIds"] = std::move(ids);
    }
    info["remote_ip"] = remote_ip_;
    info["state"] = shown_event_code ? *shown_event_code : state_holder_->GetEventCode();
  }
  return DumpJson(info);
}

void Task::UploadEvent(const std::string& name) {
  QZLOG_INFO("Upload event {}", name);
  SendEvent(name, DumpJson(nlohmann::json{{"version", EventVersion()}}));
}

void Task::UploadLeaveDownloadingEvent(int state, int code, const std::string& msg,
                                       const std::string& task_info) {
  // Stopped before the counters are read below, because each tick moves last_tick_size_ and
  // last_second_bytes_.
  speed_timer_.Stop(false);
  QZLOG_INFO("Upload leave_download event.");
  QZLOG_DEBUG("Upload leave_download event, state {}, msg {}, task_info {}", state, msg, task_info);

  uint64_t downloaded = 0;
  uint64_t last_second = 0;
  {
    MutexLock lock(mutex_);
    downloaded = downloaded_size_;
    last_second = last_second_bytes_;
    // Bytes that arrived after the last tick would otherwise be reported as no speed: with
    // last_tick_size_ 1000 and downloaded_size_ 1500 this gives 500. The comparison keeps the
    // unsigned subtraction from wrapping when the count has dropped.
    if (last_second == 0 && downloaded_size_ >= last_tick_size_)
      last_second = downloaded_size_ - last_tick_size_;
  }
  nlohmann::json properties = {{"code", code},
                               {"downloaded_size", downloaded},
                               {"msg", msg},
                               {"patch_mode", PatchMode()},
                               {"state", state},
                               {"task_info", task_info},
                               {"version", EventVersion()}};
  SendEvent("leave_download", DumpJson(properties));

  // The metric timer is armed and not yet due: one last report closes the series.
  if (metric_timer_.GetRemainingTime() > 0) {
    nlohmann::json metric = {{"downloaded_size", downloaded}, {"download_speed", last_second}};
    SendEvent("download_speed_metric", DumpJson(metric));
  }
  metric_timer_.Stop(false);
}

void Task::UploadLeaveDecompressingEvent(int state, int code, const std::string& msg,
                                         const std::string& task_info) {
  QZLOG_INFO("Upload leave_decompress event.");
  QZLOG_DEBUG("Upload leave_decompress event, state {}, msg {}, task_info {}", state, msg, task_info);
  nlohmann::json properties = {{"code", code},
                               {"compressed", need_decompress_ ? 1 : 0},
                               {"msg", msg},
                               {"state", state},
                               {"task_info", task_info},
                               {"version", EventVersion()}};
  SendEvent("leave_decompress", DumpJson(properties));
}

// The id is a folder id when patch_folder_ is set and a file id otherwise; the event name and key
// follow the same flag.
void Task::UploadPatchFailedEvent(int code, const std::string& msg, int id) {
  QZLOG_INFO("Upload patche failed event.");
  QZLOG_DEBUG("Upload patche failed event, msg {}", msg);
  if (patch_folder_) {
    SendEvent("folder_patch_fail", DumpJson(nlohmann::json{{"code", code}, {"folder_id", id}, {"msg", msg}}));
  } else {
    SendEvent("patch_fail", DumpJson(nlohmann::json{{"code", code}, {"file_id", id}, {"msg", msg}}));
  }
}

// event_code picks the stage being left, and a code other than these two sends nothing. The
// downloading branch also stops both timers.
void Task::UploadLeaveEventFor(int32_t event_code, int state, int code, const std::string& msg,
                               int32_t shown_event_code) {
  if (event_code == TASK_EVENT_DOWNLOADING) {
    UploadLeaveDownloadingEvent(state, code, msg, TaskInfo(shown_event_code));
  } else if (event_code == TASK_EVENT_DECOMPRESSING) {
    UploadLeaveDecompressingEvent(state, code, msg, TaskInfo(shown_event_code));
  }
}

}  // namespace QZDL
