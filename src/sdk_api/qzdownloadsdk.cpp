// The exported functions: each checks its arguments in a fixed order, checks the SDK state where it
// needs state 100, copies its texts and calls one controller operation. They hold no state of their own
// (apart from the text buffer of ordinal 1) and take no lock.

#include "qzdownloadsdk.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "controller/main_controller.h"

using QZDL::MainController;

namespace {

constexpr int SDK_NOT_READY = -300;
constexpr int SDK_READY = QZDL::SDK_STATE_READY;
constexpr size_t TEXT_BUFFER_SIZE = 1024;

char text_buffer[TEXT_BUFFER_SIZE];

// One pointer argument of a task-creating export, with the "leave_task" message and code of its null.
struct NullCheck {
  const char* argument;
  const char* message;
  int code;
};

// The code of the first null argument, reported as "leave_task"; 0 when every pointer is set.
int CheckNullArguments(MainController& controller, std::initializer_list<NullCheck> checks) {
  for (const NullCheck& check : checks) {
    if (check.argument == nullptr) {
      controller.LeaveTaskEvent(check.message, check.code);
      return check.code;
    }
  }
  return 0;
}

// The code of the first null argument of an export that reports no events; 0 when all are set.
int FirstNullCode(std::initializer_list<std::pair<const char*, int>> checks) {
  for (const auto& [argument, code] : checks) {
    if (argument == nullptr) return code;
  }
  return 0;
}

// The "leave_task" after a creation: a negative result as it is, a task id never.
int64_t LeaveWithResult(MainController& controller, int64_t result) {
  controller.LeaveTaskEvent("", result < 0 ? static_cast<int>(result) : 0);
  return result;
}

bool Ready(const MainController& controller) { return controller.GetSDKState() == SDK_READY; }

constexpr NullCheck CHECK(const char* argument, const char* message, int code) {
  return NullCheck{argument, message, code};
}

}  // namespace

const char* QZDLSDKGetTextBuffer(void) {
  std::strncpy(text_buffer, "", TEXT_BUFFER_SIZE - 1);
  return text_buffer;
}

int QZDLSDKInit(const char* init_json) {
  MainController& controller = MainController::GetInstance();
  if (init_json == nullptr) return -106;
  return controller.Initialize(init_json);
}

int64_t QZDLSDKDownload(const char* version_id, const char* download_files, const char* decompress_path,
                        bool need_decompress) {
  return QZDLSDKDownloadWithPatch(version_id, download_files, decompress_path, need_decompress, false, "");
}

int64_t QZDLSDKDownloadWithPatch(const char* version_id, const char* download_files,
                                 const char* decompress_path, bool need_decompress, bool use_patch,
                                 const char* root_path) {
  MainController& controller = MainController::GetInstance();
  controller.BeginTaskEvent("", 0);
  if (int code = CheckNullArguments(controller, {CHECK(version_id, "version id nullptr", -105),
                                                 CHECK(download_files, "download files nullptr", -104),
                                                 CHECK(decompress_path, "decompress path nullptr", -107),
                                                 CHECK(root_path, "root path nullptr", -112)});
      code != 0) {
    return code;
  }
  if (!Ready(controller)) return SDK_NOT_READY;
  return LeaveWithResult(controller, controller.DownloadFiles(version_id, download_files, decompress_path,
                                                              need_decompress, use_patch, root_path));
}

int64_t QZDLSDKDownloadWithFolderPatch(const char* version_id, const char* root_path,
                                       const char* download_folders) {
  MainController& controller = MainController::GetInstance();
  controller.BeginTaskEvent("", 0);
  if (int code = CheckNullArguments(controller, {CHECK(version_id, "version id nullptr", -105),
                                                 CHECK(root_path, "root path nullptr", -112),
                                                 CHECK(download_folders, "download folders nullptr", -115)});
      code != 0) {
    return code;
  }
  if (!Ready(controller)) return SDK_NOT_READY;
  return LeaveWithResult(controller, controller.DownloadFolders(version_id, root_path, download_folders));
}

