#pragma once

#include <string>

namespace dvr::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  std::string operator/(const std::string& name) const {
    return dir + "/" + name;
  }

 private:
  std::string dir;
};

// Whole-file helpers for the small files tests write and read.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // empty when missing

}  // namespace dvr::test
