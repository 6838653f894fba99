/*
 * Supports the unpacking tests by turning the asynchronous work of DecompressController and the
 * process-wide logger into values a test can compare. Callbacks run on other threads and write
 * into mutex-guarded records, which the test reads back as copies. Completion and ProgressLog hold
 * their records through shared pointers, so a late callback still has somewhere to write.
 * LogCapture must be used once before the code under test logs, since its first use installs the
 * sink. For full-disk tests, RunInPrivateTmpfs starts the same test again as a child, and an
 * environment variable tells that run which branch to take.
 */
#include "decompress_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/logger.h"
#include "common/utils.h"

namespace QZDL::test {

namespace {

// The base class holds its own mutex while sink_it_ runs, so lines arrive one at a time. A watch
// function runs inside that lock too and must not log through this logger, or it would block on
// itself.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(LogCapture& capture) : capture_(capture) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The payload is a view without a terminating NUL, so the copy needs its explicit size.
    capture_.Add(message.level, std::string(message.payload.data(), message.payload.size()));
  }
  void flush_() override {}

 private:
  LogCapture& capture_;
};

constexpr const char* CHILD_ENV = "QZDL_DECOMPRESS_CHILD";

}  // namespace

LogCapture& LogCapture::Instance() {
  static LogCapture capture;
  static std::once_flag installed;
  std::call_once(installed, [] {
    auto logger = std::make_shared<spdlog::logger>("decompress_test", std::make_shared<CaptureSink>(capture));
    // At trace level the logger itself drops nothing, so tests can count lines of every level.
    logger->set_level(spdlog::level::trace);
    global_logger.store(logger, std::memory_order_release);
  });
  return capture;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t LogCapture::Count(spdlog::level::level_enum level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const Line& l) { return l.level == level && l.text == text; }));
}

size_t LogCapture::CountContaining(spdlog::level::level_enum level, const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
    return l.level == level && l.text.find(part) != std::string::npos;
  }));
}

void LogCapture::Add(spdlog::level::level_enum level, std::string text) {
  // The watch is copied under the lock but run after it is released, so it may call Count or Lines
  // without deadlock. A call already in flight can therefore still run just after Watch has
  // replaced the function.
  std::function<void(const Line&)> watch;
  Line line{level, std::move(text)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    watch = watch_;
  }
  if (watch) watch(line);
}

void LogCapture::Watch(std::function<void(const Line&)> watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  watch_ = std::move(watch);
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        parent / ("qzdl_decompress_" + std::to_string(::getpid()) + "_" + std::to_string(random()));
    std::error_code ec;
    // Returns false without an error when the name exists, so a folder made by someone else is not
    // adopted and later deleted; another random name is tried instead.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + parent.string());
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Md5Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char* HEX = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x4f gives "4f", and the 16 bytes of an MD5 give 32 characters.
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0xf];
  }
  return text;
}

std::vector<std::string> ListNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename());
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

DecompressCallback Completion::Callback() {
  // Capturing the shared state instead of this lets the callback outlive the Completion, and
  // copies of a Completion see the same calls.
  return [state = state_](DecompressErr kind, bool remove_source, const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->calls.push_back(Call{kind, remove_source, message});
    }
    state->arrived.notify_all();
  };
}

bool Completion::Wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate is tested before sleeping, so a report that came before Wait is not missed.
  return state_->arrived.wait_for(lock, WAIT_LIMIT, [&] { return !state_->calls.empty(); });
}

std::vector<Completion::Call> Completion::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

Completion::Call Completion::First() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A placeholder stands in for front(), which is undefined on an empty vector.
  if (state_->calls.empty()) return Call{USER_CANCEL, false, "<no report>"};
  return state_->calls.front();
}

UnzipProgressCallback ProgressLog::Callback() {
  return [state = state_](uint32_t bytes) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->reports.push_back(bytes);
  };
}

std::vector<uint32_t> ProgressLog::Reports() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reports;
}

std::shared_ptr<std::atomic<bool>> NewStopFlag() { return std::make_shared<std::atomic<bool>>(false); }

