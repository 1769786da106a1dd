/*
 * Checks the local message copy against real SQLite files: migrating, storing, searching, opening
 * a conversation, retention and wiping. The tests from the store group on, apart from the pure
 * query builder's, start from a fixture that migrates a fresh file and signs in a user, because
 * storing and searching are refused without an owner. They then store messages, call one operation
 * and compare ids, counts or file bytes. Time is passed in as a fixed number, so ages and orders
 * are exact. After edits and removals the two full-text indexes are compared with the message
 * table, since a search alone could miss a stale entry.
 */
#include "outbox/local_copy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures.hpp"
#include "outbox/local_query.hpp"
#include "outbox/migrations.hpp"

using outbox_test::TempDir;
namespace lc = outbox::local_copy;
using base::json;

namespace {

// A fixed clock handed to the calls that take a time; message ages are written as offsets from it.
constexpr int64_t kNow = 1'750'000'000'000;  // Unix ms
constexpr int64_t kDay = 86'400'000;

// A plain (unencrypted) file, so a test can look at its bytes.
struct Copy {
  // The order of these members matters: the directory must exist before the connection opens a
  // file in it, and on destruction the connection closes before the directory is removed.
  TempDir dir;
  std::string path = (dir.path() / "copy.sqlite").string();
  outbox::sql::Connection c = open();

  // The owner is set last, once the tables exist. Without one, store() answers NoSessionContext
  // and no test could fill the copy.
  Copy() {
    EXPECT_TRUE(c.exec("PRAGMA journal_mode = WAL"));
    EXPECT_TRUE(outbox::migrations::run_migrations(c));
    EXPECT_TRUE(lc::settings(c, {.user_id = "me"}, kNow));
  }
  // Assigning the result to `c` opens the new connection first and closes the old one afterwards,
  // on the same file.
  outbox::sql::Connection open() {
    auto conn = outbox::sql::Connection::open(path);
    EXPECT_TRUE(conn);
    return std::move(conn).value();
  }

