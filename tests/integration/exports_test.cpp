// The exported interface as a host sees it before and without initialisation: the symbol table, the
// argument checks of every function and the state check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sdk_library.h"

namespace qzdl_test {
namespace {

// Checks the exported C interface from outside, by reading the library file with nm and by calling
// its functions through SdkLibrary. Symbols and SymbolValue turn nm's output into names, types and
// addresses for the two symbol tests. The fixture tests run uninitialised, so their answers come
// from null checks or the state check, and TaskEvents shows which calls also reported begin_task
// or leave_task. Creators is the table behind the exhaustive null test. Only the last test
// initialises successfully, on its own instance built without the event library.
const std::set<std::string> NAMED_EXPORTS = {
    "QZDLSDKInit",
    "QZDLSDKDownload",
    "QZDLSDKDownloadWithPatch",
    "QZDLSDKDownloadWithFolderPatch",
    "QZDLSDKUpdate",
    "QZDLSDKUpdateV2",
    "QZDLSDKUpdateV3",
    "QZDLSDKClearAllTasks",
    "QZDLSDKGetSDKState",
    "QZDLSDKGetTaskState",
    "QZDLSDKPause",
    "QZDLSDKResume",
    "QZDLSDKCancelAndClear",
    "QZDLSDKCancel",
    "QZDLSDKFinish",
    "QZDLSDKGetTaskInfo",
    "QZDLSDKGetDownloadSpeed",
    "QZDLSDKGetDownloadedSize",
    "QZDLSDKGetTotalDownloadSize",
    "QZDLSDKGetDecompressedProgress",
    "QZDLSDKGetEstimatedDownloadSize",
    "QZDLSDKClearUselessFiles",
    "QZDLSDKGetEstimatedDownloadFolderSize",
    "QZDLSDKGetEstimatedUpdateSize",
    "QZDLSDKGetEstimatedUpdateSizeV2",
    "QZDLSDKSetDownloadPath",
    "QZDLSDKSetUserDataPath",
    "QZDLSDKDownloadSpeedLimit",
    "QZDLSDKEstimatedDownloadSizeWithPath",
    "QZDLSDKFree",
};

// "name type" pairs of a symbol listing in nm's POSIX format.
std::vector<std::pair<std::string, std::string>> Symbols(const std::string& nm_options,
                                                         const std::string& file) {
  std::vector<std::pair<std::string, std::string>> symbols;
  // Errors of nm are discarded, so a missing tool or file gives empty text and an empty result,
  // which callers have to check. The single quotes keep a path with spaces in one piece.
  std::istringstream lines(RunCommand("nm " + nm_options + " --format=posix '" + file + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type;
    // Fields after the type are ignored and a line with fewer than two fields is dropped:
    // "QZDLSDKInit T 1a40 25" yields the pair QZDLSDKInit and T.
    if (fields >> name >> type) symbols.emplace_back(name, type);
  }
  return symbols;
}

class ExportsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests never call into a
  // library that did not load.
  void SetUp() override { ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error(); }

  // The "begin_task" and "leave_task" events recorded so far, in order.
  std::vector<std::pair<std::string, nlohmann::json>> TaskEvents() const {
    std::vector<std::pair<std::string, nlohmann::json>> task_events;
    for (auto& event : sdk_.Events()) {
      // Other event names are left out, so the counts taken around a call change only through task
      // reporting.
      if (event.first == "begin_task" || event.first == "leave_task") task_events.push_back(event);
    }
    return task_events;
  }

  // GoogleTest builds a new fixture object for each test, so each one gets its own SdkLibrary.
  SdkLibrary sdk_;
};

TEST_F(ExportsTest, DynamicSymbolTableHoldsExactlyTheThirtyNamedExports) {
  // The -D option reads the dynamic table, which is what the loader resolves names from, and
  // --defined-only drops the symbols the library merely imports.
  auto symbols = Symbols("-D --defined-only", QZDL_SDK_LIBRARY);
  // Separates a failed nm run from a library that really exports nothing, which would otherwise
  // show up as a confusing set difference.
  ASSERT_FALSE(symbols.empty()) << "nm gave no output";
  std::set<std::string> names;
  for (const auto& [name, type] : symbols) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test for the mangled names of the Itanium C++ ABI.
    EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++ symbol exported: " << name;
    // Upper-case T is a global symbol in the code section. Exported data or a weak function has
    // another letter and fails.
    EXPECT_EQ(type, "T") << name;
    names.insert(name);
  }
  // Set equality works both ways: a new export missing from the list fails just as a removed one
  // does, so the list must change together with the interface.
  EXPECT_EQ(names, NAMED_EXPORTS);
  for (const std::string& name : NAMED_EXPORTS) EXPECT_NE(sdk_.Symbol(name.c_str()), nullptr) << name;
}

// The value of a symbol in nm's POSIX listing of the library's full symbol table; 0 when absent.
uintptr_t SymbolValue(const std::string& file, const std::string& wanted) {
  std::istringstream lines(RunCommand("nm --format=posix '" + file + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type, value;
    // The comparison is on the whole name, and nm prints the value in hexadecimal without a
    // prefix, hence base 16. A line lacking a value cannot fill the third field and is skipped.
    if (fields >> name >> type >> value && name == wanted) return std::stoull(value, nullptr, 16);
  }
  return 0;
}

TEST_F(ExportsTest, TextBufferFunctionExistsInsideButHasNoExportedName) {
  EXPECT_EQ(sdk_.Symbol("QZDLSDKGetTextBuffer"), nullptr);
  bool found_local = false;
  for (const auto& [name, type] : Symbols("", QZDL_SDK_LIBRARY)) {
    // Lower-case t marks a local code symbol. An exported one would be T and leave the flag false.
    if (name == "QZDLSDKGetTextBuffer") found_local = (type == "t");
  }
  // This has to stop the test, because the steps below call an address computed from the symbol's
  // value.
  ASSERT_TRUE(found_local) << "QZDLSDKGetTextBuffer is not a local function of the library";
  // Reached as a Windows host reaches ordinal 1: by its place in the module, not by name.
  uintptr_t buffer_function = SymbolValue(QZDL_SDK_LIBRARY, "QZDLSDKGetTextBuffer");
  uintptr_t init_value = SymbolValue(QZDL_SDK_LIBRARY, "QZDLSDKInit");
  ASSERT_NE(buffer_function, 0u);
  ASSERT_NE(init_value, 0u);
  // The load bias is the run-time address minus the value in the file, and it is the same for both
  // functions. With QZDLSDKInit at 0x7f0000001a40 and a value of 0x1a40 the bias is
  // 0x7f0000000000, so a function with value 0x1c00 is found at 0x7f0000001c00.
  uintptr_t load_bias = reinterpret_cast<uintptr_t>(sdk_.Symbol("QZDLSDKInit")) - init_value;
  auto get_buffer = reinterpret_cast<const char* (*)()>(load_bias + buffer_function);
  const char* buffer = get_buffer();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(get_buffer(), buffer) << "one shared buffer";
  // The buffer must have at least 1024 readable bytes, all zero before initialisation. The
  // assertion stops at the first byte that differs.
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(buffer[i], '\0') << i;
}

TEST_F(ExportsTest, StateCheckedFunctionsAnswerNotReadyBeforeInit) {
  // The lambdas below capture this string by reference and take its c_str() when called, so it has
  // to live until the loop has finished.
  const std::string folder = sdk_.MakeFolder("root").string();
  // Wrapping each call as a function returning int64_t widens the differing return types, so one
  // loop can compare them all with the same code.
  const std::vector<std::pair<const char*, std::function<int64_t()>>> calls = {
      {"ClearAllTasks", [&] { return SDK_FN(sdk_, QZDLSDKClearAllTasks)(); }},
      {"GetTaskState", [&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(1); }},
      {"Pause", [&] { return SDK_FN(sdk_, QZDLSDKPause)(1); }},
      {"Resume", [&] { return SDK_FN(sdk_, QZDLSDKResume)(1); }},
      {"CancelAndClear", [&] { return SDK_FN(sdk_, QZDLSDKCancelAndClear)(1); }},
      {"Cancel", [&] { return SDK_FN(sdk_, QZDLSDKCancel)(1); }},
      {"Finish", [&] { return SDK_FN(sdk_, QZDLSDKFinish)(1); }},
      {"GetDownloadSpeed", [&] { return SDK_FN(sdk_, QZDLSDKGetDownloadSpeed)(1); }},
      {"GetDownloadedSize", [&] { return SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(1); }},
      {"GetTotalDownloadSize", [&] { return SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(1); }},
      {"GetDecompressedProgress", [&] { return SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(1); }},
      {"GetEstimatedDownloadSize", [&] { return SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize)("v", "[]"); }},
      {"GetEstimatedDownloadFolderSize",
       [&] { return SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadFolderSize)("v", "[]"); }},
      {"GetEstimatedUpdateSize",
       [&] {
         // All pointers are non-null here, so that the argument checks pass and the state check is
         // what answers.
         return SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSize)("v", "[]", folder.c_str(), "http://h/", "[]");
       }},
      {"GetEstimatedUpdateSizeV2",
       [&] {
         return SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSizeV2)("v", "[]", folder.c_str(), "http://h/",
                                                              "http://h/", "[]", "{}");
       }},
      {"SetDownloadPath", [&] { return SDK_FN(sdk_, QZDLSDKSetDownloadPath)(folder.c_str()); }},
      {"DownloadSpeedLimit", [&] { return SDK_FN(sdk_, QZDLSDKDownloadSpeedLimit)(1048576); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), -300) << name;
  // The refused calls must not have started anything: the state still reads 114, uninitialised.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetSDKState)(), 114);
}

