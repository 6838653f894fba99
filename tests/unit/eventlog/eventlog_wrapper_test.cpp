// EventLogWrapper against the recording stand-ins of the event library.

#include "eventlog/eventlog_wrapper.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/utils.h"

namespace QZDL {
namespace {

namespace fs = std::filesystem;

// One call as the stub library wrote it down. The defaulted equality lets a whole expected list be
// compared with Recorded() in a single check, so order, count and arguments are tested together.
struct Call {
  std::string entry;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints calls with it when a comparison
// fails. Quoting the arguments makes an empty one visible.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.entry << "(";
  for (const std::string& arg : call.args) out << "\"" << arg << "\" ";
  return out << ")";
}

// Does nothing when called: its address serves as an address inside the test executable, which
// leads InitLoad to the executable's own folder.
void FunctionOfThisProgram() {}

// Puts a stand-in (or nothing) in a folder of its own and loads the wrapper from that folder, as the
// module entry does with the folder of the library.
class EventLogWrapperTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs this writable string rather than
    // a temporary or a literal.
    std::string pattern = (fs::temp_directory_path() / "qzdl_eventlog_XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    // Only the path is set here and no file is created. A test can therefore take the absence of
    // the file as proof that no stub entry point wrote a record.
    record_ = dir_ / "record.jsonl";
    ::setenv("QZDL_EVENTLOG_RECORD", record_.c_str(), 1);
    // The wrapper is a singleton shared by the tests in this process. A library still held from
    // before would make the next load be refused.
    EventLogWrapper::GetInstance().Unload();
  }
  // Both references to the library, the wrapper's and the fixture's, are dropped before the folder
  // that holds the copy is deleted. The error_code form of remove_all keeps a cleanup failure from
  // throwing out of TearDown.
  void TearDown() override {
    EventLogWrapper::GetInstance().Unload();
    module_.Unload();
    ::unsetenv("QZDL_EVENTLOG_RECORD");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Copies the stand-in beside a module and loads the wrapper with an address inside that module.
  void LoadBeside(const char* stand_in) {
    // The copy gets the name the wrapper searches for, whichever stub is passed in, so the partial
    // stub is found in the same way as the full one.
    fs::path copy = dir_ / "libqzeventlogsdk.so";
    fs::copy_file(stand_in, copy);
    module_ = platform::Library::Load(copy);
    ASSERT_TRUE(module_.IsLoaded()) << module_.error();
    // InitLoad receives an address, not a path. The symbol lies inside the copy just loaded, so
    // the folder derived from it is dir_, where the library of the expected name sits.
    EventLogWrapper::InitLoad(module_.Symbol("EventLogEvent"));
  }

  // Reads one JSON object per line, in the order the lines were written. A missing file gives an
  // empty list, while a malformed line or a missing key throws and fails the test.
  std::vector<Call> Recorded() const {
    std::vector<Call> calls;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json json = nlohmann::json::parse(line);
      calls.push_back(
          Call{json.at("entry").get<std::string>(), json.at("args").get<std::vector<std::string>>()});
    }
    return calls;
  }

  fs::path dir_;
  fs::path record_;
  // The fixture's own reference to the copied library, separate from the wrapper's. While it is
  // held, unloading the wrapper alone does not remove the library from the process.
  platform::Library module_;
};

TEST_F(EventLogWrapperTest, EveryReportArrivesWithItsArguments) {
  LoadBeside(QZDL_EVENTLOG_STUB_FILE);
  EXPECT_EQ(EventLogWrapper::GetInstance().library_path(), dir_ / "libqzeventlogsdk.so");
  const std::string key = GetAppKey();
  // The two middle bytes are UTF-8 for one accented letter. They stand in an ordinary literal
  // because raw strings do not process escapes, and the split also ends the hex escape before the
  // next character.
  const std::string properties = R"({"task_id":12,"name":"caf)"
                                 "\xC3\xA9"
                                 R"("})";
  EXPECT_TRUE(EventLogWrapper::InitInstance(key, GetRegion()));
  EXPECT_TRUE(EventLogWrapper::SetGlobalProperties(key, R"({"sdk_version":"1.0.0.1"})"));
  EXPECT_TRUE(EventLogWrapper::ReportEvent(key, "begin_task", properties));
  EXPECT_TRUE(EventLogWrapper::ReportEvent(key, "leave_task", "{}"));
  // Comparing the complete list also rules out extra or repeated calls, and shows that the
  // non-ASCII properties arrive byte for byte.
  EXPECT_EQ(Recorded(),
            (std::vector<Call>{
                {"EventLogInitInstance", {QZDL_TEST_APP_KEY, "cn"}},
                {"EventLogSetGlobalProperties", {QZDL_TEST_APP_KEY, R"({"sdk_version":"1.0.0.1"})"}},
                {"EventLogEvent", {QZDL_TEST_APP_KEY, "begin_task", properties}},
                {"EventLogEvent", {QZDL_TEST_APP_KEY, "leave_task", "{}"}},
            }));
}

