// The exported functions: each checks its arguments in a fixed order, checks the SDK state where it
// needs state 100, copies its texts and calls one controller operation. They hold no state of their own
// (apart from the text buffer of ordinal 1) and take no lock. Each runs through GuardExport, so an
// exception answers the function's failure result (listed in the public header) instead of reaching
// the host.

#include "qzdownloadsdk.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "common/result_codes.h"
#include "controller/main_controller.h"
#include "sdk_api/export_guard.h"

using QZDL::GuardExport;
using QZDL::MainController;
using namespace QZDL::result_codes;

namespace {

// The result of a task-creating export whose call failed with an exception.
constexpr int64_t NO_TASK_MADE = TASK_NOT_MADE;
constexpr int SDK_READY = QZDL::SDK_STATE_READY;
constexpr size_t TEXT_BUFFER_SIZE = 1024;

// One buffer shared by all callers, with static storage, so the pointer handed out stays valid for
// as long as the library is loaded.
char text_buffer[TEXT_BUFFER_SIZE];

// One pointer argument of a task-creating export, with the "leave_task" message and code of its null.
struct NullCheck {
  const char* argument;
  const char* message;
  // Must not be 0, because CheckNullArguments returns it and 0 means that every pointer is set.
  int code;
};

// The code of the first null argument, reported as "leave_task"; 0 when every pointer is set.
int CheckNullArguments(MainController& controller, std::initializer_list<NullCheck> checks) {
  // The order of the list is the order of precedence: when several arguments are null, only the
  // first listed is reported and returned.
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
  // The order of precedence works as in CheckNullArguments, and the codes must likewise be
  // nonzero. No controller is needed, since nothing is reported.
  for (const auto& [argument, code] : checks) {
    if (argument == nullptr) return code;
  }
  return 0;
}

// An exact comparison: any state other than SDK_READY counts as not ready, whether its number is
// lower or higher.
bool Ready(const MainController& controller) { return controller.GetSDKState() == SDK_READY; }

// The controller call of a creation and its "leave_task": a negative result as it is, a task id never;
// a call that throws made no task.
template <typename Call>
int64_t CreateAndLeave(MainController& controller, const char* function, Call&& call) {
  // This inner guard turns an exception into a plain result, so the event below is still sent.
  // With only the caller's guard, a throwing call would skip it.
  const int64_t result = GuardExport(function, NO_TASK_MADE, std::forward<Call>(call));
  // The event carries a code and not the task id: a result of -300 is reported as -300, while a
  // task id of 42 is reported as 0.
  controller.LeaveTaskEvent("", result < 0 ? static_cast<int>(result) : 0);
  return result;
}

// A per-id export: -300 unless ready, else the controller operation's result; failure when it throws.
template <typename Result, typename Call>
Result PerId(const char* function, Result failure, Call&& call) {
  // Result is deduced from the failure argument, so that argument's type decides the return type.
  // The 64-bit exports therefore wrap their constants in int64_t{...}.
  return GuardExport(function, failure, [&]() -> Result {
    MainController& controller = MainController::GetInstance();
    // Checked on each call before the operation runs, so the operations behind PerId are reached
    // only in the ready state.
    if (!Ready(controller)) return SDK_NOT_READY;
    return call(controller);
  });
}

// Spelled like a macro but an ordinary function; it keeps the argument tables below to one short
// entry per pointer.
constexpr NullCheck CHECK(const char* argument, const char* message, int code) {
  return NullCheck{argument, message, code};
}

}  // namespace

const char* QZDLSDKGetTextBuffer(void) {
  // strncpy writes exactly TEXT_BUFFER_SIZE - 1 bytes, padding with zeros. The last byte is never
  // written here and keeps its initial zero, so the text is terminated.
  std::strncpy(text_buffer, "", TEXT_BUFFER_SIZE - 1);
  return text_buffer;
}

int QZDLSDKInit(const char* init_json) {
  // A null argument and an exception both answer DOWNLOAD_PATH_INVALID; only the exception leaves
  // an error line in the log.
  return GuardExport("QZDLSDKInit", DOWNLOAD_PATH_INVALID, [&] {
    MainController& controller = MainController::GetInstance();
    if (init_json == nullptr) return DOWNLOAD_PATH_INVALID;
    // There is no readiness check, because this is the call that a host makes before the SDK can
    // be ready.
    return controller.Initialize(init_json);
  });
}

int64_t QZDLSDKDownload(const char* version_id, const char* download_files, const char* decompress_path,
                        bool need_decompress) {
  // The plain download is the patch variant with patching off. The root path is a literal, so its
  // null check cannot fail, and log lines for this export name QZDLSDKDownloadWithPatch.
  return QZDLSDKDownloadWithPatch(version_id, download_files, decompress_path, need_decompress, false, "");
}