TEST_F(ExportsTest, TaskCreationBeforeInitReportsOnlyBeginTask) {
  const std::string folder = sdk_.MakeFolder("root").string();
  const std::vector<std::pair<const char*, std::function<int64_t()>>> calls = {
      {"Download", [&] { return SDK_FN(sdk_, QZDLSDKDownload)("v", "[]", folder.c_str(), false); }},
      {"DownloadWithPatch",
       [&] {
         return SDK_FN(sdk_, QZDLSDKDownloadWithPatch)("v", "[]", folder.c_str(), false, true,
                                                       folder.c_str());
       }},
      {"DownloadWithFolderPatch",
       [&] { return SDK_FN(sdk_, QZDLSDKDownloadWithFolderPatch)("v", folder.c_str(), "[]"); }},
      {"Update", [&] { return SDK_FN(sdk_, QZDLSDKUpdate)("v", "[]", folder.c_str(), "http://h/", "[]"); }},
      {"UpdateV2",
       [&] {
         return SDK_FN(sdk_, QZDLSDKUpdateV2)("v", "[]", folder.c_str(), "http://h/", "http://h/", "[]",
                                              "{}");
       }},
      {"UpdateV3",
       [&] {
         return SDK_FN(sdk_, QZDLSDKUpdateV3)("v", "[]", folder.c_str(), "http://h/", "http://h/", "[]", "{}",
                                              2);
       }},
  };
  for (const auto& [name, call] : calls) {
    // Events accumulate over the loop, so each call is judged by the growth since this count and
    // not by the total.
    size_t before = TaskEvents().size();
    EXPECT_EQ(call(), -300) << name;
    auto events = TaskEvents();
    // Exactly one more event means that begin_task was reported but leave_task was not. A null
    // argument, in contrast, produces both.
    ASSERT_EQ(events.size(), before + 1) << name;
    EXPECT_EQ(events.back().first, "begin_task") << name;
    EXPECT_EQ(events.back().second, nlohmann::json::parse(R"({"code":0,"msg":""})")) << name;
  }
}

