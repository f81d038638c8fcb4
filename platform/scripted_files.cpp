/*
 * Simulates a file system in memory and fails chosen calls on request. Files, directories and
 * devices are nodes in one map keyed by normalised absolute path. Set-up calls such as AddFile
 * change that map directly, while the file operations first ask Injected for a scheduled error,
 * then usually resolve the path, and return 0 or an errno value. Open handles store a path and
 * look the node up again at each use, so Rename has to update them. Written bytes come out of the
 * shared counter free_.
 */
#include "platform/scripted_files.h"

#include <algorithm>
#include <cerrno>

#include "contract/dos_names.h"

namespace platform {

namespace {
constexpr size_t kNameMax = 255;
}  // namespace

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  // Greedy with one backtrack point: the last "*" seen. Letter case does not
  // count, as in the real file system's matching.
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Try the star with no characters first, and remember where to resume if that fails.
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      // Let the star take one more character and retry. For "*ab" on "aab", the "b" fails against
      // the second "a", so matching restarts there and succeeds.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

ScriptedFiles::ScriptedFiles() {
  nodes_["/"].kind = FileKind::Directory;
  AddDirectory(cwd_);
}

// Works on the text alone, without looking at nodes_: with "/x" as current directory, "a//../b/."
// becomes "/x/b". A ".." at the root is dropped. An empty result means that a component was longer
// than kNameMax, which Resolve reports as ENAMETOOLONG.
std::string ScriptedFiles::Absolute(const std::string& path) const {
  const std::string full = !path.empty() && path[0] == '/' ? path : cwd_ + "/" + path;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part.size() > kNameMax) return "";
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string ScriptedFiles::Parent(const std::string& absolute) {
  size_t slash = absolute.rfind('/');
  return slash == 0 ? "/" : absolute.substr(0, slash);
}

// Recurses up to the root before testing, so the error comes from the highest bad component: if
// "/f" is a regular file, "/f/x/y" gives ENOTDIR, not ENOENT for the missing "/f/x". The last
// component itself is not checked.
int ScriptedFiles::CheckParents(const std::string& absolute) const {
  if (absolute == "/") return 0;
  const std::string parent = Parent(absolute);
  if (int e = CheckParents(parent)) return e;
  auto it = nodes_.find(parent);
  if (it == nodes_.end()) return ENOENT;
  return it->second.kind == FileKind::Directory ? 0 : ENOTDIR;
}

int ScriptedFiles::Resolve(const std::string& path, std::string& absolute) const {
  if (path.empty()) return ENOENT;
  absolute = Absolute(path);
  if (absolute.empty()) return ENAMETOOLONG;
  return CheckParents(absolute);
}

// Creates missing parents first, so they get lower order numbers than the entry. An existing node
// gets the new kind and a new number, which moves it to the end of listings, but keeps its other
// fields.
ScriptedFiles::Node& ScriptedFiles::Make(const std::string& absolute, FileKind kind) {
  if (absolute != "/") {
    const std::string parent = Parent(absolute);
    if (!nodes_.count(parent)) Make(parent, FileKind::Directory);
  }
  Node& node = nodes_[absolute];
  node.kind = kind;
  node.order = next_order_++;
  return node;
}

void ScriptedFiles::AddFile(const std::string& path, const std::string& content) {
  Make(Absolute(path), FileKind::Regular).content = content;
}

void ScriptedFiles::AddDirectory(const std::string& path) {
  const std::string absolute = Absolute(path);
  auto it = nodes_.find(absolute);
  // An existing directory is left alone, which keeps its place in listings.
  if (it == nodes_.end() || it->second.kind != FileKind::Directory) Make(absolute, FileKind::Directory);
}

void ScriptedFiles::AddDevice(const std::string& path) { Make(Absolute(path), FileKind::Other); }

void ScriptedFiles::AddLink(const std::string& path, const std::string& target) {
  Node& node = Make(Absolute(path), FileKind::Regular);
  // The target's content is copied now, so later changes to the target do not show through the
  // link. A target that is not a regular file gives an empty one.
  node.content = Content(target).value_or("");
  node.link = true;
}

void ScriptedFiles::WriteProtect(const std::string& directory, int error) {
  AddDirectory(directory);
  // Applies to creating, renaming and removing entries directly in this directory, not in its
  // subdirectories. Write does not check it.
  nodes_[Absolute(directory)].protectError = error;
}

void ScriptedFiles::MakeReadOnly(const std::string& path) { nodes_[Absolute(path)].readOnly = true; }

void ScriptedFiles::SetCurrentDirectory(const std::string& path) {
  AddDirectory(path);
  cwd_ = Absolute(path);
}

void ScriptedFiles::FailAt(Op op, int nth, int error) {
  const int i = static_cast<int>(op);
  // nth counts from the calls already made: after three calls, nth 1 fails the fourth.
  failures_.insert({i, {calls_[i] + nth, error}});
}

// Operations call this before their own checks, so calls that go on to fail for another reason are
// counted too. Each scheduled failure is erased as it fires and so happens once.
int ScriptedFiles::Injected(Op op) {
  const int i = static_cast<int>(op);
  const int call = ++calls_[i];
  auto [first, last] = failures_.equal_range(i);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == call) {
      int error = it->second.second;
      failures_.erase(it);
      return error;
    }
  }
  return 0;
}

