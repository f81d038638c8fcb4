#pragma once
// An in-memory file system for tests. It starts with one empty directory,
// /work, which is the current directory. Tests add files, directories and
// devices, write-protect directories, limit the free space, and make the nth
// call of any operation fail with a chosen errno value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

class ScriptedFiles : public Files {
 public:
  enum class Op {
    Stat, OpenRead, Read, Close, CreateTemporary, Write, Sync, Rename, Remove,
    ListDirectory, FreeSpace, CurrentDirectory, Count
  };

  ScriptedFiles();

  // Paths are absolute or relative to the current directory. Parents are made
  // as needed.
  void AddFile(const std::string& path, const std::string& content);
  void AddDirectory(const std::string& path);
  // Something that is neither a file nor a directory (a FIFO or a device).
  void AddDevice(const std::string& path);
  // A symbolic link to a file: read through it, it gives the file's content
  // as it is now.
  void AddLink(const std::string& path, const std::string& target);
  // No entry may be created, replaced or removed in the directory: those
  // operations fail with `error` (EROFS for a write-protected disk, EACCES
  // for permission bits).
  void WriteProtect(const std::string& directory, int error);
  // A regular file that the user may read but not write.
  void MakeReadOnly(const std::string& path);
  // Writes past this many bytes in all fail with ENOSPC (removals give space back).
  void SetFreeSpace(uint64_t bytes) { free_ = bytes; }
  void SetCurrentDirectory(const std::string& path);
  // The `nth` call of `op` from now on fails with `error`.
  void FailAt(Op op, int nth, int error);

  std::optional<std::string> Content(const std::string& path) const;
  bool Exists(const std::string& path) const;
  // The names in a directory, in the order they were made.
  std::vector<std::string> Names(const std::string& directory) const;
  int OpenHandles() const { return static_cast<int>(open_.size()); }
  int Calls(Op op) const { return calls_[static_cast<int>(op)]; }

  int Stat(const std::string& path, FileInfo& info) override;
  int OpenRead(const std::string& path, int& handle) override;
  int OpenReadNoLinks(const std::string& path, int& handle) override;
  int Read(int handle, char* data, size_t size, size_t& got) override;
  int Close(int handle) override;
  int CreateTemporary(const std::string& target, int& handle, std::string& temporary) override;
  int Write(int handle, const char* data, size_t size) override;
  int Sync(int handle) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Remove(const std::string& path) override;
  int ListDirectory(const std::string& directory, std::vector<DirEntry>& entries) override;
  bool MatchName(const std::string& pattern, const std::string& name) override;
  int FreeSpace(const std::string& directory, uint64_t& bytes) override;
  int CurrentDirectory(std::string& path) override;

 private:
  struct Node {
    FileKind kind = FileKind::Regular;
    std::string content;
    bool readOnly = false;   // a file that may not be written
    bool link = false;       // a symbolic link to a file
    int protectError = 0;    // a directory that may not be changed
    uint64_t order = 0;      // for listings in order of creation
  };
  struct Handle {
    std::string path;
    bool writing = false;
    size_t position = 0;
  };

  // Absolute path without ".", ".." or empty parts; "" when a part is too long.
  std::string Absolute(const std::string& path) const;
  static std::string Parent(const std::string& absolute);
  // 0 when every directory above `absolute` exists; else ENOENT or ENOTDIR.
  int CheckParents(const std::string& absolute) const;
  int Resolve(const std::string& path, std::string& absolute) const;
  Node& Make(const std::string& absolute, FileKind kind);
  // Counts the call and gives the injected failure for it, if any.
  int Injected(Op op);

  std::map<std::string, Node> nodes_;
  std::map<int, Handle> open_;
  std::string cwd_ = "/work";
  uint64_t free_ = uint64_t(1) << 30;
  uint64_t next_order_ = 0;
  int next_handle_ = 3;
  int next_temporary_ = 1;
  int calls_[static_cast<int>(Op::Count)] = {};
  std::multimap<int, std::pair<int, int>> failures_;  // op -> (call number, errno)
};

// "*" and "?" matching, the rule that MatchName follows.
bool WildcardMatch(const std::string& pattern, const std::string& name);

}  // namespace platform
