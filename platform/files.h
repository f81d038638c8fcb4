#pragma once
// Files and directories with their error conditions. Every operation returns
// 0 or the errno value of its failure; the program maps those to its own
// error codes. (Owned by the settings-file work; extend as needed.)
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct DirEntry {
  std::string name;
  bool directory = false;
  bool hidden = false;
};

class Files {
 public:
  virtual ~Files() = default;
};

class RealFiles : public Files {};

}  // namespace platform
