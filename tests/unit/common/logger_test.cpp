// The logging front end and the rotating file logger.

#include "common/logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "test_dir.h"

// A type whose formatting is counted, to see whether arguments were formatted at all.
struct CountedArgument {
  // One counter is shared by the whole program and nothing resets it by itself, so a test stores 0
  // before it counts.
  static inline std::atomic<int> formatted{0};
};

template <>
struct fmt::formatter<CountedArgument> {
  // Returning begin() means no format options are read, so the type can be logged with a plain {}
  // and nothing after a colon.
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  template <typename Context>
  auto format(const CountedArgument&, Context& context) const {
    // This side effect is what the tests watch: the count stays put as long as no text is built
    // from the argument.
    ++CountedArgument::formatted;
    return fmt::format_to(context.out(), "counted");
  }
};

namespace QZDL::logtest {

int WriteBanner() {
  QZLOG_INFO("banner {} {}", "text", 42);
  // Must stay directly below the log call. The subtraction of 1 names the line of that call, and a
  // line put in between would make the caller expect the wrong number.
  return __LINE__ - 1;
}

// Logs from two kinds of scope, a const member function and a lambda inside it, so one call to
// Member() yields two lines with different function names.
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

// 50 * 1024 * 1024 bytes, far more than the tests that pass it write, so no rotation disturbs
// them.
constexpr size_t MAX_SIZE = 52428800;

// One line of the pattern "[%m-%d %H:%M:%S.%e] [%l] [%s] [%!] [line:%#] [thread %t] %v", taken apart.
struct LogLine {
  std::string level;
  std::string file;
  std::string function;
  int line = -1;
  std::string message;
};

// The empty check is needed because all_of is true for an empty range; without it "line:" with no
// number would pass.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads from left to right and gives nullopt at the first thing that does not fit. The thread
// number is checked but not kept, and whatever follows the fifth bracketed field is the message,
// brackets included.
std::optional<LogLine> ParseLine(std::string_view text) {
  // "[12-27 13:45:07.123] " is 21 characters.
  if (text.size() < 21 || text[0] != '[' || text.substr(19, 2) != "] ") return std::nullopt;
  // The 18 characters between the brackets, as in "12-27 13:45:07.123". Digits are checked by
  // position first, then the separators at 2, 5, 8, 11 and 14.
  std::string_view stamp = text.substr(1, 18);
  const size_t digit_positions[] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 17};
  for (size_t i : digit_positions) {
    if (stamp[i] < '0' || stamp[i] > '9') return std::nullopt;
  }
  if (stamp[2] != '-' || stamp[5] != ' ' || stamp[8] != ':' || stamp[11] != ':' || stamp[14] != '.')
    return std::nullopt;
  text.remove_prefix(21);
  std::string fields[5];
  for (std::string& field : fields) {
    if (text.empty() || text[0] != '[') return std::nullopt;
    // For "[info] [a.cpp] ..." close is 5, so the field is the 4 characters from index 1, and 7
    // characters are dropped to reach the next bracket. A field that itself held "] " would be cut
    // short there.
    size_t close = text.find("] ");
    if (close == std::string_view::npos) return std::nullopt;
    field = std::string(text.substr(1, close - 1));
    text.remove_prefix(close + 2);
  }
  // rfind with position 0 matches only at the start, so it serves as a prefix test. The 5 skips
  // "line:", and the 7 further down skips "thread ".
  if (fields[3].rfind("line:", 0) != 0 || !AllDigits(std::string_view(fields[3]).substr(5)))
    return std::nullopt;
  if (fields[4].rfind("thread ", 0) != 0 || !AllDigits(std::string_view(fields[4]).substr(7)))
    return std::nullopt;
  // AllDigits has already ensured at least one digit and nothing else, so stoi finds a number
  // here; one too large for an int would still throw.
  return LogLine{fields[0], fields[1], fields[2], std::stoi(fields[3].substr(5)), std::string(text)};
}

// Splits at CR LF pairs. A last piece without the pair is kept and marked: "a\r\nb" gives "a" and
// "b<no line ending>", so a check of how the message ends notices a torn line. A lone LF stays
// inside its line, and empty text gives no lines.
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

// The logger pointer and the spdlog registry belong to the whole process, so they are cleared both
// before and after each test. TearDown runs before dir_ is destroyed, so the logger is let go
// before its folder is removed.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { ReleaseAll(); }
  void TearDown() override { ReleaseAll(); }
  static void ReleaseAll() {
    ReleaseGlobalLogger();
    // Also covers a logger that a test registered under this name without it becoming the global
    // one. Dropping an unknown name does nothing.
    spdlog::drop(LOGGER_NAME);
  }
  // The fixture does not create the sdklogs folder; making it is left to the set-up under test.
  fs::path LogFile() const { return dir_.path() / "sdklogs" / "QZDownloadLog.log"; }

  test::TempDir dir_;
};

TEST_F(LoggerTest, NothingIsWrittenOrFormattedBeforeSetUp) {
  CountedArgument::formatted = 0;
  // The argument object is built here, but its formatter must not run while there is no logger.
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
  // Read while the logger is still open and without a flush, so a logged line has to be in the
  // file by the time the macro returns.
  std::string text = test::ReadFile(LogFile());
  // Keeps size() - 2 below from wrapping around when the file is empty.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  std::optional<LogLine> parsed = ParseLine(lines[0]);
  ASSERT_TRUE(parsed) << lines[0];
  EXPECT_EQ(parsed->level, "info");
  EXPECT_EQ(parsed->file, "logger_test.cpp");
  EXPECT_EQ(parsed->function, "QZDL::logtest::WriteBanner");
  EXPECT_EQ(parsed->line, line);
  EXPECT_EQ(parsed->message, "banner text 42");
}

