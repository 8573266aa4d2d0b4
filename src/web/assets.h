// The browser pages as compiled into the executable: one record per served file, generated
// at build time by embed.cmake from the files in pages/ and the npm packages they use.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tovi::web {

struct Asset {
  std::string_view path;         // the URL path it is served at
  std::string_view contentType;  // with the charset for text
  std::string_view etag;         // quoted SHA-256 of the bytes
  bool immutable;                // the path carries the content hash: cache for good
  const unsigned char* data;
  std::size_t size;
};

// Every served file; empty when the build was configured without the pages.
std::span<const Asset> Assets();

}  // namespace tovi::web
