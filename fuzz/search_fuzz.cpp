// Feeds arbitrary bytes, as what a person typed into the search field, to
// the query builder and runs the queries it makes against both full-text
// indexes of a small local copy. Nothing typed may make SQLite refuse a
// query, and no query may be anything but quoted terms.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "outbox/local_query.hpp"
#include "outbox/sqlite.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

outbox::sql::Connection& index() {
  static outbox::sql::Connection conn = [] {
    auto c = outbox::sql::Connection::open(":memory:");
    check(c.ok());
    check(
        c->exec(
             "CREATE VIRTUAL TABLE w USING fts5 (body, tokenize = 'unicode61 "
             "remove_diacritics 2', prefix = '2 3');"
             "CREATE VIRTUAL TABLE g USING fts5 (body, tokenize = 'trigram remove_diacritics "
             "1');"
             "INSERT INTO w (body) VALUES ('Café au lait'), ('東京タワー'), ('key \"rotation\"');"
             "INSERT INTO g (body) VALUES ('Café au lait'), ('東京タワー'), ('key \"rotation\"');")
            .ok());
    return std::move(c).value();
  }();
  return conn;
}

void run(const char* sql, const std::string& query) {
  if (query.empty()) return;
  auto st = index().prepare(sql);
  check(st.ok());
  st->bind(1, query);
  for (;;) {
    auto row = st->step();
    check(row.ok());  // a syntax error of the full-text engine would show here
    if (!*row) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool prefix = data[0] & 1;
  std::string_view typed(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto terms = outbox::local_copy::build_search(typed, prefix);
  // Every term is a quoted string (optionally a prefix), so nothing typed
  // can be read as an operator or a column filter.
  check(terms.words.empty() || terms.words.front() == '"');
  run("SELECT rowid, snippet(w, 0, '[', ']', '…', 8) FROM w WHERE w MATCH ?1", terms.words);
  run("SELECT rowid FROM g WHERE g MATCH ?1", terms.grams);
  for (const auto& pattern : terms.short_patterns) {
    auto st = index().prepare("SELECT rowid FROM g WHERE body LIKE ?1 ESCAPE '\\'");
    check(st.ok());
    st->bind(1, pattern);
    check(st->step().ok());
  }
  return 0;
}
