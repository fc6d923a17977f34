// A file's bytes, read back by a test in one read: taken a character at a time, an
// unoptimised sanitizer build spends most of a test reading its output back.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

// The whole of `file` as `Bytes` (std::string or std::vector<uint8_t>); empty when it
// cannot be read.
template <class Bytes = std::string>
Bytes FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? static_cast<size_t>(in.tellg()) : 0, 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace test_support
