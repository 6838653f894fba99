// A new list sent for a version whose task was restored Paused: the task keeps what it has of the files
// it knew, drops the others with their partial files, and completes; a refused merge, of files or of
// folders, leaves it Paused. Against nginx on the loopback.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/nginx_server.h"
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int DOWNLOADING = 112;
constexpr int DECOMPRESSED = 105;
constexpr int PAUSED = 113;

class RoadMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first_->loaded()) << first_->load_error();
    www_ = first_->MakeFolder("www");
    root_ = first_->MakeFolder("downloads");
    out_ = first_->folder() / "out";
    QZDL::test::NginxServer::Options options;
    options.limit_rate = "1m";  // slow: a pause after a quarter of the bytes finds both files partial
    nginx_ = std::make_unique<QZDL::test::NginxServer>(first_->MakeFolder("nginx"), www_, options);
  }

  static void Init(const SdkLibrary& sdk, const fs::path& root, int task_size = 1) {
    const std::string init = json{{"downloadPath", root.string()}, {"taskSize", task_size}}.dump();
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk.WaitForState(100), 100);
  }

  // Loads a second instance of the library on the same download root: the stored task comes back Paused.
  const SdkLibrary& Restart(int task_size = 1) {
    first_->Unload();
    second_ = std::make_unique<SdkLibrary>();
    EXPECT_TRUE(second_->loaded()) << second_->load_error();
    Init(*second_, root_, task_size);
    return *second_;
  }

  // The stored files of the only task: URL -> local file.
  std::map<std::string, fs::path> StoredLocalFiles() const {
    std::map<std::string, fs::path> files;
    const json store = road::ReadStore(root_);
    if (!store.is_array() || store.size() != 1) return files;
    const std::string folder = store[0].value("version_id", std::string());
    for (const json& f : store[0]["file_list"])
      files[f.value("url", std::string())] = root_ / folder / f.value("download_path", std::string());
    return files;
  }

  std::unique_ptr<SdkLibrary> first_ = std::make_unique<SdkLibrary>();
  std::unique_ptr<SdkLibrary> second_;
  fs::path www_;
  fs::path root_;
  fs::path out_;
  std::unique_ptr<QZDL::test::NginxServer> nginx_;
};

TEST_F(RoadMergeTest, ARestoredTaskMergedWithANewListKeepsWhatItKnewAndDropsTheRest) {
  const std::map<std::string, std::string> bytes = {{"a.bin", QZDL::test::RandomBytes(3000000, 1)},
                                                    {"c.bin", QZDL::test::RandomBytes(3000000, 3)},
                                                    {"d.bin", QZDL::test::RandomBytes(20000, 4)}};
  for (const auto& [name, content] : bytes) road::WriteFile(www_ / name, content);
  Init(*first_, root_);
  const std::string first_list = road::FileListJson(
      {{nginx_->Url("/a.bin?token=1"), 3000000, 1, "a.bin"}, {nginx_->Url("/c.bin"), 3000000, 3, "c.bin"}});
  const int64_t task = SDK_FN(*first_, QZDLSDKDownload)("merge", first_list.c_str(), out_.c_str(), false);
  ASSERT_GT(task, 0);
  ASSERT_TRUE(
      road::WaitUntil([&] { return SDK_FN(*first_, QZDLSDKGetDownloadedSize)(task) > 1500000; }, 20000));
  ASSERT_EQ(SDK_FN(*first_, QZDLSDKPause)(task), 0);
  ASSERT_EQ(road::PollTaskState(*first_, task, {PAUSED}, 20000).last, PAUSED);

  const SdkLibrary& sdk = Restart();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(task), PAUSED);
  std::map<std::string, fs::path> before = StoredLocalFiles();
  const fs::path a_local = before[nginx_->Url("/a.bin?token=1")];
  const fs::path c_local = before[nginx_->Url("/c.bin")];
  const int64_t a_on_disk = road::FileSize(a_local);
  ASSERT_GT(a_on_disk, 0);
  ASSERT_LT(a_on_disk, 3000000);
  ASSERT_GT(road::FileSize(c_local), 0);

  // a.bin comes with another query (the same file), c.bin is gone, d.bin is new.
  const std::string merged = road::FileListJson(
      {{nginx_->Url("/a.bin?token=2"), 3000000, 1, "a.bin"}, {nginx_->Url("/d.bin"), 20000, 4, "d.bin"}});
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKDownload)("merge", merged.c_str(), out_.c_str(), false), task);
  const road::StateTrace trace = road::PollTaskState(sdk, task, {DECOMPRESSED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk, task);
  EXPECT_EQ(trace.seen.front(), DOWNLOADING) << road::Describe(trace.seen);
  EXPECT_TRUE(ReadFile(out_ / "a.bin") == bytes.at("a.bin"));
  EXPECT_TRUE(ReadFile(out_ / "d.bin") == bytes.at("d.bin"));
  EXPECT_FALSE(fs::exists(out_ / "c.bin"));
  EXPECT_FALSE(fs::exists(c_local)) << "the dropped file's partial bytes are removed";
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTotalDownloadSize)(task), 3020000);
  // a.bin went on from its bytes on disk, under its local name.
  std::vector<std::string> a_ranges;
  std::string log;
  for (const QZDL::test::AccessRecord& r : nginx_->AccessLog()) {
    if (r.uri.rfind("/a.bin", 0) == 0) a_ranges.push_back(r.range);
    log += r.uri + " " + std::to_string(r.status) + " " + r.range + "\n";
  }
  ASSERT_EQ(a_ranges.size(), 2u) << log;
  EXPECT_EQ(a_ranges[0], "-");
  EXPECT_EQ(a_ranges[1], "bytes=" + std::to_string(a_on_disk) + "-");
  EXPECT_EQ(StoredLocalFiles().count(nginx_->Url("/c.bin")), 0u);
  EXPECT_EQ(StoredLocalFiles()[nginx_->Url("/a.bin?token=2")], a_local);
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKFinish)(task), 0);
}

