#pragma once
// UTF-8 decoding with replacement, whole or as a stream of pieces.

#include <string>
#include <string_view>

namespace base {

// Decodes one continuous UTF-8 byte stream delivered in pieces. The bytes
// of a character split between pieces are held back until the next piece
// completes it; invalid sequences become U+FFFD (one per maximal invalid
// subpart, as WHATWG decoders do).
class Utf8StreamDecoder {
 public:
  std::string push(std::string_view bytes);
  // Bytes held back for the next push (an incomplete character).
  size_t pending() const { return held_.size(); }

 private:
  std::string held_;
};

// Whole-buffer decoding with replacement (no holding back).
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace base