int64_t QZDLSDKDownloadWithPatch(const char* version_id, const char* download_files,
                                 const char* decompress_path, bool need_decompress, bool use_patch,
                                 const char* root_path) {
  // The outer guard covers obtaining the controller and sending the events; the controller
  // operation has its own guard in CreateAndLeave. The captures by reference stay valid because
  // GuardExport runs the lambda before this function returns.
  return GuardExport("QZDLSDKDownloadWithPatch", NO_TASK_MADE, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    // Sent before the arguments are looked at, so a call refused for a null pointer still shows up
    // as a begin event followed by a leave event.
    controller.BeginTaskEvent("", 0);
    // The arguments are tested before the SDK state: a null version id given to an SDK that is not
    // ready answers VERSION_ID_INVALID, not SDK_NOT_READY.
    if (int code = CheckNullArguments(
            controller, {CHECK(version_id, "version id nullptr", VERSION_ID_INVALID),
                         CHECK(download_files, "download files nullptr", FILE_LIST_INVALID),
                         CHECK(decompress_path, "decompress path nullptr", DECOMPRESS_PATH_INVALID),
                         CHECK(root_path, "root path nullptr", ROOT_PATH_INVALID)});
        code != 0) {
      return code;
    }
    if (!Ready(controller)) return SDK_NOT_READY;
    // From here on the leave event is sent by CreateAndLeave, on success and on failure alike.
    return CreateAndLeave(controller, "QZDLSDKDownloadWithPatch", [&] {
      return controller.DownloadFiles(version_id, download_files, decompress_path, need_decompress, use_patch,
                                      root_path);
    });
  });
}

int64_t QZDLSDKDownloadWithFolderPatch(const char* version_id, const char* root_path,
                                       const char* download_folders) {
  // Follows the same steps as QZDLSDKDownloadWithPatch: begin event, null checks, state check,
  // guarded creation. Keep that order when changing either one, since the host sees it through the
  // events and the codes.
  return GuardExport("QZDLSDKDownloadWithFolderPatch", NO_TASK_MADE, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    controller.BeginTaskEvent("", 0);
    if (int code = CheckNullArguments(
            controller, {CHECK(version_id, "version id nullptr", VERSION_ID_INVALID),
                         CHECK(root_path, "root path nullptr", ROOT_PATH_INVALID),
                         CHECK(download_folders, "download folders nullptr", FOLDER_LIST_INVALID)});
        code != 0) {
      return code;
    }
    if (!Ready(controller)) return SDK_NOT_READY;
    // The function name is passed again because the inner guard logs its own failures under it.
    return CreateAndLeave(controller, "QZDLSDKDownloadWithFolderPatch", [&] {
      return controller.DownloadFolders(version_id, root_path, download_folders);
    });
  });
}

int64_t QZDLSDKUpdate(const char* version_id, const char* base_paths, const char* root_path,
                      const char* download_url, const char* target_files) {
  return GuardExport("QZDLSDKUpdate", NO_TASK_MADE, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    controller.BeginTaskEvent("", 0);
    // A null download_url and a null target_files share one code, so only the event message tells
    // them apart.
    if (int code = CheckNullArguments(controller,
                                      {CHECK(version_id, "version id nullptr", VERSION_ID_INVALID),
                                       CHECK(base_paths, "base paths nullptr", BASE_PATHS_INVALID),
                                       CHECK(root_path, "root path nullptr", ROOT_PATH_INVALID),
                                       CHECK(download_url, "download url nullptr", UPDATE_TARGETS_INVALID),
                                       CHECK(target_files, "target files nullptr", UPDATE_TARGETS_INVALID)});
        code != 0) {
      return code;
    }
    // Reached only with every pointer set, so the controller call below never receives a null
    // text.
    if (!Ready(controller)) return SDK_NOT_READY;
    return CreateAndLeave(controller, "QZDLSDKUpdate", [&] {
      return controller.Update(version_id, base_paths, root_path, download_url, target_files);
    });
  });
}

