#pragma once
// The logging front end: one process-wide logger, five per-level operations that do nothing until the
// logger is set up. Called from every thread; the logger is published atomically and never replaced.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace QZDL {

// Set once by InitFileLogger, released once at unload; readers see either no logger or the complete one.
extern std::atomic<std::shared_ptr<spdlog::logger>> global_logger;

// The logger's name in spdlog's registry: the library's module name.
inline constexpr const char* LOGGER_NAME = "qzdownloadsdk";

// Sets global_logger up once: a rotating file (folders created when missing, appended to, no rotation on
// open), every level written and flushed, lines ending "\r\n". A file that cannot be opened leaves it
// empty and the system runs without a log.
void InitFileLogger(const std::filesystem::path& file, size_t max_size, size_t max_files);
// Releases global_logger; later log calls do nothing. Also done once at exit.
void ReleaseGlobalLogger();

template <typename... Args>
void Log(const spdlog::source_loc& location, spdlog::level::level_enum level, const std::string& format,
         Args&&... args) noexcept {
  std::shared_ptr<spdlog::logger> logger = global_logger.load(std::memory_order_acquire);
  if (!logger) return;
  try {
    logger->log(location, level, fmt::runtime(format), std::forward<Args>(args)...);
  } catch (...) {
    // The logging library reports its own failures; a log call never throws.
  }
}

template <typename... Args>
void LogTrace(const spdlog::source_loc& location, const std::string& format, Args&&... args) noexcept {
  Log(location, spdlog::level::trace, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogDebug(const spdlog::source_loc& location, const std::string& format, Args&&... args) noexcept {
  Log(location, spdlog::level::debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogInfo(const spdlog::source_loc& location, const std::string& format, Args&&... args) noexcept {
  Log(location, spdlog::level::info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogWarn(const spdlog::source_loc& location, const std::string& format, Args&&... args) noexcept {
  Log(location, spdlog::level::warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void LogError(const spdlog::source_loc& location, const std::string& format, Args&&... args) noexcept {
  Log(location, spdlog::level::err, format, std::forward<Args>(args)...);
}

}  // namespace QZDL

// The caller's source location: file, line and the function's qualified name.
#define QZLOG_HERE spdlog::source_loc{__FILE__, __LINE__, __PRETTY_FUNCTION__}

#define QZLOG_TRACE(...) ::QZDL::LogTrace(QZLOG_HERE, __VA_ARGS__)
#define QZLOG_DEBUG(...) ::QZDL::LogDebug(QZLOG_HERE, __VA_ARGS__)
#define QZLOG_INFO(...) ::QZDL::LogInfo(QZLOG_HERE, __VA_ARGS__)
#define QZLOG_WARN(...) ::QZDL::LogWarn(QZLOG_HERE, __VA_ARGS__)
#define QZLOG_ERROR(...) ::QZDL::LogError(QZLOG_HERE, __VA_ARGS__)
