// The local copy of the messages at the size of a busy user's history:
// 100,000 generated messages across 200 conversations, in one run:
//   indexing: messages a second stored by the local copy (table, its
//             indexes, both full-text indexes) next to bare inserts into
//             the same two full-text indexes, on the same encrypted pool
//             with the same settings; the target: within 1.5x;
//   the same messages stored through the headless program's bridge (JSON
//             in, the command, JSON out), in batches of 500;
//   search:   one-word, two-word and prefix queries through the bridge,
//             p50 and p95 of the round trip; the target: p95 under 20 ms;
//   size:     the database file per message once the log is checkpointed.
// Usage: bench_search [program]  (run under `keyctl session -`: the program
// keeps its database key in the kernel keyring)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "credentials/store.hpp"
#include "outbox/local_copy.hpp"
#include "outbox/migrations.hpp"
#include "outbox/pool.hpp"
#include "testing/child.hpp"

namespace fs = std::filesystem;
namespace lc = outbox::local_copy;
using Clock = std::chrono::steady_clock;
using base::json;
using namespace std::chrono_literals;

namespace {

constexpr int kMessages = 100'000;
constexpr int kConversations = 200;
constexpr int kBatch = 500;
constexpr int kQueries = 200;
constexpr int64_t kStart = 1'735'689'600'000;  // 2025-01-01, Unix ms

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Words of a made-up language with English-like lengths, used with a Zipf
// distribution (the few common, the many rare), as in real conversations.
struct Corpus {
  std::vector<std::string> words;
  std::vector<double> cumulative;
  std::mt19937_64 rng{42};

  Corpus() {
    const char* syllables[] = {"ka",  "lo", "mi", "ren", "to", "sa",  "vel", "ur",  "din", "pa",
                               "qua", "ro", "ne", "sti", "bo", "gar", "li",  "zen", "fo",  "ta"};
    std::uniform_int_distribution<int> count(1, 4), pick(0, 19);
    while (words.size() < 8000) {
      std::string w;
      for (int n = count(rng); n > 0; --n) w += syllables[pick(rng)];
      words.push_back(w);
    }
    double total = 0;
    for (size_t r = 1; r <= words.size(); ++r) {
      total += 1.0 / std::pow(static_cast<double>(r), 1.07);
      cumulative.push_back(total);
    }
    for (auto& c : cumulative) c /= total;
  }
  const std::string& word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    auto it = std::lower_bound(cumulative.begin(), cumulative.end(), u);
    return words[static_cast<size_t>(
        std::min<long>(it - cumulative.begin(), static_cast<long>(words.size()) - 1))];
  }
  std::string text() {
    std::uniform_int_distribution<int> length(4, 40);
    std::string out;
    for (int n = length(rng); n > 0; --n) {
      if (!out.empty()) out += ' ';
      out += word();
    }
    return out;
  }
};

std::vector<lc::Message> generate(Corpus& corpus) {
  std::vector<lc::Message> out;
  out.reserve(kMessages);
  const char* kinds[] = {"ai", "team", "dm"};
  for (int i = 0; i < kMessages; ++i) {
    lc::Message m;
    const int conversation = i % kConversations;
    m.kind = kinds[conversation % 3];
    m.conversation_id = "conversation-" + std::to_string(conversation);
    m.id = "message-" + std::to_string(i);
    m.sender_id = "user-" + std::to_string(i % 17);
    m.role = "user";
    m.text = corpus.text();
    m.created_at = kStart + static_cast<int64_t>(i) * 300'000;  // one every five minutes
    out.push_back(std::move(m));
  }
  return out;
}

std::shared_ptr<outbox::Pool> open_pool(const fs::path& dir) {
  outbox::OpenOptions o{.data_dir = dir,
                        .store = std::make_shared<credentials::MemoryStore>(),
                        .app_identifier = "com.brindlecot.desktop",
                        .settings = {},
                        .now_secs = [] { return int64_t{0}; }};
  o.settings.max_size = 2;
  auto pool = outbox::open_pool_blocking(o);
  if (!pool) {
    std::fprintf(stderr, "open failed: %s\n", pool.error().text().c_str());
    std::exit(1);
  }
  return *pool;
}

std::string place(const lc::Message& m);

