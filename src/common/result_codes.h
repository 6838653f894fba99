#pragma once
// Every negative result that reaches the host through an exported function, in one table: the exports,
// the controller, the task and the path rules all name them from here and never write the numbers.
// One name per meaning; where one number has two meanings (-106, -115), both names stand together.
// Positive task event codes live with the task (task/task.h), the SDK states with the controller.

namespace QZDL {
// Inline, so that the exports, which live outside QZDL, can take the whole table with one using-directive.
inline namespace result_codes {

// Making the task object failed.
inline constexpr int TASK_NOT_MADE = -1;

// -1xx: the request.
inline constexpr int TASK_NOT_FOUND = -100;     // no such task, or the task to merge into is gone
inline constexpr int TASK_NOT_OPERABLE = -101;  // the top task may not be preempted, or no merge now
inline constexpr int FILE_URL_REPEATED = -102;
inline constexpr int FILE_LIST_EMPTY = -103;
inline constexpr int FILE_LIST_INVALID = -104;
inline constexpr int VERSION_ID_INVALID = -105;
inline constexpr int DOWNLOAD_PATH_INVALID = -106;  // the init JSON or a download path
inline constexpr int FOLDER_NOT_CREATED = -106;     // a task's version folder
inline constexpr int DECOMPRESS_PATH_INVALID = -107;
inline constexpr int FILE_PATH_EMPTY = -111;
inline constexpr int ROOT_PATH_INVALID = -112;
inline constexpr int FOLDER_URL_REPEATED = -113;
inline constexpr int FOLDER_LIST_EMPTY = -114;
inline constexpr int FOLDER_LIST_INVALID = -115;
inline constexpr int ESTIMATE_TARGETS_MISSING = -115;  // the update estimate's target list (not -118)
inline constexpr int KEEP_LIST_INVALID = -116;
inline constexpr int DOWNLOAD_URL_EMPTY = -117;
inline constexpr int UPDATE_TARGETS_INVALID = -118;  // also a missing download URL
inline constexpr int BASE_PATHS_INVALID = -119;
inline constexpr int FILE_URL_PREFIX_EMPTY = -120;
inline constexpr int PATCH_URL_PREFIX_EMPTY = -121;
inline constexpr int TOTAL_FILES_INVALID = -122;
inline constexpr int PATCH_INFO_INVALID = -123;

// -2xx: the task's state refuses the operation.
inline constexpr int PAUSE_REFUSED = -200;
inline constexpr int RESUME_REFUSED = -201;
inline constexpr int DECOMPRESS_REFUSED = -202;
inline constexpr int COMPLETE_REFUSED = -203;
inline constexpr int NOT_DOWNLOADING_SPEED = -204;
inline constexpr int NOT_DOWNLOADING_SIZE = -205;
inline constexpr int NOT_DECOMPRESSING_PROGRESS = -206;
inline constexpr int CANCEL_REFUSED = -207;
inline constexpr int CLEANUP_STATE_NOT_MATCH = -210;
inline constexpr int DOWNLOAD_PATH_CHANGE_REFUSED = -211;

// -3xx: the SDK.
inline constexpr int SDK_NOT_READY = -300;  // not state 100, or the downloader refused a limit
inline constexpr int SDK_ALREADY_INITIALIZED = -301;

}  // namespace result_codes
}  // namespace QZDL