TEST_F(ExportsTest, TaskInfoOfAnyIdBeforeInitIsTheNotReadyText) {
  auto get_info = SDK_FN(sdk_, QZDLSDKGetTaskInfo);
  auto free_block = SDK_FN(sdk_, QZDLSDKFree);
  // Ordinary, zero, negative and largest ids must give the same text: the id is not echoed, and
  // fileId stays 0.
  for (int64_t id : {int64_t{1}, int64_t{0}, int64_t{-5}, INT64_MAX}) {
    char* info = get_info(id);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info, R"({"code":0,"fileId":0,"state":-300})") << id;
    // The block was handed out by the library, so it goes back through the library's own free
    // function and not through the test's free().
    free_block(info);
  }
}

TEST_F(ExportsTest, NullArgumentsOfSettingsAndFreeAreAnsweredWithoutCrash) {
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)(nullptr), -106);
  EXPECT_FALSE(SDK_FN(sdk_, QZDLSDKSetUserDataPath)(nullptr));
  // Even an existing folder gets false here, so the result does not tell a null path from a usable
  // one.
  EXPECT_FALSE(SDK_FN(sdk_, QZDLSDKSetUserDataPath)(sdk_.folder().c_str()));
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKInit)(nullptr), -106);
  SDK_FN(sdk_, QZDLSDKFree)(nullptr);
  // Neither the refused QZDLSDKInit nor the other calls may move the state away from 114.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetSDKState)(), 114);
}