std::optional<std::string> ScriptedFiles::Content(const std::string& path) const {
  auto it = nodes_.find(Absolute(path));
  if (it == nodes_.end() || it->second.kind != FileKind::Regular) return std::nullopt;
  return it->second.content;
}

bool ScriptedFiles::Exists(const std::string& path) const { return nodes_.count(Absolute(path)) != 0; }

std::vector<std::string> ScriptedFiles::Names(const std::string& directory) const {
  const std::string dir = Absolute(directory);
  std::vector<std::pair<uint64_t, std::string>> found;
  // The root is its own Parent, so without the first test it would be listed inside itself.
  for (const auto& [path, node] : nodes_)
    if (path != "/" && Parent(path) == dir) found.push_back({node.order, path.substr(path.rfind('/') + 1)});
  // The order number comes first in each pair, so names come out by that number, not
  // alphabetically.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(f.second);
  return names;
}

int ScriptedFiles::Stat(const std::string& path, FileInfo& info) {
  if (int e = Injected(Op::Stat)) return e;
  std::string abs;
  if (int e = Resolve(path, abs)) return e;
  auto it = nodes_.find(abs);
  if (it == nodes_.end()) return ENOENT;
  info.kind = it->second.kind;
  // Resolve has already found the parent, so this lookup adds no node. Only EROFS makes the files
  // inside unwritable; another protection error leaves them as they are.
  const bool readOnlyDisk = nodes_[Parent(abs)].protectError == EROFS;
  info.writable = it->second.kind == FileKind::Regular && !it->second.readOnly && !readOnlyDisk;
  // EROFS takes precedence when the file is also marked read-only.
  info.writeError = info.kind != FileKind::Regular || info.writable ? 0
                    : readOnlyDisk                                 ? EROFS
                                                                   : EACCES;
  return 0;
}

int ScriptedFiles::OpenRead(const std::string& path, int& handle) {
  if (int e = Injected(Op::OpenRead)) return e;
  std::string abs;
  if (int e = Resolve(path, abs)) return e;
  auto it = nodes_.find(abs);
  if (it == nodes_.end()) return ENOENT;
  if (it->second.kind == FileKind::Directory) return EISDIR;
  if (it->second.kind != FileKind::Regular) return EOPNOTSUPP;
  handle = next_handle_++;
  open_[handle] = Handle{abs, false, 0};
  return 0;
}

int ScriptedFiles::OpenReadNoLinks(const std::string& path, int& handle) {
  auto it = nodes_.find(Absolute(path));
  // OpenRead counts this call itself; the link case below counts its own, so either way it is
  // counted once.
  if (it == nodes_.end() || !it->second.link) return OpenRead(path, handle);
  if (int e = Injected(Op::OpenRead)) return e;
  return ELOOP;
}

int ScriptedFiles::Read(int handle, char* data, size_t size, size_t& got) {
  if (int e = Injected(Op::Read)) return e;
  auto h = open_.find(handle);
  if (h == open_.end() || h->second.writing) return EBADF;
  auto it = nodes_.find(h->second.path);
  if (it == nodes_.end()) return EBADF;
  const std::string& content = it->second.content;
  // With 10 bytes of content, position 8 and size 4, this gives 2. At the end it gives 0 and the
  // call still succeeds. The inner min stops the unsigned subtraction from wrapping if the content
  // has become shorter than the position.
  got = std::min(size, content.size() - std::min(content.size(), h->second.position));
  std::copy_n(content.data() + h->second.position, got, data);
  h->second.position += got;
  return 0;
}

int ScriptedFiles::Close(int handle) {
  const int e = Injected(Op::Close);
  // The handle is released even when an error was injected, and an unknown handle reports EBADF
  // instead of that error.
  if (!open_.erase(handle)) return EBADF;
  return e;
}

