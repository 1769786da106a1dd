#include "base/utf8.hpp"

namespace base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts (0: invalid lead), and the
// allowed range of the second byte.
struct Lead {
  int len;
  unsigned char lo, hi;
};

Lead classify(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes `in` into `out`. With `hold_tail`, an incomplete but so far valid
// sequence at the end is returned instead of replaced.
std::string decode(std::string_view in, std::string& out, bool hold_tail) {
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      // Fast path for runs of ASCII.
      size_t j = i;
      while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) ++j;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    Lead lead = classify(b);
    if (lead.len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    bool bad = false;
    while (k < static_cast<size_t>(lead.len)) {
      if (i + k >= in.size()) {
        if (hold_tail) return std::string(in.substr(i));
        bad = true;
        break;
      }
      auto c = static_cast<unsigned char>(in[i + k]);
      unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
      if (c < lo || c > hi) {
        bad = true;
        break;
      }
      ++k;
    }
    if (bad) {
      out.append(kReplacement);
      i += k;  // the maximal subpart; the offending byte starts over
      continue;
    }
    out.append(in.substr(i, k));
    i += k;
  }
  return {};
}

}  // namespace

std::string Utf8StreamDecoder::push(std::string_view bytes) {
  std::string input = std::move(held_);
  input.append(bytes);
  std::string out;
  held_ = decode(input, out, /*hold_tail=*/true);
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  decode(bytes, out, /*hold_tail=*/false);
  return out;
}

}  // namespace base