TEST_F(RoadMergeTest, RefusedMergesLeaveTheRestoredTaskAsItWas) {
  road::WriteFile(www_ / "a.bin", QZDL::test::RandomBytes(3000000, 5));
  const fs::path installed = first_->MakeFolder("installed");
  fs::create_directories(installed / "game");
  Init(*first_, root_, 2);
  const std::string list = road::FileListJson({{nginx_->Url("/a.bin"), 3000000, 1, "a.bin"}});
  const int64_t task = SDK_FN(*first_, QZDLSDKDownload)("refused", list.c_str(), out_.c_str(), false);
  ASSERT_GT(task, 0);
  ASSERT_EQ(SDK_FN(*first_, QZDLSDKPause)(task), 0);
  ASSERT_EQ(road::PollTaskState(*first_, task, {PAUSED}, 20000).last, PAUSED);
  // A folder task of another version, paused too (the file task is the older one and stays).
  const std::string folders =
      json::array(
          {{{"patchUrl", nginx_->Url("/game.hdiff")}, {"patchSize", 100}, {"folderId", 1}, {"path", "game"}}})
          .dump();
  const int64_t folder_task =
      SDK_FN(*first_, QZDLSDKDownloadWithFolderPatch)("refused", installed.c_str(), folders.c_str());
  ASSERT_GT(folder_task, 0);
  // The folder patch is not served: the task pauses itself with 205.
  ASSERT_EQ(road::PollTaskState(*first_, folder_task, {205}, 20000).last, 205);

  const SdkLibrary& sdk = Restart(2);
  const std::vector<int64_t> restored = {task, folder_task};
  for (int64_t id : restored) EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(id), PAUSED) << id;

  // An entry with a negative size: -104, the task stays Paused with 113.
  const std::string bad =
      R"([{"url":")" + nginx_->Url("/a.bin") + R"(","size":-1,"fileId":1,"path":"a.bin"}])";
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKDownload)("refused", bad.c_str(), out_.c_str(), false), -104);
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(task), PAUSED);
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKResume)(task), 0) << "still a paused task that resumes";
  EXPECT_EQ(road::PollTaskState(sdk, task, {DECOMPRESSED}, 60000).last, DECOMPRESSED);

  // A folder list that is not JSON, or whose sizes overflow: -115, and the folder task stays a paused task
  // that resumes and takes a readable list.
  const std::string overflowing =
      json::array(
          {{{"patchUrl", nginx_->Url("/x.hdiff")}, {"patchSize", INT64_MAX}, {"folderId", 2}, {"path", "x"}},
           {{"patchUrl", nginx_->Url("/y.hdiff")}, {"patchSize", 1}, {"folderId", 3}, {"path", "y"}}})
          .dump();
  for (const std::string& unreadable : {std::string("[{not json"), overflowing}) {
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKDownloadWithFolderPatch)("refused", installed.c_str(), unreadable.c_str()),
              -115);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(folder_task), PAUSED);
  }
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKResume)(folder_task), 0);
  EXPECT_EQ(road::PollTaskState(sdk, folder_task, {205}, 20000).last, 205) << "the patch is still not served";
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKDownloadWithFolderPatch)("refused", installed.c_str(), folders.c_str()),
            folder_task);
}

}  // namespace
}  // namespace qzdl_test