  // The ASSERT returns from this helper only; a test whose store failed still runs on, already
  // marked as failed. The empty third field is where conversation titles go.
  void store(const std::string& account, std::vector<lc::Message> messages) {
    auto r = lc::store(c, {account, std::move(messages), {}}, kNow);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The ids of the hits, in order.
  std::vector<std::string> find(lc::SearchArgs args) {
    // A failed search is reported here and yields no ids, so a test that expects an empty list
    // cannot pass on an error.
    auto r = lc::search(c, args, kNow);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> ids;
    if (r)
      for (const auto& h : (*r)["hits"]) ids.push_back(h["id"].get<std::string>());
    return ids;
  }
  std::vector<std::string> find(const std::string& query) {
    return find(lc::SearchArgs{.query = query});
  }
  int64_t count(const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << sql;
    EXPECT_TRUE(*st->step());
    return st->column_int64(0);
  }
  // Both indexes agree with the table.
  void expect_indexes_in_step() {
    for (const char* t : {"local_messages_words", "local_messages_grams"}) {
      // FTS5 runs its integrity check when this command is inserted into the index. The rank of 1
      // makes it compare the entries with the message table too, not only the index with itself; a
      // difference fails the statement.
      auto r = c.exec(std::string("INSERT INTO ") + t + " (" + t +
                      ", rank) VALUES ('integrity-check', 1)");
      EXPECT_TRUE(r) << t << ": " << (r ? "" : r.error().message);
    }
  }
};

// The defaults put messages in one team conversation from one sender at kNow, so a test names only
// what it is about. The version is left at the struct's default; tests of edits set it themselves.
lc::Message msg(std::string id, std::string text, int64_t created_at = kNow,
                std::string kind = "team", std::string conversation = "c1",
                std::string sender = "u1") {
  lc::Message m;
  m.kind = std::move(kind);
  m.conversation_id = std::move(conversation);
  m.id = std::move(id);
  m.sender_id = std::move(sender);
  m.role = "user";
  m.text = std::move(text);
  m.created_at = created_at;
  return m;
}

// A file that does not exist reads as empty, which the wipe test relies on for a write-ahead log
// that may be gone.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Ids = std::vector<std::string>;

TEST(LocalCopyMigration, EveryEarlierVersionMovesForwardKeepingItsRows) {
  // Starts at 0, an empty file, and stops before the current version, each time in a new directory
  // so that no run sees another's tables.
  for (uint32_t from = 0; from < outbox::migrations::kCurrentVersion; ++from) {
    TempDir dir;
    auto c = outbox::sql::Connection::open((dir.path() / "m.sqlite").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(outbox::migrations::migrate_to(*c, from));
    ASSERT_EQ(*outbox::migrations::user_version(*c), from);
    // The outbox table is there from version 1 on, so a file at version 0 has no row to carry
    // over.
    if (from >= 1) {
      ASSERT_TRUE(c->exec(
          "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, "
          "not_before, state, expires_at) VALUES ('r', 'im', 'c', 'a', x'00', 1, 1, 'pending', "
          "2)"));
    }
    auto r = outbox::migrations::run_migrations(*c);
    ASSERT_TRUE(r) << "from " << from << ": " << r.error().text();
    EXPECT_EQ(*outbox::migrations::user_version(*c), outbox::migrations::kCurrentVersion);
    if (from >= 1) {
      auto st = c->prepare("SELECT COUNT(*) FROM outbox");
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(st->column_int64(0), 1) << "from " << from;
    }
    // A migrated file must also work: the new tables take an owner and a message, and the index
    // finds it, whichever version the file began at.
    ASSERT_TRUE(lc::settings(*c, {.user_id = "me"}, kNow));
    ASSERT_TRUE(lc::store(*c, {"a", {msg("m1", "forward from an older file")}, {}}, kNow));
    auto found = lc::search(*c, {.query = "older"}, kNow);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["hits"].size(), 1u) << "from " << from;
  }
}

TEST(LocalCopyStore, EditsAndDeletionsKeepTheIndexInStep) {
  Copy copy;
  copy.store("a", {msg("m1", "the quarterly budget"), msg("m2", "lunch on friday")});
  EXPECT_EQ(copy.find("budget"), (Ids{"m1"}));

  // An edit replaces the text everywhere; an older version arriving late does not.
  auto edited = msg("m1", "the annual forecast");
  // The higher version wins: 2 replaces the text stored first, and the version 1 that follows is
  // ignored without an error.
  edited.version = 2;
  copy.store("a", {edited});
  auto stale = msg("m1", "the quarterly budget");
  stale.version = 1;
  copy.store("a", {stale});
  EXPECT_EQ(copy.find("budget"), (Ids{}));
  EXPECT_EQ(copy.find("forecast"), (Ids{"m1"}));
  // "uarterl" lies inside "quarterly" and starts no word, so it could only be found through the
  // substring index. Searching for "budget" alone would not show a leftover there.
  EXPECT_EQ(copy.find("uarterl"), (Ids{})) << "no substring of the old text either";
  copy.expect_indexes_in_step();

  // A deletion takes the text out of both indexes.
  auto r = lc::remove(copy.c, {.account_id = "a", .ids = Ids{"m2", "unknown"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["removed"], 1);
  EXPECT_EQ(copy.find("lunch"), (Ids{}));
  // The middle of "lunch", for the substring index again.
  EXPECT_EQ(copy.find("unc"), (Ids{}));
  copy.expect_indexes_in_step();
}

TEST(LocalCopyStore, ARereadConversationDropsWhatTheBackendNoLongerHolds) {
  Copy copy;
  copy.store("a", {msg("m1", "kept one", kNow - 3000), msg("m2", "gone one", kNow - 2000),
                   msg("m3", "arrived after the read began", kNow)});
  // The cutoff is kNow - 1000. m1 is older but listed in `except`, so it stays; m2, at kNow -
  // 2000, is older and unlisted, so it goes; m3, at kNow, is newer than the cutoff and stays
  // although the list does not name it. Without the cutoff, a message that arrived during the read
  // would be lost.
  auto r = lc::remove(copy.c, {.account_id = "a",
                               .kind = "team",
                               .conversation_id = "c1",
                               .except = Ids{"m1"},
                               .before = kNow - 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["removed"], 1);
  EXPECT_EQ(copy.find("one"), (Ids{"m1"}));
  EXPECT_EQ(copy.find("arrived"), (Ids{"m3"}));
  copy.expect_indexes_in_step();
}

TEST(LocalCopyStore, BadBatchesAreRefusedWhole) {
  Copy copy;
  struct Case {
    const char* name;
    lc::StoreArgs args;
    const char* error;
  };
  // Puts a valid m8 before the broken m9. If rows were written as they are checked, m8 would
  // remain and the count at the end would be 1.
  auto with = [](auto change) {
    auto m = msg("m9", "text");
    change(m);
    return lc::StoreArgs{"a", {msg("m8", "fine"), m}, {}};
  };
  // Each case breaks a single rule, so the error can name just that one. The long text is one byte
  // over the limit: 1,048,577 bytes against 1,048,576.
  std::vector<Case> cases = {
      {"blank account", {" ", {msg("m1", "x")}, {}}, "account_id must be non-empty"},
      {"unknown kind", with([](lc::Message& m) { m.kind = "mail"; }),
       "kind must be 'ai', 'team' or 'dm', got 'mail'"},
      {"blank id", with([](lc::Message& m) { m.id = ""; }), "a message id must be non-empty"},
      {"blank conversation", with([](lc::Message& m) { m.conversation_id = ""; }),
       "message m9: conversation_id must be non-empty"},
      {"text too long", with([](lc::Message& m) { m.text.assign(lc::kMaxTextBytes + 1, 'x'); }),
       "message m9: its text is longer than 1048576 bytes"},
      {"extra not an object", with([](lc::Message& m) { m.extra = json::array(); }),
       "message m9: extra must be an object"},
  };
  for (auto& k : cases) {
    auto r = lc::store(copy.c, k.args, kNow);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().kind, outbox::BdaOutboxError::Kind::InvalidArgument) << k.name;
    // Only a part is compared, because text() puts the error kind's own words before the message.
    EXPECT_NE(r.error().text().find(k.error), std::string::npos)
        << k.name << ": " << r.error().text();
  }
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM local_messages"), 0) << "nothing of a refused batch";
}

TEST(LocalCopyStore, NothingIsKeptOrShownWithoutAnOwner) {
  Copy copy;
  copy.store("a", {msg("m1", "before sign-out")});
  // Forgetting the owner is what signing out does to the copy: the rows go, and later calls are
  // refused rather than answered with nothing.
  ASSERT_TRUE(lc::wipe(copy.c, {.forget_owner = true}));
  auto s = lc::store(copy.c, {"a", {msg("m2", "after sign-out")}, {}}, kNow);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, outbox::BdaOutboxError::Kind::NoSessionContext);
  // "sign" occurs in both messages, but the search must fail with NoSessionContext, not succeed
  // with an empty list.
  auto q = lc::search(copy.c, {.query = "sign"}, kNow);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind, outbox::BdaOutboxError::Kind::NoSessionContext);
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM local_messages"), 0);
}

TEST(LocalCopySettings, AnotherUsersCopyIsWipedAtSignIn) {
  Copy copy;
  copy.store("a", {msg("m1", "mine")});
  // The fixture has already set "me", so naming the same user again must leave the messages alone.
  // Only a different user empties the copy.
  auto same = lc::settings(copy.c, {.user_id = "me"}, kNow);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["owner_changed"], false);
  EXPECT_EQ(copy.find("mine"), (Ids{"m1"}));
  auto other = lc::settings(copy.c, {.user_id = "someone else"}, kNow);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["owner_changed"], true);
  EXPECT_EQ(copy.find("mine"), (Ids{}));
  copy.expect_indexes_in_step();
}

