// The logging front end and the rotating file logger.

#include "common/logger.h"

#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_dir.h"

// A type whose formatting is counted, to see whether arguments were formatted at all.
struct CountedArgument {
  static inline std::atomic<int> formatted{0};
};

template <>
struct fmt::formatter<CountedArgument> {
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  template <typename Context>
  auto format(const CountedArgument&, Context& context) const {
    ++CountedArgument::formatted;
    return fmt::format_to(context.out(), "counted");
  }
};

namespace QZDL::logtest {

int WriteBanner() {
  QZLOG_INFO("banner {} {}", "text", 42);
  return __LINE__ - 1;
}

struct Writer {
  void Member() const {
    QZLOG_WARN("from a member");
    auto inner = [] { QZLOG_ERROR("from a lambda"); };
    inner();
  }
};

}  // namespace QZDL::logtest

namespace QZDL {
namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_SIZE = 52428800;

// "[%m-%d %H:%M:%S.%e] [%l] [%s] [%!] [line:%#] [thread %t] %v" for one line without its ending.
std::regex LinePattern(const std::string& level, const std::string& function, const std::string& message) {
  return std::regex(R"(\[\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[)" + level + R"(\] \[logger_test\.cpp\] \[)" +
                    function + R"(\] \[line:\d+\] \[thread \d+\] )" + message);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line ending>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { ReleaseAll(); }
  void TearDown() override { ReleaseAll(); }
  static void ReleaseAll() {
    ReleaseGlobalLogger();
    spdlog::drop(LOGGER_NAME);
  }
  fs::path LogFile() const { return dir_.path() / "sdklogs" / "QZDownloadLog.log"; }

  test::TempDir dir_;
};

TEST_F(LoggerTest, NothingIsWrittenOrFormattedBeforeSetUp) {
  CountedArgument::formatted = 0;
  QZLOG_INFO("before set-up {}", CountedArgument{});
  QZLOG_TRACE("trace {}", CountedArgument{});
  EXPECT_EQ(CountedArgument::formatted.load(), 0);
  EXPECT_FALSE(global_logger.load());
  EXPECT_FALSE(fs::exists(dir_.path() / "sdklogs"));
}

TEST_F(LoggerTest, WritesLinesInThePatternEndingWithCrLf) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  ASSERT_TRUE(global_logger.load());
  int line = logtest::WriteBanner();
  std::string text = test::ReadFile(LogFile());
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_TRUE(std::regex_match(lines[0], LinePattern("info", "QZDL::logtest::WriteBanner", "banner text 42")))
      << lines[0];
  EXPECT_NE(lines[0].find("[line:" + std::to_string(line) + "]"), std::string::npos) << lines[0];
  std::ostringstream thread_id;
  thread_id << "[thread ";
  EXPECT_NE(lines[0].find(thread_id.str()), std::string::npos);
}

TEST_F(LoggerTest, EveryLevelIsWrittenWithItsName) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  QZLOG_TRACE("t");
  QZLOG_DEBUG("d");
  QZLOG_INFO("i");
  logtest::Writer().Member();
  std::vector<std::string> lines = Lines(test::ReadFile(LogFile()));
  ASSERT_EQ(lines.size(), 5u);
  const char* levels[] = {"trace", "debug", "info", "warning", "error"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(std::string("] [") + levels[i] + "] ["), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[3].find("[QZDL::logtest::Writer::Member]"), std::string::npos) << lines[3];
  // Inside a lambda the name begins with the enclosing function's.
  EXPECT_NE(lines[4].find("[QZDL::logtest::Writer::Member"), std::string::npos) << lines[4];
}

TEST_F(LoggerTest, FolderThatCannotBeCreatedLeavesNoLogger) {
  test::WriteFile(dir_.path() / "sdklogs", "a file where the folder should be");
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  EXPECT_FALSE(global_logger.load());
  QZLOG_ERROR("goes nowhere {}", 1);
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "sdklogs"));
}

TEST_F(LoggerTest, SetUpOnceOnly) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  std::shared_ptr<spdlog::logger> first = global_logger.load();
  fs::path other = dir_.path() / "other" / "QZDownloadLog.log";
  InitFileLogger(other, MAX_SIZE, 3);
  EXPECT_EQ(global_logger.load(), first);
  QZLOG_INFO("one file");
  EXPECT_FALSE(fs::exists(other.parent_path()));
}

