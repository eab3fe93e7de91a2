// Shared helpers of the file-transfer tests: parsing packed messages back, and listing trees.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/transfer.h"

namespace veralume::testing {

// A reader over a byte string that records every request.
struct ScriptedReader {
  Bytes data;
  std::size_t pos = 0;
  std::vector<std::size_t> requests;
  Bytes operator()(std::size_t n) {
    requests.push_back(n);
    if (n > data.size() - pos) throw std::runtime_error("end of stream");
    Bytes out(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return out;
  }
};

// Parses one whole packed message (type byte, op byte, body) and checks nothing is left over.
inline transfer::FileBody parse_message(const Bytes& msg) {
  if (msg.size() < 2) throw std::runtime_error("message too short");
  ScriptedReader r{Bytes(msg.begin() + 2, msg.end())};
  transfer::FileBody body = transfer::read_file_body(std::ref(r), msg[1]);
  if (r.pos != r.data.size()) throw std::runtime_error("trailing bytes in message");
  return body;
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry under `root` (links not followed), as "relative/path" with "/" for folders and
// "@" for links.
inline std::set<std::string> tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) rel += "@";
    else if (it->is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

}  // namespace veralume::testing
