#pragma once
/*
 * qzdownloadsdk: the download engine's whole interface, 31 functions with C linkage.
 * Callable from any host thread. Texts are null-terminated UTF-8, owned by the caller and read only during
 * the call; the one block the library hands out (QZDLSDKGetTaskInfo) is given back with QZDLSDKFree.
 * No function lets an exception reach the caller: a failure inside answers the function's failure result
 * (given with each group below) and is logged.
 */

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
/* The Windows build exports through the module-definition file, which also fixes the ordinals. */
#define QZDLSDK_API
#elif defined(QZDLSDK_BUILDING)
#define QZDLSDK_API __attribute__((visibility("default")))
#else
#define QZDLSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Ordinal 1. Exported only by ordinal on Windows; not reachable by name from outside the library. */
const char* QZDLSDKGetTextBuffer(void);

/* Initialisation with {"downloadPath": "...", "taskSize": n}: 0, -106 or -301 (failure: -106). */
QZDLSDK_API int QZDLSDKInit(const char* init_json);

/* Task creation: the task id (above 0) or a negative result code (failure: -1, no task made). */
QZDLSDK_API int64_t QZDLSDKDownload(const char* version_id, const char* download_files,
                                    const char* decompress_path, bool need_decompress);
QZDLSDK_API int64_t QZDLSDKDownloadWithPatch(const char* version_id, const char* download_files,
                                             const char* decompress_path, bool need_decompress,
                                             bool use_patch, const char* root_path);
QZDLSDK_API int64_t QZDLSDKDownloadWithFolderPatch(const char* version_id, const char* root_path,
                                                   const char* download_folders);
QZDLSDK_API int64_t QZDLSDKUpdate(const char* version_id, const char* base_paths, const char* root_path,
                                  const char* download_url, const char* target_files);
QZDLSDK_API int64_t QZDLSDKUpdateV2(const char* version_id, const char* base_paths, const char* root_path,
                                    const char* file_url_prefix, const char* patch_url_prefix,
                                    const char* total_files, const char* patch_info);
QZDLSDK_API int64_t QZDLSDKUpdateV3(const char* version_id, const char* base_paths, const char* root_path,
                                    const char* file_url_prefix, const char* patch_url_prefix,
                                    const char* total_files, const char* patch_info, int md5_mode);

/* Task control and queries. Failure results: ClearAllTasks -300, GetSDKState 114, GetTaskState -100,
 * Pause -200, Resume -201, CancelAndClear and Cancel -207, Finish -203, GetTaskInfo null,
 * GetDownloadSpeed -204, GetDownloadedSize -205, GetTotalDownloadSize -100, GetDecompressedProgress -206. */
QZDLSDK_API int QZDLSDKClearAllTasks(void);
QZDLSDK_API int QZDLSDKGetSDKState(void);
QZDLSDK_API int QZDLSDKGetTaskState(int64_t task_id);
QZDLSDK_API int QZDLSDKPause(int64_t task_id);
QZDLSDK_API int QZDLSDKResume(int64_t task_id);
QZDLSDK_API int QZDLSDKCancelAndClear(int64_t task_id);
QZDLSDK_API int QZDLSDKCancel(int64_t task_id);
QZDLSDK_API int QZDLSDKFinish(int64_t task_id);
/* A JSON text in a block that the caller releases with QZDLSDKFree; null when it cannot be allocated. */
QZDLSDK_API char* QZDLSDKGetTaskInfo(int64_t task_id);
QZDLSDK_API int64_t QZDLSDKGetDownloadSpeed(int64_t task_id);
QZDLSDK_API int64_t QZDLSDKGetDownloadedSize(int64_t task_id);
QZDLSDK_API int64_t QZDLSDKGetTotalDownloadSize(int64_t task_id);
QZDLSDK_API int QZDLSDKGetDecompressedProgress(int64_t task_id);

/* Estimates and cleanup. Failure results: GetEstimatedDownloadSize -104, ClearUselessFiles -112,
 * GetEstimatedDownloadFolderSize -115, GetEstimatedUpdateSize and GetEstimatedUpdateSizeV2 -118. */
QZDLSDK_API int64_t QZDLSDKGetEstimatedDownloadSize(const char* version_id, const char* download_files);
QZDLSDK_API int QZDLSDKClearUselessFiles(const char* root_path, const char* keep_list);
QZDLSDK_API int64_t QZDLSDKGetEstimatedDownloadFolderSize(const char* version_id,
                                                          const char* download_folders);
QZDLSDK_API int64_t QZDLSDKGetEstimatedUpdateSize(const char* version_id, const char* base_paths,
                                                  const char* root_path, const char* download_url,
                                                  const char* target_files);
QZDLSDK_API int64_t QZDLSDKGetEstimatedUpdateSizeV2(const char* version_id, const char* base_paths,
                                                    const char* root_path, const char* file_url_prefix,
                                                    const char* patch_url_prefix, const char* total_files,
                                                    const char* patch_info);

/* Settings. Failure results: SetDownloadPath -106, SetUserDataPath false, DownloadSpeedLimit -300,
 * EstimatedDownloadSizeWithPath -106. */
QZDLSDK_API int64_t QZDLSDKSetDownloadPath(const char* path);
QZDLSDK_API bool QZDLSDKSetUserDataPath(const char* path);
QZDLSDK_API int QZDLSDKDownloadSpeedLimit(int64_t bytes_per_second);
QZDLSDK_API int64_t QZDLSDKEstimatedDownloadSizeWithPath(const char* json_with_download_path,
                                                         const char* version_id, const char* download_files);

/* Releases a block returned by QZDLSDKGetTaskInfo; a null pointer is allowed. */
QZDLSDK_API void QZDLSDKFree(void* block);

#ifdef __cplusplus
}
#endif