Completion ExtractAndWait(const fs::path& zip, const fs::path& dest, bool without_path,
                          ProgressLog* progress) {
  Completion completion;
  auto stop = NewStopFlag();
  if (!DecompressController::Extract(FilePath(zip), FilePath(dest), without_path, completion.Callback(),
                                     progress != nullptr ? progress->Callback() : UnzipProgressCallback(),
                                     stop)) {
    throw std::runtime_error("extraction not admitted");
  }
  if (!completion.Wait()) throw std::runtime_error("extraction did not report");
  return completion;
}

bool WaitUntilWorkerFree() {
  // Static, so the file stays in place for a job that is still running after this function gave
  // up.
  static TempDir folder;
  const fs::path file = folder / "empty";
  if (!fs::exists(file)) WriteFile(file, "");
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  auto stop = NewStopFlag();
  while (std::chrono::steady_clock::now() < deadline) {
    // A promise cannot be copied, so the pointer keeps the lambda copyable; it also keeps the
    // promise alive if the wait times out before the callback.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (DecompressController::MD5Check(FilePath(file), Md5Of(""), stop,
                                       [done](bool) { done->set_value(); })) {
      // An admitted job gets only what remains of the one deadline, so false also means that it
      // did not finish in time.
      return finished.wait_until(deadline) == std::future_status::ready;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::optional<int> RunInPrivateTmpfs(const fs::path& mount_dir, const std::string& size,
                                     const std::string& setup) {
  fs::create_directories(mount_dir);
  const std::string mount = "mount -t tmpfs -o size=" + size + " tmpfs " + ShellQuote(mount_dir.string());
  // A trial mount in a namespace of its own, which disappears with the command. The folder is
  // quoted once for the mount and again as part of the script given to sh -c.
  const std::string probe =
      "unshare -m --propagation private sh -c " + ShellQuote(mount) + " >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) return std::nullopt;

  // Null outside a running test, so this may be called only from a test body.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  // Resolved here because inside the shell the link would name the shell's own program.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::string script = mount;
  if (!setup.empty()) script += " && " + setup;
  // The && chain keeps the test from running when the mount or setup fails, and exec makes the
  // test's exit status that of the command.
  script += " && exec env " + std::string(CHILD_ENV) + "=" + ShellQuote(mount_dir.string()) + " " +
            ShellQuote(self.string()) + " --gtest_filter=" + ShellQuote(filter);
  const std::string command = "unshare -m --propagation private sh -c " + ShellQuote(script);
  // Pushes out the parent's buffered output so that it appears before the child's.
  std::fflush(stdout);
  const int status = std::system(command.c_str());
  // A command that could not start or did not exit normally counts as a failure, distinct from the
  // nullopt of a refused mount.
  if (status == -1 || !WIFEXITED(status)) return 255;
  return WEXITSTATUS(status);
}

std::optional<fs::path> ChildMountDir() {
  const char* dir = std::getenv(CHILD_ENV);
  if (dir == nullptr) return std::nullopt;
  return fs::path(dir);
}

void FillVolume(const fs::path& folder) {
  std::FILE* filler = std::fopen((folder / "filler").c_str(), "wb");
  if (filler == nullptr) throw std::runtime_error("cannot create filler");
  const std::string block(4096, 'f');
  for (int i = 0; i < 1 << 20; ++i) {
    if (std::fwrite(block.data(), 1, block.size(), filler) != block.size()) break;
    // Flushing each block brings a full volume to light at once. The loop stops at 4 GiB (1048576
    // blocks of 4096 bytes) if the volume never fills.
    if (std::fflush(filler) != 0) break;
  }
  std::fclose(filler);
  // Smaller pieces take what the blocks left.
  for (int i = 0; i < 4096; ++i) {
    std::FILE* small = std::fopen((folder / ("filler_" + std::to_string(i))).c_str(), "wb");
    if (small == nullptr) break;
    // fputc alone only fills the buffer; the flush is what shows whether the byte found room.
    const bool written = std::fputc('x', small) != EOF && std::fflush(small) == 0;
    std::fclose(small);
    if (!written) break;
  }
}

}  // namespace QZDL::test