namespace {

// Ordinals 7 and 8: the patch URL prefix is tested before the file URL prefix, the patch info before the
// total files.
int64_t UpdateWithPrefixes(const char* function, const char* version_id, const char* base_paths,
                           const char* root_path, const char* file_url_prefix, const char* patch_url_prefix,
                           const char* total_files, const char* patch_info, int md5_mode,
                           int interface_version) {
  // The caller passes its own export name, so failures are logged under the ordinal that the host
  // really called, although both share this body.
  return GuardExport(function, NO_TASK_MADE, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    controller.BeginTaskEvent("", 0);
    // The list order differs from the parameter order on purpose of precedence: with both prefixes
    // null the answer is PATCH_URL_PREFIX_EMPTY, although file_url_prefix comes first in the
    // signature.
    if (int code = CheckNullArguments(
            controller, {CHECK(version_id, "version id nullptr", VERSION_ID_INVALID),
                         CHECK(base_paths, "base paths nullptr", BASE_PATHS_INVALID),
                         CHECK(root_path, "root path nullptr", ROOT_PATH_INVALID),
                         CHECK(patch_url_prefix, "patch url prefix nullptr", PATCH_URL_PREFIX_EMPTY),
                         CHECK(file_url_prefix, "file url prefix nullptr", FILE_URL_PREFIX_EMPTY),
                         CHECK(patch_info, "patch info nullptr", PATCH_INFO_INVALID),
                         CHECK(total_files, "total files nullptr", TOTAL_FILES_INVALID)});
        code != 0) {
      return code;
    }
    if (!Ready(controller)) return SDK_NOT_READY;
    return CreateAndLeave(controller, function, [&] {
      // The arguments go on in signature order, file prefix before patch prefix. Both are plain
      // strings, so the compiler would not notice a swap.
      return controller.UpdateV2(version_id, base_paths, root_path, file_url_prefix, patch_url_prefix,
                                 total_files, patch_info, md5_mode, interface_version);
    });
  });
}

}  // namespace

int64_t QZDLSDKUpdateV2(const char* version_id, const char* base_paths, const char* root_path,
                        const char* file_url_prefix, const char* patch_url_prefix, const char* total_files,
                        const char* patch_info) {
  // This version has no md5_mode parameter and fixes it at 1; the final 2 is the interface version
  // given to the controller.
  return UpdateWithPrefixes("QZDLSDKUpdateV2", version_id, base_paths, root_path, file_url_prefix,
                            patch_url_prefix, total_files, patch_info, 1, 2);
}

int64_t QZDLSDKUpdateV3(const char* version_id, const char* base_paths, const char* root_path,
                        const char* file_url_prefix, const char* patch_url_prefix, const char* total_files,
                        const char* patch_info, int md5_mode) {
  // Differs from QZDLSDKUpdateV2 only in the host's choice of md5_mode, which is passed on
  // unchecked, and in interface version 3.
  return UpdateWithPrefixes("QZDLSDKUpdateV3", version_id, base_paths, root_path, file_url_prefix,
                            patch_url_prefix, total_files, patch_info, md5_mode, 3);
}

int QZDLSDKClearAllTasks(void) {
  // An exception gives the same result as an SDK that is not ready; the error line in the log is
  // what separates the two.
  return PerId("QZDLSDKClearAllTasks", SDK_NOT_READY, [](MainController& c) { return c.ClearAllTasks(); });
}

int QZDLSDKGetSDKState(void) {
  // Does not go through PerId, since the state must be readable in every state. The cast makes the
  // guard's result type a plain int.
  return GuardExport("QZDLSDKGetSDKState", static_cast<int>(QZDL::SDK_STATE_UNINITIALIZED),
                     [] { return MainController::GetInstance().GetSDKState(); });
}

int QZDLSDKGetTaskState(int64_t task_id) {
  // The value returned is either a task state or an error code, and an exception looks like an
  // unknown task.
  return PerId("QZDLSDKGetTaskState", TASK_NOT_FOUND,
               [&](MainController& c) { return c.GetTaskState(task_id); });
}

int QZDLSDKPause(int64_t task_id) {
  // PAUSE_REFUSED is used here for an exception; any refusal for another reason comes from the
  // controller's own result.
  return PerId("QZDLSDKPause", PAUSE_REFUSED, [&](MainController& c) { return c.PauseTask(task_id); });
}

int QZDLSDKResume(int64_t task_id) {
  return PerId("QZDLSDKResume", RESUME_REFUSED, [&](MainController& c) { return c.ResumeTask(task_id); });
}

int QZDLSDKCancelAndClear(int64_t task_id) {
  // Shares CancelTask with QZDLSDKCancel; the flag true is the whole difference between the two
  // exports.
  return PerId("QZDLSDKCancelAndClear", CANCEL_REFUSED,
               [&](MainController& c) { return c.CancelTask(task_id, true); });
}

int QZDLSDKCancel(int64_t task_id) {
  return PerId("QZDLSDKCancel", CANCEL_REFUSED,
               [&](MainController& c) { return c.CancelTask(task_id, false); });
}

