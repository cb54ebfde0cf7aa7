// ZIP archives made in memory for the tests of the West source.
#pragma once

#include <string>
#include <vector>

namespace korvane::testing {

struct ZipEntry {
  std::string name;     // may hold folders; ending in "/" makes a folder
  std::string content;
};

// The archive's bytes, entries in the order given; aborts on a libzip failure.
std::string makeZip(const std::vector<ZipEntry>& entries);

}  // namespace korvane::testing
