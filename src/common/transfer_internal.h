// What the three parts of the file-clipboard extension share beyond transfer.h: transfer.cpp
// (the messages and the names), transfer_receive.cpp (the receiver) and transfer_send.cpp
// (the sender). Not for use outside them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace veralume::transfer {

// No numbered name up to MAX_NUMBERED_COPIES is free; the receiver refuses the entry.
class TooManyCopies : public std::runtime_error {
 public:
  TooManyCopies() : std::runtime_error("too many files with this name") {}
};

// The pieces of a name between "/" and backslash separators, empty pieces included.
std::vector<std::string> split_components(std::string_view name);

// errno as an error code, or io_error when errno is 0.
std::error_code last_error();

// Stem and suffix of a base name: the suffix runs from the last dot when the text before it
// holds something other than dots.
std::pair<std::string, std::string> split_suffix(const std::string& base);

}  // namespace veralume::transfer
