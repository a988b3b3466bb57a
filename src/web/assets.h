#pragma once
// The files the pages are made of (src/web/assets), built into the program.

#include <cstddef>
#include <string>

namespace vorblin::web {

struct Asset {
  const char* name;
  const char* type;
  const unsigned char* data;
  std::size_t size;
};

const Asset* FindAsset(const std::string& name);

}  // namespace vorblin::web