TEST(LocalCopySettings, RetentionDecidesWhatIsKept) {
  Copy copy;
  // At kNow the 90-day limit lies between these two: one message is 200 days old, the other new.
  copy.store("a", {msg("old", "an old note", kNow - 200 * kDay), msg("new", "a new note")});
  ASSERT_TRUE(lc::settings(copy.c, {.retention = "90_days"}, kNow));
  EXPECT_EQ(copy.find("note"), (Ids{"new"})) << "older than 90 days went at once";
  // 100 days is past the limit as well. The store still succeeds; the message is just left out.
  copy.store("a", {msg("late", "a late old note", kNow - 100 * kDay)});
  EXPECT_EQ(copy.find("late"), (Ids{})) << "and is not taken again";
  // What grew older meanwhile goes at the next sign-in.
  ASSERT_TRUE(lc::settings(copy.c, {.user_id = "me"}, kNow + 100 * kDay));
  // The sign-in ran with a clock 100 days on, which makes "new" too old. This search uses kNow
  // again, when the message would be within the limit, so an empty result means the row was
  // deleted and not merely filtered out.
  EXPECT_EQ(copy.find("note"), (Ids{}));

  auto none = lc::settings(copy.c, {.retention = "none"}, kNow);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["retention"], "none");
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM local_messages"), 0);
  // With retention "none" a store is no error either; it reports 0 stored, so callers need not
  // check the setting first.
  auto kept = lc::store(copy.c, {"a", {msg("x", "not kept")}, {}}, kNow);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["stored"], 0);
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM local_messages"), 0);

  auto bad = lc::settings(copy.c, {.retention = "forever"}, kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "outbox invalid argument: retention must be 'all', '90_days' or 'none', got 'forever'");
}

