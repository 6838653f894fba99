#pragma once
// The logging front end: one process-wide logger, five per-level operations that do nothing until the
// logger is set up. Called from every thread; the logger is published atomically and never replaced.

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/mutex.h"

namespace QZDL {

// The slot of the process-wide logger, with the interface of an atomic shared pointer. A reader sees
// either no logger or the complete one: the logger is stored under the mutex and the flag is raised
// afterwards (release), so a reader that finds the flag raised (acquire) copies a finished logger.
// While no logger is set, a read costs one atomic load and takes no lock.
class GlobalLogger {
 public:
  constexpr GlobalLogger() = default;
  GlobalLogger(const GlobalLogger&) = delete;
  GlobalLogger& operator=(const GlobalLogger&) = delete;

  std::shared_ptr<spdlog::logger> load(std::memory_order = std::memory_order_seq_cst) const {
    if (!set_.load(std::memory_order_acquire)) return nullptr;
    MutexLock lock(mutex_);
    return logger_;
  }
  void store(std::shared_ptr<spdlog::logger> logger, std::memory_order order = std::memory_order_seq_cst) {
    exchange(std::move(logger), order);
  }
  std::shared_ptr<spdlog::logger> exchange(std::shared_ptr<spdlog::logger> logger,
                                           std::memory_order = std::memory_order_seq_cst) {
    MutexLock lock(mutex_);
    bool set = logger != nullptr;
    logger_.swap(logger);
    set_.store(set, std::memory_order_release);
    return logger;
  }

 private:
  std::atomic<bool> set_{false};
  mutable Mutex mutex_;
  std::shared_ptr<spdlog::logger> logger_ GUARDED_BY(mutex_);
};

// Set once by InitFileLogger, released once at unload; readers see either no logger or the complete one.
extern GlobalLogger global_logger;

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

namespace QZDL::detail {

// Where the qualified name lies in the compiler's full signature text: "void QZDL::Task::Pause(bool)"
// gives "QZDL::Task::Pause"; inside a lambda the enclosing function's name.
struct NameRange {
  size_t begin = 0;
  size_t end = 0;
};

constexpr NameRange QualifiedNameRange(std::string_view pretty) {
  constexpr std::string_view ANONYMOUS = "(anonymous namespace)";
  constexpr std::string_view OPERATOR = "operator";
  size_t angle = 0;
  size_t open = pretty.size();
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == '(' && angle == 0) {
      if (pretty.substr(i, ANONYMOUS.size()) == ANONYMOUS) {
        i += ANONYMOUS.size() - 1;
        continue;
      }
      if (i >= OPERATOR.size() && pretty.substr(i - OPERATOR.size(), OPERATOR.size()) == OPERATOR &&
          pretty.substr(i, 2) == "()") {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  size_t begin = 0;
  angle = 0;
  for (size_t i = 0; i < open; ++i) {
    char c = pretty[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == '(' && pretty.substr(i, ANONYMOUS.size()) == ANONYMOUS) {
      i += ANONYMOUS.size() - 1;
    } else if (c == ' ' && angle == 0) {
      // "operator bool" keeps its space.
      bool after_operator =
          i >= OPERATOR.size() && pretty.substr(i - OPERATOR.size(), OPERATOR.size()) == OPERATOR;
      if (!after_operator) begin = i + 1;
    }
  }
  return NameRange{begin, open};
}

template <size_t N>
struct FunctionName {
  char text[N] = {};
};

template <size_t N>
constexpr FunctionName<N> MakeFunctionName(const char (&pretty)[N]) {
  FunctionName<N> name;
  NameRange range = QualifiedNameRange(std::string_view(pretty, N - 1));
  for (size_t i = range.begin; i < range.end; ++i) name.text[i - range.begin] = pretty[i];
  return name;
}

}  // namespace QZDL::detail

// One log call with the caller's source location: file, line and the function's qualified name (made
// once, at compile time).
#define QZLOG_AT_LEVEL(operation, ...)                                                             \
  do {                                                                                             \
    static constexpr auto qzlog_function_ = ::QZDL::detail::MakeFunctionName(__PRETTY_FUNCTION__); \
    ::QZDL::operation(spdlog::source_loc{__FILE__, __LINE__, qzlog_function_.text}, __VA_ARGS__);  \
  } while (false)

#define QZLOG_TRACE(...) QZLOG_AT_LEVEL(LogTrace, __VA_ARGS__)
#define QZLOG_DEBUG(...) QZLOG_AT_LEVEL(LogDebug, __VA_ARGS__)
#define QZLOG_INFO(...) QZLOG_AT_LEVEL(LogInfo, __VA_ARGS__)
#define QZLOG_WARN(...) QZLOG_AT_LEVEL(LogWarn, __VA_ARGS__)
#define QZLOG_ERROR(...) QZLOG_AT_LEVEL(LogError, __VA_ARGS__)