TEST_F(ExportsTest, EstimateAndCleanupNullsGiveTheirCodesInOrder) {
  // Any non-null text will do, since each call below also has a null argument that decides the
  // answer before the text or the state matters.
  const char* t = "x";
  auto download = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize);
  auto folder = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadFolderSize);
  auto update = SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSize);
  auto update2 = SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSizeV2);
  auto with_path = SDK_FN(sdk_, QZDLSDKEstimatedDownloadSizeWithPath);
  auto cleanup = SDK_FN(sdk_, QZDLSDKClearUselessFiles);
  // With both arguments null the version's code wins, which fixes the order of the checks. The
  // same trick of several nulls in one call is used below.
  EXPECT_EQ(download(nullptr, nullptr), -105);
  EXPECT_EQ(download(t, nullptr), -104);
  EXPECT_EQ(folder(nullptr, nullptr), -105);
  // The folder variant has its own code for the second argument, -115, where the file variant
  // gives -104.
  EXPECT_EQ(folder(t, nullptr), -115);
  EXPECT_EQ(update(nullptr, t, t, t, t), -105);
  EXPECT_EQ(update(t, nullptr, t, t, t), -119);
  EXPECT_EQ(update(t, t, nullptr, t, t), -112);
  EXPECT_EQ(update(t, t, t, nullptr, nullptr), -118);
  EXPECT_EQ(update(t, t, t, t, nullptr), -115);
  EXPECT_EQ(update2(nullptr, t, t, t, t, t, t), -105);
  EXPECT_EQ(update2(t, nullptr, t, t, t, t, t), -119);
  EXPECT_EQ(update2(t, t, nullptr, t, t, t, t), -112);
  // The fifth argument is tested before the fourth: with both null the answer is -121, and -120
  // appears only when the fourth alone is null.
  EXPECT_EQ(update2(t, t, t, nullptr, nullptr, t, t), -121);
  EXPECT_EQ(update2(t, t, t, nullptr, t, t, t), -120);
  // The last pair is reversed too: the seventh argument's -123 wins over the sixth's -122.
  EXPECT_EQ(update2(t, t, t, t, t, nullptr, nullptr), -123);
  EXPECT_EQ(update2(t, t, t, t, t, nullptr, t), -122);
  EXPECT_EQ(with_path(nullptr, nullptr, nullptr), -106);
  EXPECT_EQ(with_path(t, nullptr, nullptr), -105);
  EXPECT_EQ(with_path(t, t, nullptr), -104);
  EXPECT_EQ(cleanup(nullptr, nullptr), -112);
  EXPECT_EQ(cleanup(t, nullptr), -116);
  EXPECT_TRUE(TaskEvents().empty()) << "estimates and the cleanup report no task events";
}

// One pointer argument of a task-creating export, in the export's own argument order.
struct Argument {
  const char* name;
  // Expected twice: as the return value and as "code" in the leave_task event.
  int code;
  // The exact "msg" text of the leave_task event. It also tells apart arguments that share a code,
  // such as the two -118 entries of QZDLSDKUpdate.
  const char* message;
};

