#pragma once
// What a person types into a search field, turned into full-text queries
// over the local copy of their messages. Every term is quoted, so nothing
// typed (quotes, stars, AND/OR/NOT, brackets, column filters) is read as
// query syntax: any input gives a query SQLite's full-text engine parses.
//
// Pure functions; no database is touched here.

#include <string>
#include <string_view>
#include <vector>

namespace outbox::local_copy {

struct SearchTerms {
  // The word index's query: every term must match; the last one as a
  // prefix while it is still being typed. Empty when nothing searchable
  // was typed.
  std::string words;
  // The trigram index's query: the terms of three characters or more as
  // substrings. Empty when no term is that long.
  std::string grams;
  // Terms too short for the trigram index, matched with LIKE (already
  // escaped for `LIKE … ESCAPE '\'`, with the % around them).
  std::vector<std::string> short_patterns;
  // The terms as typed (after cleaning), for highlighting a match found
  // without the index's help.
  std::vector<std::string> terms;

  bool empty() const { return words.empty(); }
};

// `prefix_last`: the last term is still being typed (the input does not
// end with white space), so it matches as the start of a word. Input that
// is not valid UTF-8 is read with replacement characters.
SearchTerms build_search(std::string_view input, bool prefix_last = true);

// An FTS5 string literal: the text in double quotes, inner quotes doubled.
std::string fts_string(std::string_view text);

// The number of characters (code points) of valid UTF-8 text.
size_t utf8_length(std::string_view text);

}  // namespace outbox::local_copy
