#pragma once
// DOS file names ignore letter case and Linux names do not: a user who saved
// "mine" (written as mine.BUF) and now types mine.buf means that file. When a
// name to be read does not exist as typed, the one entry of its directory
// that differs from it only in ASCII letter case is taken instead; with none,
// or with several, the name stays as typed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ASCII letters in upper case, every other byte as it is.
constexpr char FoldCase(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

inline bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

inline std::optional<std::string> UniqueCaseMatch(std::string_view name,
                                                  const std::vector<std::string>& entries) {
  std::optional<std::string> found;
  for (const auto& e : entries) {
    if (!SameNameIgnoringCase(name, e)) continue;
    if (found) return std::nullopt;
    found = e;
  }
  return found;
}

// The directory part of a path ("." when it has none, "/" for the root).
inline std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path with its last part replaced by the one entry of `entries` (the
// names in that directory) that matches it but for case; nothing otherwise.
inline std::optional<std::string> CaseFoldedPath(const std::string& path,
                                                 const std::vector<std::string>& entries) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty()) return std::nullopt;
  auto match = UniqueCaseMatch(last, entries);
  if (!match) return std::nullopt;
  return dir + *match;
}

}  // namespace platform