TEST_F(LoggerTest, EveryLevelIsWrittenWithItsName) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  QZLOG_TRACE("t");
  QZLOG_DEBUG("d");
  QZLOG_INFO("i");
  // Adds two lines, the warning and the error, which brings the total to five.
  logtest::Writer().Member();
  std::vector<std::string> lines = Lines(test::ReadFile(LogFile()));
  ASSERT_EQ(lines.size(), 5u);
  const char* levels[] = {"trace", "debug", "info", "warning", "error"};
  for (size_t i = 0; i < 5; ++i) {
    // The brackets on both sides tie the match to a whole field, so a level name inside some other
    // text does not count.
    EXPECT_NE(lines[i].find(std::string("] [") + levels[i] + "] ["), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[3].find("[QZDL::logtest::Writer::Member]"), std::string::npos) << lines[3];
  // Inside a lambda the name begins with the enclosing function's.
  EXPECT_NE(lines[4].find("[QZDL::logtest::Writer::Member"), std::string::npos) << lines[4];
}

TEST_F(LoggerTest, FolderThatCannotBeCreatedLeavesNoLogger) {
  // A plain file takes the folder's name, so creating the folder must fail. Logging afterwards has
  // to be harmless, and the file has to survive.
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
  // The second call must have no effect at all: same logger object, and not even the folder of the
  // new path is created.
  InitFileLogger(other, MAX_SIZE, 3);
  EXPECT_EQ(global_logger.load(), first);
  QZLOG_INFO("one file");
  EXPECT_FALSE(fs::exists(other.parent_path()));
}

// A logger already registered under LOGGER_NAME becomes the global one, with its own sink and
// level, and no log file or folder is made for it.
TEST_F(LoggerTest, ExistingRegisteredLoggerIsTakenAsItIs) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr);
  auto existing = std::make_shared<spdlog::logger>(LOGGER_NAME, sink);
  existing->set_level(spdlog::level::warn);
  spdlog::register_logger(existing);
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  EXPECT_EQ(global_logger.load(), existing);
  EXPECT_EQ(existing->level(), spdlog::level::warn);  // left as it was
  EXPECT_FALSE(fs::exists(LogFile().parent_path()));
}

TEST_F(LoggerTest, ReleaseTakesTheLoggerOutOfTheRegistry) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  ASSERT_EQ(spdlog::get(LOGGER_NAME), global_logger.load());
  ReleaseGlobalLogger();
  EXPECT_FALSE(global_logger.load());
  // spdlog::get returns an empty pointer for a name it does not know.
  EXPECT_FALSE(spdlog::get(LOGGER_NAME));
}

TEST_F(LoggerTest, RestartAppendsToTheFile) {
  InitFileLogger(LogFile(), MAX_SIZE, 3);
  QZLOG_INFO("first run");
  // Stands in for the end of the process. The next set-up must open the file for appending, or
  // only the second line would be left.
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
  // Each line is over 200 characters, so 400 of them exceed 80,000 bytes, while four files of 4096
  // hold 16,384. The oldest files must therefore have been discarded several times over.
  for (int i = 0; i < 400; ++i) QZLOG_INFO("{} {}", i, filler);
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(LogFile().parent_path())) {
    names.insert(entry.path().filename().string());
    // Holds only if the switch to a new file comes before the line that would pass the limit.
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
  // Pairs of a compiler-style signature and the expected name. They cover spaces inside template
  // arguments and in "operator bool", parentheses that belong to the name, as in "operator()" and
  // "(anonymous namespace)", and text after the parameters such as const or a lambda suffix.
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
    // The range is half-open: for "int main()" begin is 4 and end is 8, which gives "main".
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
  // Released before the set-up on purpose, so that the logger appears while the writers are
  // already logging. Lines written too early are lost, which is why the checks below do not expect
  // all LINES from each writer.
  go = true;
  InitFileLogger(file, MAX_SIZE, 3);
  for (std::thread& writer : writers) writer.join();
  ASSERT_TRUE(global_logger.load());
  // With the logger in place and the writers joined, these lines numbered 300 cannot be lost, so
  // each writer number has one line that must be found.
  for (int t = 0; t < THREADS; ++t) QZLOG_INFO("writer {} line {} {}", t, LINES, filler);

  std::vector<std::string> lines = Lines(test::ReadFile(file));
  std::vector<std::set<int>> seen(THREADS);
  const std::string tail = " " + filler;
  for (const std::string& line : lines) {
    std::optional<LogLine> parsed = ParseLine(line);
    ASSERT_TRUE(parsed) << line;
    ASSERT_EQ(parsed->level, "info");
    // "writer T line K <filler>"
    int writer = -1;
    int k = -1;
    char rest[8] = {};
    // Three conversions mean both numbers were read and at least one character of filler follows.
    // %1s stores that character and a terminator in rest.
    ASSERT_EQ(std::sscanf(parsed->message.c_str(), "writer %d line %d%1s", &writer, &k, rest), 3) << line;
    ASSERT_TRUE(parsed->message.size() > tail.size() &&
                parsed->message.compare(parsed->message.size() - tail.size(), tail.size(), tail) == 0)
        << line;
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, THREADS);
    // insert reports false for a number already seen, so a line written twice fails here.
    EXPECT_TRUE(seen[static_cast<size_t>(writer)].insert(k).second) << line;
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_TRUE(seen[static_cast<size_t>(t)].count(LINES)) << t;
  ReleaseGlobalLogger();
  spdlog::drop(LOGGER_NAME);
}

}  // namespace
}  // namespace QZDL