// One task-creating export: its pointer arguments in signature order, and a call with them.
struct Creator {
  const char* name;
  std::vector<Argument> arguments;
  std::vector<size_t> check_order;  // indices into arguments, in the order the export tests them
  // Takes one pointer per entry of arguments, in the same order, and supplies the flags and
  // numbers of the signature itself.
  std::function<int64_t(const SdkLibrary&, const std::vector<const char*>&)> call;
};

// Builds the table for the null test. In most entries check_order simply counts up, but UpdateV2
// and UpdateV3 use 0, 1, 2, 4, 3, 6, 5: the patch prefix is tested before the file prefix, and
// patch_info before total_files. A new pointer argument needs an entry in arguments, a place in
// check_order and a use in call.
std::vector<Creator> Creators() {
  return {
      {"QZDLSDKDownloadWithPatch",
       {{"version_id", -105, "version id nullptr"},
        {"download_files", -104, "download files nullptr"},
        {"decompress_path", -107, "decompress path nullptr"},
        {"root_path", -112, "root path nullptr"}},
       {0, 1, 2, 3},
       [](const SdkLibrary& sdk, const std::vector<const char*>& a) {
         // The root path is the last pointer but follows the two flags in the signature, so a[3]
         // comes after them.
         return SDK_FN(sdk, QZDLSDKDownloadWithPatch)(a[0], a[1], a[2], false, true, a[3]);
       }},
      {"QZDLSDKDownload",
       {{"version_id", -105, "version id nullptr"},
        {"download_files", -104, "download files nullptr"},
        {"decompress_path", -107, "decompress path nullptr"}},
       {0, 1, 2},
       [](const SdkLibrary& sdk, const std::vector<const char*>& a) {
         return SDK_FN(sdk, QZDLSDKDownload)(a[0], a[1], a[2], true);
       }},
      {"QZDLSDKDownloadWithFolderPatch",
       {{"version_id", -105, "version id nullptr"},
        {"root_path", -112, "root path nullptr"},
        {"download_folders", -115, "download folders nullptr"}},
       {0, 1, 2},
       [](const SdkLibrary& sdk, const std::vector<const char*>& a) {
         return SDK_FN(sdk, QZDLSDKDownloadWithFolderPatch)(a[0], a[1], a[2]);
       }},
      {"QZDLSDKUpdate",
       {{"version_id", -105, "version id nullptr"},
        {"base_paths", -119, "base paths nullptr"},
        {"root_path", -112, "root path nullptr"},
        {"download_url", -118, "download url nullptr"},
        {"target_files", -118, "target files nullptr"}},
       {0, 1, 2, 3, 4},
       [](const SdkLibrary& sdk, const std::vector<const char*>& a) {
         return SDK_FN(sdk, QZDLSDKUpdate)(a[0], a[1], a[2], a[3], a[4]);
       }},
      {"QZDLSDKUpdateV2",
       {{"version_id", -105, "version id nullptr"},
        {"base_paths", -119, "base paths nullptr"},
        {"root_path", -112, "root path nullptr"},
        {"file_url_prefix", -120, "file url prefix nullptr"},
        {"patch_url_prefix", -121, "patch url prefix nullptr"},
        {"total_files", -122, "total files nullptr"},
        {"patch_info", -123, "patch info nullptr"}},
       {0, 1, 2, 4, 3, 6, 5},
       [](const SdkLibrary& sdk, const std::vector<const char*>& a) {
         return SDK_FN(sdk, QZDLSDKUpdateV2)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
       }},
      {"QZDLSDKUpdateV3",
       {{"version_id", -105, "version id nullptr"},
        {"base_paths", -119, "base paths nullptr"},
        {"root_path", -112, "root path nullptr"},
        {"file_url_prefix", -120, "file url prefix nullptr"},
        {"patch_url_prefix", -121, "patch url prefix nullptr"},
        {"total_files", -122, "total files nullptr"},
        {"patch_info", -123, "patch info nullptr"}},
       {0, 1, 2, 4, 3, 6, 5},
       [](const SdkLibrary& sdk, const std::vector<const char*>& a) {
         return SDK_FN(sdk, QZDLSDKUpdateV3)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], 2);
       }},
  };
}

