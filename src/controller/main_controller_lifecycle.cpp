// MainController: construction, destruction, initialisation, the log set-up and the restoration of
// stored tasks on the run loop.

#include <chrono>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/logger.h"
#include "common/message_run_loop.h"
#include "common/result_codes.h"
#include "common/timer.h"
#include "common/utils.h"
#include "config/config_controller.h"
#include "controller/main_controller.h"
#include "decompress/decompress_controller.h"
#include "download/http_downloader.h"
#include "eventlog/eventlog_wrapper.h"
#include "task/task_state.h"

namespace QZDL {

namespace {

constexpr const char* LOG_FOLDER_NAME = "sdklogs";
constexpr const char* LOG_FILE_NAME = "QZDownloadLog.log";
constexpr size_t LOG_MAX_FILE_SIZE = 52428800;
constexpr size_t LOG_MAX_FILES = 3;

// An object of this library, whose address names the library's own module.
const char MODULE_ANCHOR = 0;

// The task limit from the init JSON: an integer (not a floating-point number) above 0 as a 32-bit
// value; anything else gives 1.
int32_t ReadTaskSize(const nlohmann::json& init) {
  auto it = init.find("taskSize");
  if (it == init.end() || !it->is_number_integer()) return 1;
  int32_t size = it->get<int32_t>();
  return size > 0 ? size : 1;
}

}  // namespace

MainController& MainController::GetInstance() {
  static MainController instance;
  return instance;
}

MainController::MainController() : sdk_state_(SDK_STATE_UNINITIALIZED), task_size_(-1) {
  // The loop's holder is made first, so that it is destroyed after this object: the destructor below
  // then reaches a live holder and the loop's jobs still find this object whole.
  GetMessageRunLoop();
  // Run-loop jobs reach the downloader and the timers (task stops, store writes releasing tasks). Made
  // here, they are destroyed after this object, whose destructor stops the loop; made on first use after
  // initialisation they would go first and queued jobs would reach destroyed objects during unload.
  HttpDownloader::GetInstance();
  TimerManager::GetInstance();
  // The store's restored tasks report here.
  ConfigController::GetInstance()->SetTaskDelegate(this);
  // The shared task states too: a stop that the loop finishes during unload still takes one of them.
  MakeTaskState(TASK_STATUS_PAUSED);
}

MainController::~MainController() {
  // The worker pool's end waits for its job: an extraction or MD5 check stops at its next chunk instead.
  DecompressController::StopAllJobs();
  // The run loop's jobs reach this object, so the loop ends before any field goes.
  StopMessageRunLoop(GetMessageRunLoop());
  sdk_state_.exchange(SDK_STATE_UNINITIALIZED);
}

int MainController::ReadDownloadPath(const std::string& json_text, nlohmann::json& parsed, FilePath& root) {
  try {
    parsed = nlohmann::json::parse(json_text);
    root = FilePath(parsed.at("downloadPath").get<std::string>());
    if (!std::filesystem::exists(root.ToLongPath())) return DOWNLOAD_PATH_INVALID;
  } catch (const nlohmann::json::exception& e) {
    QZLOG_ERROR("Parse download path failed with {}.", e.what());
    return DOWNLOAD_PATH_INVALID;
  } catch (const std::exception& e) {
    QZLOG_ERROR("File system exception {}.", e.what());
    return DOWNLOAD_PATH_INVALID;
  }
  return 0;
}

int MainController::Initialize(const std::string& init_json) {
  nlohmann::json init;
  FilePath root;
  if (const int read = ReadDownloadPath(init_json, init, root); read != 0) return read;
  // Reading the limit from the object that named the path raises nothing.
  const int32_t task_size = ReadTaskSize(init);

  int32_t expected = SDK_STATE_UNINITIALIZED;
  if (!sdk_state_.compare_exchange_strong(expected, SDK_STATE_INITIALIZING)) return SDK_ALREADY_INITIALIZED;

  {
    MutexLock lock(mutex_);
    download_root_ = root;
    task_size_ = task_size;
  }

  EventLogWrapper::InitInstance(GetAppKey(), GetRegion());
  InitLogger();
  StartMessageRunLoop(GetMessageRunLoop());
  QZLOG_INFO(
      "//////////////////////////// Start download init. Version number: {} ////////////////////////////",
      SDK_VERSION_TEXT);
  std::string properties = nlohmann::json{{"sdk_version", SDK_VERSION_TEXT}}.dump();
  EventLogWrapper::SetGlobalProperties(GetAppKey(), properties);
  PostToMessageRunLoop(
      GetMessageRunLoop(), [this] { RebuildTasksInfo(); }, false);
  return 0;
}

void MainController::InitLogger() {
  // The log lies beside the library: the folder of the module that holds this code. Without it the
  // relative path resolves against the current directory.
  std::filesystem::path file = GetCurrentModuleDir(&MODULE_ANCHOR) / LOG_FOLDER_NAME / LOG_FILE_NAME;
  InitFileLogger(file, LOG_MAX_FILE_SIZE, LOG_MAX_FILES);
}

void MainController::RebuildTasksInfo() {
  auto begin = std::chrono::system_clock::now();
  {
    MutexLock lock(mutex_);
    ConfigController::GetInstance()->Initialize(download_root_, task_registry_);
  }
  int64_t duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - begin).count();
  QZLOG_INFO("Rebuild tasks info finished, duration: {} ms", duration);
  std::string properties = nlohmann::json{{"code", 0}, {"msg", ""}, {"time_cost", duration}}.dump();
  EventLogWrapper::ReportEvent(GetAppKey(), "finish_sdk_init", properties);
  sdk_state_.exchange(SDK_STATE_READY);
}

int MainController::GetSDKState() const { return sdk_state_.load(); }

}  // namespace QZDL