TEST_F(LoggerTest, ExistingRegisteredLoggerIsTakenAsItIs) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  std::shared_ptr<spdlog::logger> registered = global_logger.load();
  ReleaseGlobalLogger();
  EXPECT_FALSE(global_logger.load());
  InitFileLogger(dir_.path() / "elsewhere.log", MAX_SIZE, 3);
  EXPECT_EQ(global_logger.load(), registered);
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere.log"));
}

TEST_F(LoggerTest, RestartAppendsToTheFile) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  QZLOG_INFO("first run");
  ReleaseAll();
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  QZLOG_INFO("second run");
  std::vector<std::string> lines = Lines(test::ReadFile(LogFile()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first run"), std::string::npos);
  EXPECT_NE(lines[1].find("second run"), std::string::npos);
}

TEST_F(LoggerTest, RotationKeepsThreeOldFiles) {
  InitFileLogger(LogFile(), 4096, 3);
  std::string filler(200, 'x');
  for (int i = 0; i < 400; ++i) QZLOG_INFO("{} {}", i, filler);
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(LogFile().parent_path())) {
    names.insert(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), 4096u) << entry.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"QZDownloadLog.log", "QZDownloadLog.1.log", "QZDownloadLog.2.log",
                                          "QZDownloadLog.3.log"}));
  // The newest line is in the current file.
  EXPECT_NE(test::ReadFile(LogFile()).find("399 " + filler), std::string::npos);
}

TEST_F(LoggerTest, ReleasedLoggerWritesNothing) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  QZLOG_INFO("kept");
  ReleaseGlobalLogger();
  QZLOG_INFO("dropped");
  std::string text = test::ReadFile(LogFile());
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(LoggerFunctionNameTest, QualifiedNameWithoutReturnTypeOrParameters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"void QZDL::MainController::UpdateV2(const string&)", "QZDL::MainController::UpdateV2"},
      {"virtual void {anonymous}::Foo::TestBody()", "{anonymous}::Foo::TestBody"},
      {"void QZDL::(anonymous namespace)::Foo(int)", "QZDL::(anonymous namespace)::Foo"},
      {"QZDL::Task::Task(int)", "QZDL::Task::Task"},
      {"QZDL::MainController::Initialize(const char*)::<lambda()>", "QZDL::MainController::Initialize"},
      {"std::vector<int> QZDL::X::Get() const", "QZDL::X::Get"},
      {"static std::map<int, std::basic_string<char> > QZDL::Y::Make()", "QZDL::Y::Make"},
      {"QZDL::X::operator bool() const", "QZDL::X::operator bool"},
      {"void QZDL::X::operator()(int)", "QZDL::X::operator()"},
      {"void QZDL::Tpl(T) [with T = double]", "QZDL::Tpl"},
      {"int main()", "main"},
  };
  for (const auto& [pretty, name] : cases) {
    SCOPED_TRACE(pretty);
    detail::NameRange range = detail::QualifiedNameRange(pretty);
    EXPECT_EQ(pretty.substr(range.begin, range.end - range.begin), name);
  }
}

TEST(LoggerConcurrencyTest, LinesFromManyThreadsComeOutWhole) {
  test::TempDir dir;
  fs::path file = dir.path() / "sdklogs" / "QZDownloadLog.log";
  ReleaseGlobalLogger();
  spdlog::drop(LOGGER_NAME);
  constexpr int THREADS = 8;
  constexpr int LINES = 300;
  std::string filler(300, 'y');
  // Writers start before the set-up: each sees no logger or the complete one, never a half-made one.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([t, &filler, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < LINES; ++k) QZLOG_INFO("writer {} line {} {}", t, k, filler);
    });
  }
  go = true;
  InitFileLogger(file, MAX_SIZE, 3);
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(global_logger.load());
  for (int t = 0; t < THREADS; ++t) QZLOG_INFO("writer {} line {} {}", t, LINES, filler);

  std::vector<std::string> lines = Lines(test::ReadFile(file));
  std::regex pattern = LinePattern("info", R"([^\]]+)", R"(writer (\d+) line (\d+) y{300})");
  std::vector<std::set<int>> seen(THREADS);
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
    int writer = std::stoi(match[1]);
    ASSERT_LT(writer, THREADS);
    EXPECT_TRUE(seen[static_cast<size_t>(writer)].insert(std::stoi(match[2])).second) << line;
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_TRUE(seen[static_cast<size_t>(t)].count(LINES)) << t;
  ReleaseGlobalLogger();
  spdlog::drop(LOGGER_NAME);
}

}  // namespace
}  // namespace QZDL