TEST_F(EventLogWrapperTest, WithoutTheLibraryEveryReportIsFalse) {
  // This program's folder holds no event library; the search path and working directory are not used.
  ASSERT_FALSE(fs::exists(GetCurrentModuleDir(reinterpret_cast<const void*>(&FunctionOfThisProgram)) /
                          "libqzeventlogsdk.so"));
  // The address belongs to the executable, whose folder was just shown to hold no event library,
  // so this load finds nothing and the reports below must fail without crashing.
  EventLogWrapper::InitLoad(reinterpret_cast<const void*>(&FunctionOfThisProgram));
  EXPECT_FALSE(EventLogWrapper::InitInstance(GetAppKey(), GetRegion()));
  EXPECT_FALSE(EventLogWrapper::SetGlobalProperties(GetAppKey(), "{}"));
  EXPECT_FALSE(EventLogWrapper::ReportEvent(GetAppKey(), "begin_task", "{}"));
  EXPECT_EQ(EventLogWrapper::GetInstance().GetFunction("EventLogEvent"), nullptr);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(EventLogWrapperTest, FailedLoadIsLogged) {
  std::ostringstream text;
  auto logger =
      std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(text));
  // Only level and message are printed, so the text searched for below does not depend on a
  // timestamp or the logger name.
  logger->set_pattern("[%l] %v");
  global_logger.store(logger);
  EventLogWrapper::InitLoad(reinterpret_cast<const void*>(&FunctionOfThisProgram));
  // The sink refers to the local stream. The global logger must let go of it before this function
  // returns, or later log lines would write to a destroyed object.
  global_logger.store(nullptr);
  EXPECT_NE(text.str().find("[error] Can not load eventlog library:"), std::string::npos) << text.str();
}

TEST_F(EventLogWrapperTest, UnknownModuleLoadsNothing) {
  EventLogWrapper::InitLoad(nullptr);
  EXPECT_FALSE(EventLogWrapper::ReportEvent(GetAppKey(), "begin_task", "{}"));
}