// Puts the new file in the target's directory, whose protection therefore applies. The target
// itself need not exist. This is the source of writable handles.
int ScriptedFiles::CreateTemporary(const std::string& target, int& handle, std::string& temporary) {
  if (int e = Injected(Op::CreateTemporary)) return e;
  std::string abs;
  if (int e = Resolve(target, abs)) return e;
  const std::string dir = Parent(abs);
  if (int e = nodes_[dir].protectError) return e;
  std::string name;
  do {
    name = (dir == "/" ? "" : dir) + "/.orbeline-" + std::to_string(next_temporary_++);
  } while (nodes_.count(name));
  Make(name, FileKind::Regular);
  temporary = name;
  handle = next_handle_++;
  open_[handle] = Handle{name, true, 0};
  return 0;
}

int ScriptedFiles::Write(int handle, const char* data, size_t size) {
  if (int e = Injected(Op::Write)) return e;
  auto h = open_.find(handle);
  if (h == open_.end() || !h->second.writing) return EBADF;
  auto it = nodes_.find(h->second.path);
  if (it == nodes_.end()) return EBADF;
  // When space runs out, the part that fits is still written: with 3 bytes free, a write of 10
  // appends 3, leaves free_ at 0 and returns ENOSPC.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(free_, size));
  it->second.content.append(data, room);
  free_ -= room;
  return room < size ? ENOSPC : 0;
}

int ScriptedFiles::Sync(int handle) {
  if (int e = Injected(Op::Sync)) return e;
  // There is nothing to flush, so only the handle is checked.
  return open_.count(handle) ? 0 : EBADF;
}

int ScriptedFiles::Rename(const std::string& from, const std::string& to) {
  if (int e = Injected(Op::Rename)) return e;
  std::string src, dst;
  if (int e = Resolve(from, src)) return e;
  if (int e = Resolve(to, dst)) return e;
  auto it = nodes_.find(src);
  if (it == nodes_.end()) return ENOENT;
  if (int e = nodes_[Parent(src)].protectError) return e;
  if (int e = nodes_[Parent(dst)].protectError) return e;
  // Must come before the replacement below, which would count the file's own content as freed
  // space.
  if (src == dst) return 0;
  auto old = nodes_.find(dst);
  if (old != nodes_.end()) {
    if (old->second.kind == FileKind::Directory) return EISDIR;
    free_ += old->second.content.size();
  }
  // Copied before the erase, which invalidates the iterator. The node's order number and flags
  // move with it.
  Node moved = it->second;
  nodes_.erase(it);
  nodes_[dst] = moved;
  // Handles find their node by path, so one still open on the old name would otherwise get EBADF.
  for (auto& [id, h] : open_)
    if (h.path == src) h.path = dst;
  return 0;
}

int ScriptedFiles::Remove(const std::string& path) {
  if (int e = Injected(Op::Remove)) return e;
  std::string abs;
  if (int e = Resolve(path, abs)) return e;
  auto it = nodes_.find(abs);
  if (it == nodes_.end()) return ENOENT;
  if (it->second.kind == FileKind::Directory) return EISDIR;
  if (int e = nodes_[Parent(abs)].protectError) return e;
  // The space returns at once, even with a handle open; later reads or writes through that handle
  // give EBADF.
  free_ += it->second.content.size();
  nodes_.erase(it);
  return 0;
}

int ScriptedFiles::ListDirectory(const std::string& directory, std::vector<DirEntry>& entries) {
  if (int e = Injected(Op::ListDirectory)) return e;
  std::string abs;
  if (int e = Resolve(directory, abs)) return e;
  auto it = nodes_.find(abs);
  if (it == nodes_.end()) return ENOENT;
  if (it->second.kind != FileKind::Directory) return ENOTDIR;
  // Cleared only after the checks, so a failed call leaves the caller's list untouched.
  entries.clear();
  entries.push_back({".", true, true});
  entries.push_back({"..", true, true});
  for (const auto& name : Names(abs)) {
    // The root contributes an empty prefix, since "/" plus "/" would give a key that is not in the
    // map.
    const Node& node = nodes_.at((abs == "/" ? "" : abs) + "/" + name);
    entries.push_back({name, node.kind == FileKind::Directory, name[0] == '.'});
  }
  return 0;
}

bool ScriptedFiles::MatchName(const std::string& pattern, const std::string& name) {
  return WildcardMatch(pattern, name);
}

int ScriptedFiles::FreeSpace(const std::string& directory, uint64_t& bytes) {
  if (int e = Injected(Op::FreeSpace)) return e;
  std::string abs;
  if (int e = Resolve(directory, abs)) return e;
  if (!nodes_.count(abs)) return ENOENT;
  // One counter serves the whole tree, so the directory only has to exist.
  bytes = free_;
  return 0;
}

int ScriptedFiles::CurrentDirectory(std::string& path) {
  if (int e = Injected(Op::CurrentDirectory)) return e;
  path = cwd_;
  return 0;
}

}  // namespace platform