// The local copy's own store, batch after batch: messages a second.
double index_with_store(const std::vector<lc::Message>& all, const fs::path& dir) {
  auto pool = open_pool(dir);
  auto conn = pool->get();
  (void)lc::settings(**conn, {.user_id = "bench"}, kStart);
  auto start = Clock::now();
  for (size_t i = 0; i < all.size(); i += kBatch) {
    lc::StoreArgs batch{"account", {}, {}};
    batch.messages.assign(all.begin() + static_cast<long>(i),
                          all.begin() + static_cast<long>(std::min(all.size(), i + kBatch)));
    auto r = lc::store(**conn, batch, kStart);
    if (!r) {
      std::fprintf(stderr, "store failed: %s\n", r.error().text().c_str());
      std::exit(1);
    }
  }
  return all.size() / (ms_since(start) / 1000.0);
}

// The same texts (and the same place tokens beside them) inserted into two
// full-text indexes of the same settings (each keeping its own copy of the
// text, as a bare table does), in transactions of the same size, on the
// same kind of pool: the cost of full-text indexing itself.
double index_bare(const std::vector<lc::Message>& all, const fs::path& dir) {
  auto pool = open_pool(dir);
  auto conn = pool->get();
  auto& c = **conn;
  (void)c.exec(
      "CREATE VIRTUAL TABLE bare_words USING fts5 (body, meta, tokenize = 'unicode61 "
      "remove_diacritics 2', prefix = '2 3');"
      "CREATE VIRTUAL TABLE bare_grams USING fts5 (body, tokenize = 'trigram remove_diacritics "
      "1');");
  auto words = c.prepare("INSERT INTO bare_words (body, meta) VALUES (?1, ?2)");
  auto grams = c.prepare("INSERT INTO bare_grams (body) VALUES (?1)");
  auto start = Clock::now();
  for (size_t i = 0; i < all.size(); i += kBatch) {
    (void)c.exec("BEGIN IMMEDIATE");
    for (size_t j = i; j < std::min(all.size(), i + kBatch); ++j) {
      words->reset();
      grams->reset();
      (void)words->bind(1, all[j].text).bind(2, place(all[j])).run();
      (void)grams->bind(1, all[j].text).run();
    }
    (void)c.exec("COMMIT");
  }
  return all.size() / (ms_since(start) / 1000.0);
}

// The place tokens the local copy indexes beside a message's text.
std::string place(const lc::Message& m) {
  static const char* digits = "0123456789ABCDEF";
  auto hex = [](const std::string& t) {
    std::string out;
    for (unsigned char ch : t) {
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
    return out;
  };
  return "a" + hex("account") + " k" + m.kind + " c" + hex(m.conversation_id) + " s" +
         hex(m.sender_id.value_or(""));
}

struct Program {
  testing_support::Child child;
  int next = 1;

  json call(const std::string& cmd, json args) {
    const int id = next++;
    child.write_line(json{{"id", id}, {"cmd", cmd}, {"args", {{"args", std::move(args)}}}}.dump());
    while (auto line = child.read_line(120s)) {
      auto v = json::parse(*line);
      if (v.contains("id") && v["id"] == id) {
        if (!v["ok"].get<bool>()) {
          std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), v.dump().c_str());
          std::exit(1);
        }
        return v["result"];
      }
    }
    std::fprintf(stderr, "%s: no answer\n", cmd.c_str());
    std::exit(1);
  }
};

json wire(const lc::Message& m) {
  return {{"kind", m.kind},
          {"conversation_id", m.conversation_id},
          {"id", m.id},
          {"sender_id", *m.sender_id},
          {"role", *m.role},
          {"text", m.text},
          {"created_at", m.created_at}};
}