// Every null combination that matters: each argument alone, each argument with every argument tested
// after it (the earlier check decides), and all of them at once.
TEST_F(ExportsTest, NullArgumentsOfTaskCreatorsReportLeaveTaskWithTheFirstCheckedCode) {
  // One existing path stands in for every non-null argument. The args vectors hold pointers into
  // it, so it must outlive the loops.
  const std::string valid = sdk_.folder().string();
  for (const Creator& creator : Creators()) {
    std::vector<std::vector<size_t>> null_sets;
    // For n arguments this gives n single nulls and n(n-1)/2 pairs, plus the full set added below:
    // 7 sets for three arguments, 29 for seven.
    for (size_t pos = 0; pos < creator.check_order.size(); ++pos) {
      null_sets.push_back({creator.check_order[pos]});
      for (size_t later = pos + 1; later < creator.check_order.size(); ++later) {
        null_sets.push_back({creator.check_order[pos], creator.check_order[later]});
      }
    }
    null_sets.push_back(creator.check_order);
    for (const auto& nulls : null_sets) {
      std::vector<const char*> args(creator.arguments.size(), valid.c_str());
      std::string description = creator.name;
      for (size_t index : nulls) {
        args[index] = nullptr;
        description += std::string(" ") + creator.arguments[index].name;
      }
      SCOPED_TRACE(description);
      // The decisive argument: the first of the null ones in check order.
      const Argument* expected = nullptr;
      // Walks in check order, not signature order. With file_url_prefix (3) and patch_url_prefix
      // (4) of UpdateV2 null, the walk 0, 1, 2, 4 stops at 4 and expects -121.
      for (size_t index : creator.check_order) {
        if (args[index] == nullptr) {
          expected = &creator.arguments[index];
          break;
        }
      }
      ASSERT_NE(expected, nullptr);
      size_t before = TaskEvents().size();
      EXPECT_EQ(creator.call(sdk_, args), expected->code);
      auto events = TaskEvents();
      // Two new events: begin_task is reported even though the call is about to be refused, and
      // leave_task then carries the refusal.
      ASSERT_EQ(events.size(), before + 2);
      EXPECT_EQ(events[before].first, "begin_task");
      EXPECT_EQ(events[before].second, nlohmann::json::parse(R"({"code":0,"msg":""})"));
      EXPECT_EQ(events[before + 1].first, "leave_task");
      EXPECT_EQ(events[before + 1].second,
                (nlohmann::json{{"code", expected->code}, {"msg", expected->message}}));
    }
  }
}

TEST_F(ExportsTest, TaskEventsCarryTheApplicationKeyAndCompactProperties) {
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKDownloadWithPatch)(nullptr, nullptr, nullptr, false, false, nullptr), -105);
  // The raw calls are compared here, because the parsed JSON of the other tests would hide spacing
  // and key order in the property text.
  auto calls = sdk_.EventCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "EventLogEvent");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{QZDL_APP_KEY, "begin_task", R"({"code":0,"msg":""})"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{QZDL_APP_KEY, "leave_task",
                                                     R"({"code":-105,"msg":"version id nullptr"})"}));
}

// A plain TEST, since the fixture's member always uses the default constructor. Both paths that
// normally report events, a refused task creation and a full start, must give the same results
// with no event library to call.
TEST(ExportsWithoutEventLibraryTest, WorksWithoutTheEventLibrary) {
  SdkLibrary sdk(false);
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKDownloadWithPatch)(nullptr, nullptr, nullptr, false, false, nullptr), -105);
  std::string root = sdk.MakeFolder("root").string();
  std::string init = nlohmann::json{{"downloadPath", root}}.dump();
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  EXPECT_EQ(sdk.WaitForState(100), 100);
  EXPECT_TRUE(sdk.EventCalls().empty());
}

}  // namespace
}  // namespace qzdl_test
