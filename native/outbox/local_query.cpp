#include "outbox/local_query.hpp"

#include "base/utf8.hpp"

namespace outbox::local_copy {

namespace {

// Terms longer than this are cut (at a character boundary): nobody types
// them, and the queries stay small whatever is pasted.
constexpr size_t kMaxTermBytes = 256;
constexpr size_t kMaxTerms = 16;

bool is_space(unsigned char c) {
  return c == ' ';
}

// A term worth searching holds a letter or digit of some script: ASCII
// letters and digits, or any character beyond ASCII (the tokenizers decide
// what those are). Punctuation alone finds nothing and is dropped.
bool searchable(std::string_view term) {
  for (unsigned char c : term) {
    if (c >= 0x80) return true;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// Cuts at most `max` bytes without splitting a character.
std::string_view cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string like_pattern(std::string_view term) {
  std::string out = "%";
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

struct Term {
  std::string text;
  bool phrase = false;  // typed in quotes: never a prefix
};

// Splits on white space; a stretch in double quotes is one term (an
// unbalanced quote is read as an ordinary character).
std::vector<Term> split_terms(std::string_view in) {
  std::vector<Term> terms;
  size_t i = 0;
  while (i < in.size() && terms.size() < kMaxTerms) {
    while (i < in.size() && is_space(static_cast<unsigned char>(in[i]))) ++i;
    if (i >= in.size()) break;
    if (in[i] == '"') {
      const size_t close = in.find('"', i + 1);
      if (close != std::string_view::npos) {
        terms.push_back({std::string(in.substr(i + 1, close - i - 1)), true});
        i = close + 1;
        continue;
      }
    }
    size_t j = i;
    while (j < in.size() && !is_space(static_cast<unsigned char>(in[j]))) ++j;
    terms.push_back({std::string(in.substr(i, j - i)), false});
    i = j;
  }
  return terms;
}

}  // namespace

std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

SearchTerms build_search(std::string_view raw, bool prefix_last) {
  std::string input = base::decode_utf8_lossy(raw);
  // Control characters (a NUL ends a query for the full-text parser) read
  // as spaces.
  for (char& ch : input)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  SearchTerms out;
  auto terms = split_terms(input);
  const bool typing =
      prefix_last && !input.empty() && !is_space(static_cast<unsigned char>(input.back()));
  for (size_t i = 0; i < terms.size(); ++i) {
    std::string text(cut(terms[i].text, kMaxTermBytes));
    if (!searchable(text)) continue;
    const bool prefix = typing && i + 1 == terms.size() && !terms[i].phrase;
    if (!out.words.empty()) out.words += ' ';
    out.words += fts_string(text);
    if (prefix) out.words += '*';
    if (utf8_length(text) >= 3) {
      if (!out.grams.empty()) out.grams += ' ';
      out.grams += fts_string(text);
    } else {
      out.short_patterns.push_back(like_pattern(text));
    }
    out.terms.push_back(std::move(text));
  }
  return out;
}

}  // namespace outbox::local_copy