// Eight messages in two accounts, three kinds, three senders, over a month.
struct Corpus : Copy {
  // The texts are chosen to be near one another: "rotate", "rotation" and "rotational" tell whole
  // words, word starts and substrings apart, and "key" occurs in both accounts and all three
  // kinds, so each filter has something to leave out.
  Corpus() {
    store("a",
          {msg("ai-1", "How do I rotate the signing key?", kNow - 1 * kDay, "ai", "chat-1", "me"),
           msg("ai-2", "Rotate the signing key from the console; the key rotation takes a minute.",
               kNow - 1 * kDay + 1, "ai", "chat-1", "bot"),
           msg("t-1", "Key rotation is planned for Friday", kNow - 30 * kDay, "team", "room", "u1"),
           msg("t-2", "Café au lait at the Zürich office", kNow - 2 * kDay, "team", "room", "u2"),
           msg("d-1", "東京タワーで会いましょう", kNow - 3 * kDay, "dm", "me:u1", "u1"),
           msg("d-2", "the key is under the mat", kNow, "dm", "me:u1", "me")});
    store("b",
          {msg("b-1", "key rotation in the other account", kNow - 5 * kDay, "team", "hall", "u3"),
           msg("b-2", "rotational symmetry", kNow - 6 * kDay, "team", "hall", "u3")});
  }
};

TEST(LocalCopySearch, RankingAndFiltersFromATable) {
  Corpus copy;
  struct Case {
    const char* name;
    lc::SearchArgs args;
    Ids hits;
  };
  // Hits are compared in order, so the ranking is tested too. For the date range, "key" occurs at
  // 1, 5 and 30 days ago and today, and only b-1, at 5 days, lies between 10 and 2 days. "otatio"
  // starts no word, so its hits come by time: 1, 5, 6 and 30 days ago. With the prefix on, b-2
  // precedes b-1 though it is a day older, as it has two words against six.
  std::vector<Case> cases = {
      {"two words: every one must match", {.query = "key rotation"}, {"ai-2", "b-1", "t-1"}},
      {"a finished word: whole words only",
       {.query = "rotation ", .account_ids = Ids{"b"}},
       {"b-1"}},
      {"the last word being typed matches word starts (the shorter message first)",
       {.query = "rotation", .prefix = true, .account_ids = Ids{"b"}},
       {"b-2", "b-1"}},
      {"one account", {.query = "key", .account_ids = Ids{"b"}}, {"b-1"}},
      {"one kind", {.query = "key", .kinds = Ids{"dm"}}, {"d-2"}},
      {"one person", {.query = "key", .sender_id = "u1"}, {"t-1"}},
      {"one conversation", {.query = "key", .conversation_id = "chat-1"}, {"ai-1", "ai-2"}},
      {"a date range", {.query = "key", .from = kNow - 10 * kDay, .to = kNow - 2 * kDay}, {"b-1"}},
      {"accents folded", {.query = "cafe zurich"}, {"t-2"}},
      {"accents typed", {.query = "Café"}, {"t-2"}},
      {"letters inside words: newest first", {.query = "otatio "}, {"ai-2", "b-1", "b-2", "t-1"}},
      {"a script without spaces, by its start", {.query = "東京"}, {"d-1"}},
      {"a script without spaces, inside", {.query = "タワー"}, {"d-1"}},
      {"two characters inside a run", {.query = "会い"}, {"d-1"}},
      {"nothing", {.query = "xylophone"}, {}},
      {"only punctuation", {.query = "!!! ??"}, {}},
  };
  for (auto& k : cases) EXPECT_EQ(copy.find(k.args), k.hits) << k.name;
}