// The partial stub lacks EventLogSetGlobalProperties. Three rounds show that a failed lookup stays
// a failure when repeated, and the record then shows that the entry points around it still work.
TEST_F(EventLogWrapperTest, MissingEntryPointFailsEveryTimeAndTheOthersArrive) {
  LoadBeside(QZDL_EVENTLOG_STUB_PARTIAL_FILE);
  const std::string key = GetAppKey();
  EXPECT_TRUE(EventLogWrapper::InitInstance(key, GetRegion()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(EventLogWrapper::SetGlobalProperties(key, R"({"sdk_version":"1"})")) << i;
    EXPECT_EQ(EventLogWrapper::GetInstance().GetFunction("EventLogSetGlobalProperties"), nullptr);
  }
  EXPECT_TRUE(EventLogWrapper::ReportEvent(key, "finish_sdk_init", "{}"));
  EXPECT_EQ(Recorded(), (std::vector<Call>{
                            {"EventLogInitInstance", {QZDL_TEST_APP_KEY, "cn"}},
                            {"EventLogEvent", {QZDL_TEST_APP_KEY, "finish_sdk_init", "{}"}},
                        }));
}

TEST_F(EventLogWrapperTest, EntryPointsAreResolvedOnceAndServedFromTheCache) {
  LoadBeside(QZDL_EVENTLOG_STUB_FILE);
  EventLogWrapper& wrapper = EventLogWrapper::GetInstance();
  void* first = wrapper.GetFunction("EventLogEvent");
  ASSERT_NE(first, nullptr);
  // The fixture and the wrapper opened the same file, so the loader gives both the same mapping
  // and the two addresses must agree.
  EXPECT_EQ(first, module_.Symbol("EventLogEvent"));
  EXPECT_EQ(wrapper.GetFunction("EventLogEvent"), first);
  EXPECT_EQ(wrapper.GetFunction("NoSuchEntryPoint"), nullptr);
}

// The path is compared after the refused call because a refusal must also leave the first library
// in place, not merely return false.
TEST_F(EventLogWrapperTest, SecondLoadIsRefused) {
  LoadBeside(QZDL_EVENTLOG_STUB_FILE);
  EXPECT_FALSE(EventLogWrapper::GetInstance().Load(QZDL_EVENTLOG_STUB_PARTIAL_FILE));
  EXPECT_EQ(EventLogWrapper::GetInstance().library_path(), dir_ / "libqzeventlogsdk.so");
}

TEST_F(EventLogWrapperTest, UnloadFreesTheLibraryOnce) {
  LoadBeside(QZDL_EVENTLOG_STUB_FILE);
  fs::path copy = dir_ / "libqzeventlogsdk.so";
  module_.Unload();  // the wrapper's reference is now the only one
  // RTLD_NOLOAD returns a handle only when the library is already resident, so this asks whether
  // the wrapper still holds it without loading it again. Success adds a reference, which has to be
  // given back.
  void* probe = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(probe, nullptr);
  dlclose(probe);  // drop the reference the probe took
  EventLogWrapper::GetInstance().Unload();
  EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EventLogWrapper::GetInstance().Unload();  // nothing held: nothing to free
  EXPECT_FALSE(EventLogWrapper::ReportEvent(GetAppKey(), "after_unload", "{}"));
  EXPECT_TRUE(Recorded().empty());
}

// An empty subclass gives the thread test a suite name of its own, which a test filter can select
// separately.
class EventLogWrapperConcurrencyTest : public EventLogWrapperTest {};

TEST_F(EventLogWrapperConcurrencyTest, ReportsFromManyThreadsAllArrive) {
  LoadBeside(QZDL_EVENTLOG_STUB_FILE);
  constexpr int THREADS = 8;
  constexpr int REPORTS = 100;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is copied because the loop variable changes while threads start. The
    // counter is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &ready] {
      // Every thread's first report starts at the same moment, before anything is cached.
      ++ready;
      while (ready.load() < THREADS) std::this_thread::yield();
      for (int k = 0; k < REPORTS; ++k) {
        EXPECT_TRUE(
            EventLogWrapper::ReportEvent(GetAppKey(), "event_" + std::to_string(t), std::to_string(k)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::vector<int>> seen(THREADS);
  for (const Call& call : Recorded()) {
    ASSERT_EQ(call.entry, "EventLogEvent");
    ASSERT_EQ(call.args.size(), 3u);
    // Drops the six characters of "event_", so "event_3" gives thread 3.
    int t = std::stoi(call.args[1].substr(6));
    seen[static_cast<size_t>(t)].push_back(std::stoi(call.args[2]));
  }
  for (int t = 0; t < THREADS; ++t) {
    std::vector<int> expected(REPORTS);
    for (int k = 0; k < REPORTS; ++k) expected[static_cast<size_t>(k)] = k;
    // Reports of different threads may interleave freely, but those of one thread must read 0 to
    // 99 in order. Comparing the whole list catches lost, repeated and reordered reports alike.
    EXPECT_EQ(seen[static_cast<size_t>(t)], expected) << t;
  }
}

}  // namespace
}  // namespace QZDL
