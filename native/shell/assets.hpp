#pragma once
// Files of the web client compiled into the executable, gzip-compressed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct EmbeddedAsset {
  const char* path;  // "/index.html"
  const char* mime;
  const unsigned char* gz_begin;
  const unsigned char* gz_end;
  size_t size;  // uncompressed
};

class AssetTable {
 public:
  AssetTable(const EmbeddedAsset* assets, size_t count) : assets_(assets), count_(count) {}
  // "/" and "" mean "/index.html"; query and fragment are ignored.
  const EmbeddedAsset* find(std::string_view path) const;
  size_t size() const { return count_; }
  const EmbeddedAsset& at(size_t i) const { return assets_[i]; }

 private:
  const EmbeddedAsset* assets_;
  size_t count_;
};

// Nullopt when the compressed bytes are damaged.
std::optional<std::string> inflate(const EmbeddedAsset& asset);

// The web client of this build (generated at build time).
const AssetTable& embedded_web_assets();

}  // namespace shell
