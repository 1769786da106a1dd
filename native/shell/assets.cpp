/*
 * Looks up embedded files by request path and unpacks them in memory.
 */
#include "shell/assets.hpp"

#include <zlib.h>

#include <cstring>

namespace shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  // Cut before the empty check, so "?v=1" becomes "" and then "/index.html", while "/app.js?v=1"
  // becomes "/app.js".
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  for (size_t i = 0; i < count_; ++i) {
    if (path == assets_[i].path) return &assets_[i];
  }
  return nullptr;
}

std::optional<std::string> inflate(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(asset.gz_begin);
  zs.avail_in = static_cast<uInt>(asset.gz_end - asset.gz_begin);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = ::inflate(&zs, Z_FINISH);
  // Data longer than the recorded size fills the buffer before the stream ends; shorter data fails
  // the total.
  bool ok = rc == Z_STREAM_END && zs.total_out == asset.size;
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace shell
