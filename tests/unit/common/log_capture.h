#pragma once
// Points the process-wide logger at a string for one test, so log lines can be asserted.

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/logger.h"

namespace QZDL::test {

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("[%l] %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    global_logger.store(logger);
  }
  ~LogCapture() { global_logger.store(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // What was logged so far (the sink writes under its own mutex; read after the writers are done).
  std::string Text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

}  // namespace QZDL::test
