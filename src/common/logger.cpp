// The process-wide logger: set up once, read without a lock by every thread, released once.

#include "common/logger.h"

#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <exception>

namespace QZDL {

// Constant-initialised, so it outlives every object that may still log while the process ends.
constinit GlobalLogger global_logger;

namespace {

constexpr const char* LOG_PATTERN = "[%m-%d %H:%M:%S.%e] [%^%l%$] [%s] [%!] [line:%#] [thread %t] %v";

// Releases the logger at exit, after the objects made later (the run loop, the timers) have stopped.
struct GlobalLoggerRelease {
  // The logging library's registry is made first, so that it is still there when this object goes.
  GlobalLoggerRelease() { spdlog::details::registry::instance(); }
  ~GlobalLoggerRelease() { ReleaseGlobalLogger(); }
} global_logger_release;

}  // namespace

void InitFileLogger(const std::filesystem::path& file, size_t max_size, size_t max_files) {
  if (global_logger.load(std::memory_order_acquire)) return;
  try {
    std::shared_ptr<spdlog::logger> logger = spdlog::get(LOGGER_NAME);
    if (logger) {
      global_logger.store(logger, std::memory_order_release);
      return;
    }
    logger = spdlog::rotating_logger_mt(LOGGER_NAME, file.string(), max_size, max_files, false);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    logger->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(LOG_PATTERN, spdlog::pattern_time_type::local, "\r\n"));
    // Published only once complete, so a concurrent reader never sees a half-configured logger.
    global_logger.store(logger, std::memory_order_release);
  } catch (const std::exception&) {
    // No log then; the system runs on without one.
  }
}

void ReleaseGlobalLogger() {
  std::shared_ptr<spdlog::logger> logger = global_logger.exchange(nullptr, std::memory_order_acq_rel);
  // The logging library's registry outlives this library, but the logger's control block was made by
  // code of this library: it must leave the registry before that code is unloaded.
  if (logger && spdlog::get(LOGGER_NAME) == logger) spdlog::drop(LOGGER_NAME);
}

}  // namespace QZDL
