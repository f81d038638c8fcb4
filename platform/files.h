#pragma once
// Files and directories with their error conditions. Every operation returns
// 0 or the errno value of its failure; the program maps those to its own
// error codes (files/files.h, FileErrorCodeFor).
//
// Reading opens regular files only: a directory fails with EISDIR, anything
// else that is not a regular file (a FIFO, a device, a socket) with
// EOPNOTSUPP, so that no read can block or run forever.
//
// Writing never truncates the file it replaces: CreateTemporary makes a new,
// uniquely named file in the directory of the target, and Rename puts it in
// the target's place once all of it is written and synced.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct DirEntry {
  std::string name;
  bool directory = false;
  bool hidden = false;  // a dot file (".", ".." included)
};

enum class FileKind { Regular, Directory, Other };

struct FileInfo {
  FileKind kind = FileKind::Regular;
  bool writable = false;  // the caller may write it (regular files only)
  int writeError = 0;     // why not: EACCES, or EROFS for a read-only file system
};

class Files {
 public:
  virtual ~Files() = default;

  // What is at `path`, following symbolic links.
  virtual int Stat(const std::string& path, FileInfo& info) = 0;

  virtual int OpenRead(const std::string& path, int& handle) = 0;
  // As OpenRead, but the name exactly as given and never through a symbolic
  // link (ELOOP): for files that another program writes for this one.
  virtual int OpenReadNoLinks(const std::string& path, int& handle) = 0;
  // Up to `size` bytes; `got` is 0 at the end of the file.
  virtual int Read(int handle, char* data, size_t size, size_t& got) = 0;
  // The handle is released even when the close reports a failure.
  virtual int Close(int handle) = 0;

  // A new empty file, open for writing, in the directory of `target`, with the
  // permissions a plain create of `target` would give (or those of `target`
  // when it exists). `temporary` receives its name.
  virtual int CreateTemporary(const std::string& target, int& handle, std::string& temporary) = 0;
  // All `size` bytes, or a failure.
  virtual int Write(int handle, const char* data, size_t size) = 0;
  // Data on the disk.
  virtual int Sync(int handle) = 0;
  // Replaces `to` (the file a symbolic link names, when `to` is one).
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Remove(const std::string& path) = 0;

  // Every entry of a directory, in the order the file system gives them.
  virtual int ListDirectory(const std::string& directory, std::vector<DirEntry>& entries) = 0;
  // Whether `name` matches `pattern`, in which only "*" and "?" are wildcards.
  virtual bool MatchName(const std::string& pattern, const std::string& name) = 0;
  // Bytes free for the user on the disk that holds `directory`.
  virtual int FreeSpace(const std::string& directory, uint64_t& bytes) = 0;
  virtual int CurrentDirectory(std::string& path) = 0;
  // A name (or path) as the screen shows it, in CP437 codes.
  virtual std::string ShownName(const std::string& name) { return name; }
  // The other way: a name as typed (CP437 codes) as the file system names
  // it, for every operation above.
  virtual std::string SystemName(const std::string& typed) { return typed; }
};

// The Linux file system (platform/real/real_files.cpp).
class RealFiles : public Files {
 public:
  RealFiles() = default;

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
  std::string ShownName(const std::string& name) override;  // names are UTF-8
  std::string SystemName(const std::string& typed) override;
};

}  // namespace platform