int64_t QZDLSDKUpdate(const char* version_id, const char* base_paths, const char* root_path,
                      const char* download_url, const char* target_files) {
  MainController& controller = MainController::GetInstance();
  controller.BeginTaskEvent("", 0);
  if (int code = CheckNullArguments(
          controller,
          {CHECK(version_id, "version id nullptr", -105), CHECK(base_paths, "base paths nullptr", -119),
           CHECK(root_path, "root path nullptr", -112), CHECK(download_url, "download url nullptr", -118),
           CHECK(target_files, "target files nullptr", -118)});
      code != 0) {
    return code;
  }
  if (!Ready(controller)) return SDK_NOT_READY;
  return LeaveWithResult(controller,
                         controller.Update(version_id, base_paths, root_path, download_url, target_files));
}

namespace {

// Ordinals 7 and 8: the patch URL prefix is tested before the file URL prefix, the patch info before the
// total files.
int64_t UpdateWithPrefixes(const char* version_id, const char* base_paths, const char* root_path,
                           const char* file_url_prefix, const char* patch_url_prefix, const char* total_files,
                           const char* patch_info, int md5_mode, int interface_version) {
  MainController& controller = MainController::GetInstance();
  controller.BeginTaskEvent("", 0);
  if (int code = CheckNullArguments(
          controller,
          {CHECK(version_id, "version id nullptr", -105), CHECK(base_paths, "base paths nullptr", -119),
           CHECK(root_path, "root path nullptr", -112),
           CHECK(patch_url_prefix, "patch url prefix nullptr", -121),
           CHECK(file_url_prefix, "file url prefix nullptr", -120),
           CHECK(patch_info, "patch info nullptr", -123), CHECK(total_files, "total files nullptr", -122)});
      code != 0) {
    return code;
  }
  if (!Ready(controller)) return SDK_NOT_READY;
  return LeaveWithResult(
      controller, controller.UpdateV2(version_id, base_paths, root_path, file_url_prefix, patch_url_prefix,
                                      total_files, patch_info, md5_mode, interface_version));
}

}  // namespace

int64_t QZDLSDKUpdateV2(const char* version_id, const char* base_paths, const char* root_path,
                        const char* file_url_prefix, const char* patch_url_prefix, const char* total_files,
                        const char* patch_info) {
  return UpdateWithPrefixes(version_id, base_paths, root_path, file_url_prefix, patch_url_prefix, total_files,
                            patch_info, 1, 2);
}

int64_t QZDLSDKUpdateV3(const char* version_id, const char* base_paths, const char* root_path,
                        const char* file_url_prefix, const char* patch_url_prefix, const char* total_files,
                        const char* patch_info, int md5_mode) {
  return UpdateWithPrefixes(version_id, base_paths, root_path, file_url_prefix, patch_url_prefix, total_files,
                            patch_info, md5_mode, 3);
}

int QZDLSDKClearAllTasks(void) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.ClearAllTasks();
}

int QZDLSDKGetSDKState(void) { return MainController::GetInstance().GetSDKState(); }

int QZDLSDKGetTaskState(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetTaskState(task_id);
}

int QZDLSDKPause(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.PauseTask(task_id);
}

int QZDLSDKResume(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.ResumeTask(task_id);
}

int QZDLSDKCancelAndClear(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.CancelTask(task_id, true);
}

int QZDLSDKCancel(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.CancelTask(task_id, false);
}

int QZDLSDKFinish(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.CompleteTask(task_id);
}

char* QZDLSDKGetTaskInfo(int64_t task_id) {
  std::string info = MainController::GetInstance().GetTaskInfo(task_id);
  // The host owns the block and gives it back with QZDLSDKFree, which uses the matching free.
  char* block = static_cast<char*>(std::malloc(info.size() + 1));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, info.size() + 1);
  std::memcpy(block, info.data(), info.size());
  return block;
}