int QZDLSDKFinish(int64_t task_id) {
  return PerId("QZDLSDKFinish", COMPLETE_REFUSED, [&](MainController& c) { return c.CompleteTask(task_id); });
}

char* QZDLSDKGetTaskInfo(int64_t task_id) {
  // The cast gives the guard the result type char*, which a bare nullptr would not. The host gets
  // null when the controller throws and when the allocation fails.
  return GuardExport("QZDLSDKGetTaskInfo", static_cast<char*>(nullptr), [&] {
    // No state check is made, so the controller answers in any SDK state. The text is copied below
    // because this string is destroyed on return.
    std::string info = MainController::GetInstance().GetTaskInfo(task_id);
    // The host owns the block and gives it back with QZDLSDKFree, which uses the matching free.
    char* block = static_cast<char*>(std::malloc(info.size() + 1));
    if (block == nullptr) return block;
    // The extra byte copies the terminating zero. Nothing after malloc can throw, so the block
    // cannot be lost on the way to the host.
    std::memcpy(block, info.c_str(), info.size() + 1);
    return block;
  });
}

int64_t QZDLSDKGetDownloadSpeed(int64_t task_id) {
  // The 64-bit failure value keeps the result 64 bits wide, so a large speed is not narrowed on
  // its way through PerId.
  return PerId("QZDLSDKGetDownloadSpeed", int64_t{NOT_DOWNLOADING_SPEED},
               [&](MainController& c) { return c.GetTaskDownloadSpeed(task_id); });
}

int64_t QZDLSDKGetDownloadedSize(int64_t task_id) {
  return PerId("QZDLSDKGetDownloadedSize", int64_t{NOT_DOWNLOADING_SIZE},
               [&](MainController& c) { return c.GetDownloadedSize(task_id); });
}

int64_t QZDLSDKGetTotalDownloadSize(int64_t task_id) {
  // A failure here is reported as an unknown task, unlike the speed and downloaded size queries,
  // which have codes of their own.
  return PerId("QZDLSDKGetTotalDownloadSize", int64_t{TASK_NOT_FOUND},
               [&](MainController& c) { return c.GetTotalDownloadSize(task_id); });
}

int QZDLSDKGetDecompressedProgress(int64_t task_id) {
  return PerId("QZDLSDKGetDecompressedProgress", NOT_DECOMPRESSING_PROGRESS,
               [&](MainController& c) { return c.GetDecompressProgress(task_id); });
}

int64_t QZDLSDKGetEstimatedDownloadSize(const char* version_id, const char* download_files) {
  // Estimates make no task, so this path sends no begin or leave events and uses FirstNullCode
  // instead of CheckNullArguments.
  return GuardExport("QZDLSDKGetEstimatedDownloadSize", int64_t{FILE_LIST_INVALID}, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    if (int code = FirstNullCode({{version_id, VERSION_ID_INVALID}, {download_files, FILE_LIST_INVALID}});
        code != 0)
      return code;
    if (!Ready(controller)) return SDK_NOT_READY;
    return controller.GetEstimatedDownloadSize(version_id, download_files);
  });
}

int QZDLSDKClearUselessFiles(const char* root_path, const char* keep_list) {
  return GuardExport("QZDLSDKClearUselessFiles", ROOT_PATH_INVALID, [&] {
    MainController& controller = MainController::GetInstance();
    if (int code = FirstNullCode({{root_path, ROOT_PATH_INVALID}, {keep_list, KEEP_LIST_INVALID}}); code != 0)
      return code;
    // Reached without a state check, so the cleanup can run before the SDK is ready.
    return controller.RemoveUselessFiles(root_path, keep_list);
  });
}

int64_t QZDLSDKGetEstimatedDownloadFolderSize(const char* version_id, const char* download_folders) {
  return GuardExport("QZDLSDKGetEstimatedDownloadFolderSize", int64_t{FOLDER_LIST_INVALID}, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    // Mirrors QZDLSDKGetEstimatedDownloadSize, with folders in place of files and the folder
    // list's code for null and for exceptions.
    if (int code = FirstNullCode({{version_id, VERSION_ID_INVALID}, {download_folders, FOLDER_LIST_INVALID}});
        code != 0)
      return code;
    if (!Ready(controller)) return SDK_NOT_READY;
    return controller.GetEstimatedDownloadFolderSize(version_id, download_folders);
  });
}