TEST(LocalCopySearch, RelevanceWeighedWithRecency) {
  Copy copy;
  // Makes "budget" one word in 24, where the older message has it as one in three.
  const std::string filler =
      "we talked about many things today including the office move the new printer the "
      "holiday rota the coffee machine and only briefly the";
  // The first pair has the same text, so only age can order it. In the second pair relevance and
  // age pull apart: the better match is 30 days older and must still come first.
  copy.store("a", {msg("old-same", "alpha beta gamma", kNow - 20 * kDay),
                   msg("new-same", "alpha beta gamma", kNow - 1 * kDay),
                   msg("old-close", "quarterly budget review", kNow - 30 * kDay),
                   msg("new-passing", filler + " budget", kNow)});
  EXPECT_EQ(copy.find("alpha beta"), (Ids{"new-same", "old-same"})) << "as relevant: newer first";
  EXPECT_EQ(copy.find("budget "), (Ids{"old-close", "new-passing"}))
      << "a close match from last month before a passing mention today";
}

TEST(LocalCopySearch, PagesFollowOnAndEndWithNoNextOffset) {
  Copy copy;
  std::vector<lc::Message> many;
  // More than the ranked window: the pages go on past it, by time.
  for (int i = 0; i < 245; ++i)
    many.push_back(msg("m" + std::to_string(i), "status report " + std::to_string(i), kNow - i));
  copy.store("a", many);
  std::vector<std::string> all;
  // The offset for the next page comes from the answer, as a client would take it; null ends the
  // loop.
  json next = 0;
  int pages = 0;
  while (!next.is_null()) {
    auto r =
        lc::search(copy.c, {.query = "report", .limit = 20, .offset = next.get<uint32_t>()}, kNow);
    ASSERT_TRUE(r);
    for (const auto& h : (*r)["hits"]) all.push_back(h["id"]);
    next = (*r)["next_offset"];
    ++pages;
  }
  // 245 hits in pages of 20 are 12 full pages, 240 hits, and a last page of 5.
  EXPECT_EQ(pages, 13);
  ASSERT_EQ(all.size(), 245u);
  // Together with the total, this shows that each message came exactly once. A hit repeated or
  // skipped where ranking gives way to time order would make the set smaller than 245.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 245u) << "no hit twice";
}

TEST(LocalCopySearch, SnippetsMarkTheMatch) {
  Corpus copy;
  auto r = lc::search(copy.c, {.query = "zurich"}, kNow);
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["hits"].size(), 1u);
  const auto& hit = (*r)["hits"][0];
  EXPECT_EQ(hit["account_id"], "a");
  EXPECT_EQ(hit["kind"], "team");
  EXPECT_EQ(hit["conversation_id"], "room");
  EXPECT_EQ(hit["sender_id"], "u2");
  // The query has no accent, but the snippet keeps the message's own spelling. Joined together,
  // the pieces give the text back unchanged, so the page can mark the match without searching for
  // it.
  EXPECT_EQ(hit["snippet"], json::parse(R"([{"text":"Café au lait at the ","match":false},
      {"text":"Zürich","match":true},{"text":" office","match":false}])"));
  // Found without the word index: marked all the same.
  auto sub = lc::search(copy.c, {.query = "会い"}, kNow);
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)["hits"][0]["snippet"], json::parse(R"([{"text":"東京タワーで","match":false},
      {"text":"会い","match":true},{"text":"ましょう","match":false}])"));
}