int64_t QZDLSDKGetDownloadSpeed(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetTaskDownloadSpeed(task_id);
}

int64_t QZDLSDKGetDownloadedSize(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetDownloadedSize(task_id);
}

int64_t QZDLSDKGetTotalDownloadSize(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetTotalDownloadSize(task_id);
}

int QZDLSDKGetDecompressedProgress(int64_t task_id) {
  MainController& controller = MainController::GetInstance();
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetDecompressProgress(task_id);
}

int64_t QZDLSDKGetEstimatedDownloadSize(const char* version_id, const char* download_files) {
  MainController& controller = MainController::GetInstance();
  if (int code = FirstNullCode({{version_id, -105}, {download_files, -104}}); code != 0) return code;
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetEstimatedDownloadSize(version_id, download_files);
}

int QZDLSDKClearUselessFiles(const char* root_path, const char* keep_list) {
  MainController& controller = MainController::GetInstance();
  if (int code = FirstNullCode({{root_path, -112}, {keep_list, -116}}); code != 0) return code;
  return controller.RemoveUselessFiles(root_path, keep_list);
}

int64_t QZDLSDKGetEstimatedDownloadFolderSize(const char* version_id, const char* download_folders) {
  MainController& controller = MainController::GetInstance();
  if (int code = FirstNullCode({{version_id, -105}, {download_folders, -115}}); code != 0) return code;
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetEstimatedDownloadFolderSize(version_id, download_folders);
}

int64_t QZDLSDKGetEstimatedUpdateSize(const char* version_id, const char* base_paths, const char* root_path,
                                      const char* download_url, const char* target_files) {
  MainController& controller = MainController::GetInstance();
  if (int code = FirstNullCode({{version_id, -105},
                                {base_paths, -119},
                                {root_path, -112},
                                {download_url, -118},
                                {target_files, -115}});
      code != 0) {
    return code;
  }
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetEstimatedUpdateSize(version_id, base_paths, root_path, download_url, target_files);
}

int64_t QZDLSDKGetEstimatedUpdateSizeV2(const char* version_id, const char* base_paths, const char* root_path,
                                        const char* file_url_prefix, const char* patch_url_prefix,
                                        const char* total_files, const char* patch_info) {
  MainController& controller = MainController::GetInstance();
  if (int code = FirstNullCode({{version_id, -105},
                                {base_paths, -119},
                                {root_path, -112},
                                {patch_url_prefix, -121},
                                {file_url_prefix, -120},
                                {patch_info, -123},
                                {total_files, -122}});
      code != 0) {
    return code;
  }
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.GetEstimatedUpdateSizeV2(version_id, base_paths, root_path, file_url_prefix,
                                             patch_url_prefix, total_files, patch_info);
}

int64_t QZDLSDKSetDownloadPath(const char* path) {
  MainController& controller = MainController::GetInstance();
  if (path == nullptr) return -106;
  if (!Ready(controller)) return SDK_NOT_READY;
  return controller.SetDownloadPath(path);
}

bool QZDLSDKSetUserDataPath(const char* path) {
  MainController& controller = MainController::GetInstance();
  if (path == nullptr) return false;
  return controller.SetLogPath(path);
}

int QZDLSDKDownloadSpeedLimit(int64_t bytes_per_second) {
  return MainController::GetInstance().SetSpeedLimit(bytes_per_second);
}

int64_t QZDLSDKEstimatedDownloadSizeWithPath(const char* json_with_download_path, const char* version_id,
                                             const char* download_files) {
  MainController& controller = MainController::GetInstance();
  if (int code = FirstNullCode({{json_with_download_path, -106}, {version_id, -105}, {download_files, -104}});
      code != 0) {
    return code;
  }
  return controller.GetEstimatedDownloadSizeWithPath(json_with_download_path, version_id, download_files);
}

void QZDLSDKFree(void* block) { std::free(block); }
