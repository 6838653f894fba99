// qzdl: a command-line host of the download engine. It initialises the library with a download folder,
// asks for one download task (a JSON file list) or one update task (total files and patch info of an
// installation), prints state, sizes and speed while it runs, finishes the task when its files are in
// place, and exits 0; an error state ends it with 2. With --patch-root the files of a download that name
// a "patchUrl" and a "baseFile" under that folder are fetched as patches and applied.
//
//   qzdl --download-path DIR --version ID --files LIST.json --dest DIR [--unzip] [--patch-root DIR]
//        [--speed-limit BYTES_PER_SECOND] [--task-size N] [--timeout SECONDS]
//   qzdl --download-path DIR --version ID --dest INSTALLATION --total-files TOTAL.json
//        --patch-info PATCHES.json --file-url-prefix URL --patch-url-prefix URL [--base-paths BASES.json]
//        [--md5-mode N] [--speed-limit ...] [--task-size N] [--timeout SECONDS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "qzdownloadsdk.h"

namespace {

constexpr int kSdkReady = 100;
constexpr int kStateDecompressed = 105;
constexpr int kStateCompleted = 111;

struct Options {
  std::string download_path;
  std::string version;
  std::string files_json;
  std::string dest;
  std::string patch_root;  // empty: no patches
  bool unzip = false;
  // An update task when total_files is set (interface version 2, or 3 with an MD5 mode).
  std::string total_files;
  std::string patch_info;
  std::string base_paths;
  std::string file_url_prefix;
  std::string patch_url_prefix;
  int md5_mode = -1;
  long long speed_limit = 0;
  int task_size = 1;
  int timeout_seconds = 600;
};

void Usage() {
  std::cerr << "usage: qzdl --download-path DIR --version ID --files LIST.json --dest DIR [--unzip]\n"
               "            [--patch-root DIR] [--speed-limit BYTES_PER_SECOND] [--task-size N]\n"
               "            [--timeout SECONDS]\n"
               "       qzdl --download-path DIR --version ID --dest INSTALLATION --total-files TOTAL.json\n"
               "            --patch-info PATCHES.json --file-url-prefix URL --patch-url-prefix URL\n"
               "            [--base-paths BASES.json] [--md5-mode N] [--speed-limit ...] [--timeout ...]\n";
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  std::map<std::string, std::string> values;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key == "--unzip") {
      options.unzip = true;
    } else if (key.rfind("--", 0) == 0 && i + 1 < argc) {
      values[key] = argv[++i];
    } else {
      return false;
    }
  }
  try {
    options.download_path = values.at("--download-path");
    options.version = values.at("--version");
    options.dest = values.at("--dest");
    auto read = [&](const char* key, std::string& out) {
      if (ReadFile(values.at(key), out)) return true;
      std::cerr << "qzdl: cannot read " << values.at(key) << "\n";
      return false;
    };
    if (values.count("--total-files")) {
      if (!read("--total-files", options.total_files) || !read("--patch-info", options.patch_info))
        return false;
      if (values.count("--base-paths") && !read("--base-paths", options.base_paths)) return false;
      options.file_url_prefix = values.at("--file-url-prefix");
      options.patch_url_prefix = values.at("--patch-url-prefix");
      if (values.count("--md5-mode")) options.md5_mode = std::stoi(values["--md5-mode"]);
    } else if (!read("--files", options.files_json)) {
      return false;
    }
    if (values.count("--patch-root")) options.patch_root = values["--patch-root"];
    if (values.count("--speed-limit")) options.speed_limit = std::stoll(values["--speed-limit"]);
    if (values.count("--task-size")) options.task_size = std::stoi(values["--task-size"]);
    if (values.count("--timeout")) options.timeout_seconds = std::stoi(values["--timeout"]);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Escapes a text for a JSON string literal.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string TaskInfo(int64_t task_id) {
  char* info = QZDLSDKGetTaskInfo(task_id);
  std::string text = info ? info : "";
  QZDLSDKFree(info);
  return text;
}

bool IsErrorState(int state) { return (state >= 202 && state <= 210) || (state >= 301 && state <= 308); }

double Megabytes(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 1;
  }

  std::string init = "{\"downloadPath\":" + JsonText(options.download_path) +
                     ",\"taskSize\":" + std::to_string(options.task_size) + "}";
  if (int result = QZDLSDKInit(init.c_str()); result != 0) {
    std::cerr << "qzdl: init failed with " << result << "\n";
    return 1;
  }
  // The library reads its task store on its own thread first.
  while (QZDLSDKGetSDKState() != kSdkReady) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (options.speed_limit > 0) QZDLSDKDownloadSpeedLimit(options.speed_limit);

  int64_t task_id = 0;
  if (options.total_files.empty()) {
    task_id =
        QZDLSDKDownloadWithPatch(options.version.c_str(), options.files_json.c_str(), options.dest.c_str(),
                                 options.unzip, !options.patch_root.empty(), options.patch_root.c_str());
  } else if (options.md5_mode < 0) {
    task_id = QZDLSDKUpdateV2(options.version.c_str(), options.base_paths.c_str(), options.dest.c_str(),
                              options.file_url_prefix.c_str(), options.patch_url_prefix.c_str(),
                              options.total_files.c_str(), options.patch_info.c_str());
  } else {
    task_id = QZDLSDKUpdateV3(options.version.c_str(), options.base_paths.c_str(), options.dest.c_str(),
                              options.file_url_prefix.c_str(), options.patch_url_prefix.c_str(),
                              options.total_files.c_str(), options.patch_info.c_str(), options.md5_mode);
  }
  if (task_id <= 0) {
    std::cerr << "qzdl: request refused with " << task_id << "\n";
    return 1;
  }
  std::cout << "task " << task_id << " started" << std::endl;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int last_state = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int state = QZDLSDKGetTaskState(task_id);
    long long total = QZDLSDKGetTotalDownloadSize(task_id);
    if (state == 112) {
      long long done = QZDLSDKGetDownloadedSize(task_id);
      long long speed = QZDLSDKGetDownloadSpeed(task_id);
      std::printf("downloading %8.2f / %8.2f MiB  %8.2f MiB/s\n", Megabytes(done), Megabytes(total),
                  Megabytes(speed));
    } else if (state == 104) {
      int progress = QZDLSDKGetDecompressedProgress(task_id);
      std::printf("unpacking   %6.2f %%\n", progress / 100.0);
    } else if (state != last_state) {
      std::printf("state %d\n", state);
    }
    std::fflush(stdout);
    last_state = state;

    if (state == kStateDecompressed) {
      int finished = QZDLSDKFinish(task_id);
      std::cout << "files in place under " << options.dest << "; finish returned " << finished << std::endl;
      return finished == 0 ? 0 : 2;
    }
    if (state == kStateCompleted || state == -100) {
      std::cout << "task finished" << std::endl;
      return 0;
    }
    if (IsErrorState(state)) {
      std::cerr << "qzdl: task stopped with error state " << state << ": " << TaskInfo(task_id) << "\n";
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  std::cerr << "qzdl: timed out; task information " << TaskInfo(task_id) << "\n";
  QZDLSDKPause(task_id);
  return 2;
}