TEST(LocalCopySearch, AnythingTypedIsAQueryNeverAnError) {
  Corpus copy;
  using namespace std::string_literals;
  // These are characters with a meaning in FTS5 (quotes, star, caret, column filters, AND, OR,
  // NOT, NEAR), LIKE wildcards, and bytes that are not valid UTF-8, such as a three-byte character
  // cut after two. The last two strings need the `s` suffix; without it they would end at their
  // NUL.
  const std::string inputs[] = {"\"", "\"\"", "\"key", "key\"", "*", "key*", "^key", "body:key",
                                "key AND", "OR NOT", "(key", "NEAR(key rotation)", "-key",
                                "k\"e\"y", "\xff\xfe", "\xe2\x80", "🔑", "…", "' OR 1=1 --", "%_\\",
                                "\"\"*", "a", "\t\n",
                                // A NUL ends a query for the full-text parser.
                                "\"two\0words NEAR(x"s, "key\0"s};
  for (const auto& in : inputs) {
    auto r = lc::search(copy.c, {.query = in}, kNow);
    // Only success is asked for here; which messages such input finds is left open.
    EXPECT_TRUE(r) << "query `" << in << "`: " << (r ? "" : r.error().text());
  }
  EXPECT_EQ(copy.find("\"signing key\""), (Ids{"ai-1", "ai-2"})) << "a quoted phrase";
  EXPECT_EQ(copy.find("key\""), copy.find("key")) << "an unbalanced quote is a character";
}

TEST(LocalCopyQuery, TermsAreQuotedAndTheLastOneIsAPrefixWhileTyped) {
  struct Case {
    const char* input;
    bool prefix;
    const char* words;
    const char* grams;
    size_t short_terms;
  };
  // Every term is quoted, so "NOT" is a word and no operator. While typing, the last word gets a
  // star, "rot"*, unless a space or a closing quote has finished it; the substring query has no
  // star. A quote without a partner belongs to the word and is doubled, so "hi with its quote
  // becomes """hi". The one-letter terms "a" and "x" are missing from the substring query and
  // counted as short patterns instead. Punctuation alone leaves both queries empty.
  const Case cases[] = {
      {"key rot", true, R"("key" "rot"*)", R"("key" "rot")", 0},
      {"key rot ", true, R"("key" "rot")", R"("key" "rot")", 0},
      {"key rot", false, R"("key" "rot")", R"("key" "rot")", 0},
      {"a \"two words\"", true, R"("a" "two words")", R"("two words")", 1},
      {"say \"hi", true, R"("say" """hi"*)", R"("say" """hi")", 0},
      {"NOT x", true, R"("NOT" "x"*)", R"("NOT")", 1},
      {"-- ?!", true, "", "", 0},
  };
  for (const auto& k : cases) {
    auto t = lc::build_search(k.input, k.prefix);
    EXPECT_EQ(t.words, k.words) << k.input;
    EXPECT_EQ(t.grams, k.grams) << k.input;
    // Only the number of short patterns is checked, not their text.
    EXPECT_EQ(t.short_patterns.size(), k.short_terms) << k.input;
  }
}

TEST(LocalCopyWipe, OneAccountGoesWithItsIndexEntries) {
  Corpus copy;
  auto r = lc::wipe(copy.c, {.account_id = "b"});
  ASSERT_TRUE(r);
  // Account b holds two of the eight messages, and both contain "rotation" or a longer form of it,
  // so a leftover index entry could surface in the next search.
  EXPECT_EQ((*r)["removed"], 2);
  EXPECT_EQ(copy.find("rotation"), (Ids{"ai-2", "t-1"}));
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM local_messages WHERE account_id = 'b'"), 0);
  copy.expect_indexes_in_step();
  // Everything outside the listed accounts goes. Account b is already empty, so removing a's six
  // messages leaves no row at all.
  auto keep = lc::wipe(copy.c, {.keep_accounts = Ids{"b"}});
  ASSERT_TRUE(keep);
  EXPECT_EQ(copy.count("SELECT COUNT(*) FROM local_messages"), 0);
  copy.expect_indexes_in_step();
}