int64_t QZDLSDKGetEstimatedUpdateSize(const char* version_id, const char* base_paths, const char* root_path,
                                      const char* download_url, const char* target_files) {
  return GuardExport("QZDLSDKGetEstimatedUpdateSize", int64_t{UPDATE_TARGETS_INVALID}, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    // Unlike QZDLSDKUpdate, a null target_files has its own code here, ESTIMATE_TARGETS_MISSING,
    // because no event message exists to tell it from a null download_url.
    if (int code = FirstNullCode({{version_id, VERSION_ID_INVALID},
                                  {base_paths, BASE_PATHS_INVALID},
                                  {root_path, ROOT_PATH_INVALID},
                                  {download_url, UPDATE_TARGETS_INVALID},
                                  {target_files, ESTIMATE_TARGETS_MISSING}});
        code != 0) {
      return code;
    }
    if (!Ready(controller)) return SDK_NOT_READY;
    return controller.GetEstimatedUpdateSize(version_id, base_paths, root_path, download_url, target_files);
  });
}

int64_t QZDLSDKGetEstimatedUpdateSizeV2(const char* version_id, const char* base_paths, const char* root_path,
                                        const char* file_url_prefix, const char* patch_url_prefix,
                                        const char* total_files, const char* patch_info) {
  return GuardExport("QZDLSDKGetEstimatedUpdateSizeV2", int64_t{UPDATE_TARGETS_INVALID}, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    // Keeps the precedence of UpdateWithPrefixes, so an estimate and an update given the same null
    // arguments answer the same code.
    if (int code = FirstNullCode({{version_id, VERSION_ID_INVALID},
                                  {base_paths, BASE_PATHS_INVALID},
                                  {root_path, ROOT_PATH_INVALID},
                                  {patch_url_prefix, PATCH_URL_PREFIX_EMPTY},
                                  {file_url_prefix, FILE_URL_PREFIX_EMPTY},
                                  {patch_info, PATCH_INFO_INVALID},
                                  {total_files, TOTAL_FILES_INVALID}});
        code != 0) {
      return code;
    }
    if (!Ready(controller)) return SDK_NOT_READY;
    return controller.GetEstimatedUpdateSizeV2(version_id, base_paths, root_path, file_url_prefix,
                                               patch_url_prefix, total_files, patch_info);
  });
}

int64_t QZDLSDKSetDownloadPath(const char* path) {
  return GuardExport("QZDLSDKSetDownloadPath", int64_t{DOWNLOAD_PATH_INVALID}, [&]() -> int64_t {
    MainController& controller = MainController::GetInstance();
    if (path == nullptr) return DOWNLOAD_PATH_INVALID;
    // A null path is refused first, so it answers DOWNLOAD_PATH_INVALID in every state.
    if (!Ready(controller)) return SDK_NOT_READY;
    return controller.SetDownloadPath(path);
  });
}

bool QZDLSDKSetUserDataPath(const char* path) {
  return GuardExport("QZDLSDKSetUserDataPath", false, [&] {
    MainController& controller = MainController::GetInstance();
    // The result is a bool, so a null path, an exception and a refusal by the controller all look
    // alike to the host.
    if (path == nullptr) return false;
    return controller.SetLogPath(path);
  });
}

int QZDLSDKDownloadSpeedLimit(int64_t bytes_per_second) {
  // SDK_NOT_READY stands here for an exception; the state itself is not tested before the
  // controller is called.
  return GuardExport("QZDLSDKDownloadSpeedLimit", SDK_NOT_READY,
                     [&] { return MainController::GetInstance().SetSpeedLimit(bytes_per_second); });
}

int64_t QZDLSDKEstimatedDownloadSizeWithPath(const char* json_with_download_path, const char* version_id,
                                             const char* download_files) {
  return GuardExport("QZDLSDKEstimatedDownloadSizeWithPath", int64_t{DOWNLOAD_PATH_INVALID},
                     [&]() -> int64_t {
                       MainController& controller = MainController::GetInstance();
                       // The path argument is tested first. No state check follows, so the
                       // estimate is available without a ready SDK, unlike
                       // QZDLSDKGetEstimatedDownloadSize.
                       if (int code = FirstNullCode({{json_with_download_path, DOWNLOAD_PATH_INVALID},
                                                     {version_id, VERSION_ID_INVALID},
                                                     {download_files, FILE_LIST_INVALID}});
                           code != 0) {
                         return code;
                       }
                       return controller.GetEstimatedDownloadSizeWithPath(json_with_download_path, version_id,
                                                                          download_files);
                     });
}

// Must be the counterpart of the malloc in QZDLSDKGetTaskInfo; change both together. A null block
// is accepted and does nothing.
void QZDLSDKFree(void* block) { std::free(block); }