struct Percentiles {
  double p50, p95;
};
Percentiles percentiles(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "build/app/native/brindlecot-desktop";
  Corpus corpus;
  const auto all = generate(corpus);
  const auto scratch = fs::temp_directory_path() / ("bc-bench-search-" + std::to_string(getpid()));
  fs::remove_all(scratch);

  // Indexing, side by side: each twice, alternating; the better of each.
  double store_rate = 0, bare_rate = 0;
  for (int round = 0; round < 2; ++round) {
    fs::remove_all(scratch);
    store_rate = std::max(store_rate, index_with_store(all, scratch / "store"));
    bare_rate = std::max(bare_rate, index_bare(all, scratch / "bare"));
  }
  auto size_of = [](const fs::path& f) {
    std::error_code ec;
    auto n = fs::file_size(f, ec);
    return ec ? 0.0 : static_cast<double>(n);
  };

  // Through the program's bridge, into its own database.
  fs::create_directories(scratch / "home");
  std::ofstream(scratch / "override.json")
      << "{\"app_identifier\":\"com.brindlecot.benchsearch" << getpid() << "\"}";
  Program app{testing_support::Child({program, "--headless"},
                                     {{"HOME", (scratch / "home").string()},
                                      {"XDG_DATA_HOME", (scratch / "home" / "data").string()},
                                      {"BRINDLECOT_CONFIG", (scratch / "override.json").string()},
                                      {"BRINDLECOT_LOG", "error"}})};
  app.call("local_copy_settings", {{"user_id", "bench"}});
  auto start = Clock::now();
  for (size_t i = 0; i < all.size(); i += kBatch) {
    json messages = json::array();
    for (size_t j = i; j < std::min(all.size(), i + kBatch); ++j) messages.push_back(wire(all[j]));
    app.call("local_copy_store", {{"account_id", "account"}, {"messages", std::move(messages)}});
  }
  const double bridge_rate = all.size() / (ms_since(start) / 1000.0);

  // Queries as people type them: words of middling frequency (the common
  // ones are in every other message; the rare ones in a few).
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<size_t> rank(30, 3000);
  auto timed = [&](const std::function<json()>& make) {
    std::vector<double> t;
    size_t hits = 0;
    for (int q = 0; q < kQueries; ++q) {
      json args = make();
      auto begin = Clock::now();
      auto r = app.call("local_copy_search", args);
      t.push_back(ms_since(begin));
      hits += r["hits"].size();
    }
    return std::make_pair(percentiles(t), static_cast<double>(hits) / kQueries);
  };
  auto one = timed([&] { return json{{"query", corpus.words[rank(rng)] + " "}}; });
  auto two = timed([&] {
    return json{{"query", corpus.words[rank(rng)] + " " + corpus.words[rank(rng)] + " "}};
  });
  auto prefix = timed([&] { return json{{"query", corpus.words[rank(rng)].substr(0, 3)}}; });
  auto filtered = timed([&] {
    return json{{"query", corpus.words[rank(rng)] + " "},
                {"kinds", json::array({"dm"})},
                {"conversation_id", "conversation-2"}};
  });

  // Opening a conversation's newest 200 (what a view shows from the copy at once).
  std::vector<double> opens;
  for (int q = 0; q < 50; ++q) {
    auto begin = Clock::now();
    app.call("local_copy_open", {{"account_id", "account"},
                                 {"kind", "team"},
                                 {"conversation_id", "conversation-" + std::to_string(1 + 3 * q)},
                                 {"limit", 200}});
    opens.push_back(ms_since(begin));
  }
  const auto open = percentiles(opens);
  app.child.close_stdin();
  app.child.wait();

  fs::path db;
  for (auto& e : fs::recursive_directory_iterator(scratch / "home"))
    if (e.path().filename() == "outbox.sqlite") db = e.path();
  // Checkpointed when the program closed its connections.
  const double bytes = size_of(db);
  const double bare_bytes = size_of(scratch / "bare" / "brindlecot" / "outbox.sqlite");
  fs::remove_all(scratch);

  std::printf("search (%d messages, %d conversations, words of a Zipf vocabulary of 8,000)\n",
              kMessages, kConversations);
  std::printf("  indexing, the local copy's store   %8.0f messages/s  (%.2fx the bare inserts)\n",
              store_rate, bare_rate / store_rate);
  std::printf("  indexing, bare full-text inserts   %8.0f messages/s  (1.00x)\n", bare_rate);
  std::printf("  indexing through the bridge        %8.0f messages/s  (batches of %d)\n",
              bridge_rate, kBatch);
  std::printf("  target: the store within 1.5x of the bare inserts: %s\n",
              bare_rate / store_rate <= 1.5 ? "met" : "NOT met");
  auto line = [](const char* what, const std::pair<Percentiles, double>& r) {
    std::printf("  search, %-26s p50 %6.2f ms  p95 %6.2f ms  (%.1f hits a query)\n", what,
                r.first.p50, r.first.p95, r.second);
  };
  line("one word", one);
  line("two words", two);
  line("a prefix (3 letters)", prefix);
  line("one word, kind and chat", filtered);
  const double worst = std::max({one.first.p95, two.first.p95, prefix.first.p95});
  std::printf("  target: p95 under 20 ms through the bridge: %s\n", worst < 20 ? "met" : "NOT met");
  std::printf("  open a conversation's newest 200     p50 %6.2f ms  p95 %6.2f ms\n", open.p50,
              open.p95);
  std::printf("  database size                      %8.0f bytes/message  (bare indexes: %.0f)\n",
              bytes / kMessages, bare_bytes / kMessages);
  return 0;
}