TEST(LocalCopyWipe, LeavesNoRowNoIndexEntryAndNoTextInTheFile) {
  // Runs once wiping everything and once wiping only account "a", where the other account's rows
  // stay and the file cannot simply be emptied.
  for (bool whole : {true, false}) {
    Copy copy;
    const std::string secret = "zebracornmarmalade";
    std::vector<lc::Message> batch;
    // Some 60 bytes of text each, about 12 KB together, so the word is spread over more than one
    // page of SQLite's default 4 KB.
    for (int i = 0; i < 200; ++i)
      batch.push_back(msg("m" + std::to_string(i), "note " + std::to_string(i) + " " + secret +
                                                       " with some padding words around it"));
    copy.store("a", batch);
    copy.store("b", {msg("other", "another account's words")});
    // Brings the rows from the write-ahead log into the main file. The check after it proves that
    // the word is readable there before the wipe; otherwise its absence later would show nothing.
    outbox::local_copy::flush_log(copy.c);
    ASSERT_NE(file_bytes(copy.path).find(secret), std::string::npos) << "the fixture shows it";

    auto r = whole ? lc::wipe(copy.c, {}) : lc::wipe(copy.c, {.account_id = "a"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(copy.count("SELECT COUNT(*) FROM local_messages WHERE account_id = 'a'"), 0);
    EXPECT_EQ(copy.count("SELECT COUNT(*) FROM local_messages_words WHERE local_messages_words "
                         "MATCH 'zebracornmarmalade'"),
              0);
    copy.expect_indexes_in_step();
    copy.c = copy.open();  // closed: everything is in the file
    const std::string bytes = file_bytes(copy.path);
    EXPECT_EQ(bytes.find(secret), std::string::npos) << (whole ? "whole wipe" : "account wipe");
    // A copy that had lost its beginning or end would escape the search for the whole word, but
    // not for this middle part.
    EXPECT_EQ(bytes.find("cornmarm"), std::string::npos) << "nor a piece of it";
    EXPECT_EQ(file_bytes(copy.path + "-wal").find(secret), std::string::npos);
  }
}

TEST(LocalCopyOpen, TheNewestMessagesOfAConversationOldestFirst) {
  Copy copy;
  std::vector<lc::Message> thread;
  for (int i = 0; i < 10; ++i) {
    auto m = msg("m" + std::to_string(i), "line " + std::to_string(i), kNow + i, "dm", "me:u1");
    if (i == 9) m.extra = json{{"edited", true}};
    thread.push_back(m);
  }
  thread.push_back(msg("elsewhere", "another conversation", kNow, "dm", "me:u2"));
  // The third field gives this conversation the title "Ann", which open() returns with the
  // messages.
  ASSERT_TRUE(lc::store(copy.c, {"a", thread, {{"dm", "me:u1", "Ann"}}}, kNow));
  // With a limit of 3 the newest three of ten are taken, m7 to m9, and returned oldest first.
  // Seven earlier ones remain, hence `more`.
  auto r = lc::open(copy.c, {"a", "dm", "me:u1", 3, std::nullopt});
  ASSERT_TRUE(r);
  const auto& m = (*r)["messages"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["id"], "m7");
  EXPECT_EQ(m[2]["id"], "m9");
  EXPECT_EQ(m[2]["text"], "line 9");
  EXPECT_EQ(m[2]["extra"], (json{{"edited", true}}));
  EXPECT_EQ((*r)["title"], "Ann");
  EXPECT_EQ((*r)["more"], true);
  // The time bound excludes its own moment: before kNow + 7 there are m0 to m6, seven messages.
  // They fit within the limit of 50, so nothing more is left.
  auto earlier = lc::open(copy.c, {"a", "dm", "me:u1", 50, kNow + 7});
  ASSERT_TRUE(earlier);
  EXPECT_EQ((*earlier)["messages"].size(), 7u);
  EXPECT_EQ((*earlier)["more"], false);
}

}  // namespace
