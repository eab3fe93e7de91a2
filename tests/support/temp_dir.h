// A fresh temporary folder, removed with its contents on destruction.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace veralume::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "veralume-test") {
    // mkdtemp overwrites the six X in place, so they must end a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
  }
  ~TempDir() {
    // The error_code form does not throw on file system errors, which a destructor must not let
    // out.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  // A copy would remove the same folder a second time.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

}  // namespace veralume::testing
