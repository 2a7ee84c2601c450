// SPDX-License-Identifier: Apache-2.0
// A directory of its own for a test's files, removed with what it holds.
#ifndef DLT645_TESTS_GATEWAY_TEMP_DIR_H
#define DLT645_TESTS_GATEWAY_TEMP_DIR_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") +
                          "/dlt645-gateway-test.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to NAME in the directory with `mode`; returns its path.
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) const {
    const std::string file = path_ + "/" + name;
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
    }
    chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::string path_;
};

#endif
