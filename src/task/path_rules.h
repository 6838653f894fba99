#pragma once
// The rules every path of a task passes, one function per rule: at creation for the host's input and when
// the task store is read for what it holds, so that a store edited by hand can never name more than a
// host could. Names are judged from their text alone; only a folder that must lie outside the download
// root is compared with it on the file system. Stateless, but for the set of local names one request
// collects; any thread.

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result_codes.h"
#include "common/utils.h"

namespace QZDL {

// Text that may become a path: valid UTF-8 without a NUL (the system would see a shorter path than the
// one checked).
bool IsPathText(std::string_view text);

// One name directly inside a folder: path text, not empty, no separator ('/' or '\'), not "." or "..",
// no root name. Decided from the text, never through the file system, so the answer is the same whatever
// happens meanwhile to a folder of that name.
bool IsPlainName(std::string_view text);

// false when the path (either separator) is absolute or climbs out of its base with "..";
// raises std::system_error for text that is not path text.
bool StaysInsideBase(const std::string& relative_utf8);

// A version id (with or without its kind's suffix) names a folder directly in the download root: 0 or
// -105. A clean cancel deletes that folder, so no other name may become a task.
int CheckVersionId(const std::string& version_id);

// The folder a task puts its files into: 0 and the path in *path, -107 when it is empty or no path text,
// -112 when it lies inside the download root or is the root.
int CheckDecompressPath(const std::string& text, const FilePath& download_root, FilePath* path);

// The folder of a task's base files: 0 and the path in *path (empty for an empty text that is allowed),
// -112 when it is required and empty, no path text, or inside the download root.
int CheckRootPath(const std::string& text, bool required, const FilePath& download_root, FilePath* path);

// Whether path names folder itself or something below it, judged from the two texts (no ".." part);
// links the user made there are followed later like any folder.
bool LiesWithin(const FilePath& folder, const FilePath& path);

// A relative name of a file inside its folder (an update's target or base file): no NUL, not
// absolute, does not climb out with "..", and names more than the folder itself ("." or "a/.." do not).
// Either separator counts; raises std::system_error for text that is not UTF-8.
bool NamesFileInside(const std::string& name);

// Whether the local name a new file made from its URL (QZDL_File::GetDownloadPath) is one plain name in
// the task folder, as the store requires it when the task is restored; logged with the URL when not.
bool HasPlainDownloadName(const std::string& download_path, const std::string& url);

// Whether a patch file's local name, the last part of its patch URL, is path text: a NUL would cut it
// short, so that two patches could be written to one file.
bool HasPatchNameText(const std::string& patch_url);

// The text an update file's local name is made from instead of its URL: update names are relative paths
// in either style, so here as in their checks `\` counts as `/`, and the local name is the last part
// by either separator (a plain name that the store restores).
std::string UpdateLocalNameSource(std::string url);

// The local name a file is written to in the task folder is the last part of its URL, the seconds of its
// creation and its file id. The seconds are the same for every entry of one request, so two entries
// share a local file when these two parts are equal: this key, "<last part>_<file id>".
std::string LocalNameKey(const std::string& url, int32_t file_id);
// The key of a local name already made ("<last part>_<seconds>_<file id>"): the name without its
// seconds; a name of another form is its own key.
std::string LocalNameKeyOf(const std::string& download_path);

// The local names the entries of one request are written to. Add answers false, logging both entries,
// when an earlier entry of another URL already took the name; entry is the entry's URL without the
// query (entries of one such URL are one file of the task). Two entries written to one file would
// overwrite each other, so such a request is refused.
class LocalNames {
 public:
  bool Add(const std::string& key, const std::string& entry);

 private:
  std::unordered_map<std::string, std::string> taken_;
};

// A file's relative path under the decompress path: 0, -111 when it is empty or holds a NUL, -104 when it
// is not UTF-8 or leaves its base.
int CheckFilePath(const std::string& text);

// A folder the cleanup empties, named relative to its root or absolute: 0 and the folder in *folder, or
// -116 when the text is no path text, climbs out of the root with ".." (relative), does not lie inside the
// root by its normalised text (absolute), or names the download root or a folder inside it (after links:
// the library's own files are never the host's to tidy).
int CheckCleanupFolder(const std::string& text, const FilePath& root, const FilePath& download_root,
                       FilePath* folder);

}  // namespace QZDL
