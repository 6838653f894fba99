// MainController: the "begin_task" and "leave_task" events around each task-creating export.

#include <nlohmann/json.hpp>
#include <string>

#include "common/utils.h"
#include "controller/main_controller.h"
#include "eventlog/eventlog_wrapper.h"

namespace QZDL {

namespace {

// Both events go through here, so they carry the same two fields and differ only in name.
void ReportTaskEvent(const char* name, const std::string& msg, int code) {
  // The list of key-value pairs becomes a JSON object: code 0 with an empty msg gives
  // {"code":0,"msg":""}. msg must be valid UTF-8, since dump() throws otherwise.
  std::string properties = nlohmann::json{{"code", code}, {"msg", msg}}.dump();
  EventLogWrapper::ReportEvent(GetAppKey(), name, properties);
}

}  // namespace

void MainController::BeginTaskEvent(const std::string& msg, int code) {
  ReportTaskEvent("begin_task", msg, code);
}

void MainController::LeaveTaskEvent(const std::string& msg, int code) {
  ReportTaskEvent("leave_task", msg, code);
}

}  // namespace QZDL
