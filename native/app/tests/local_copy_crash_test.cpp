// The local copy of the messages through the real program: batches stored
// while the program is killed with SIGKILL are, after a restart on the same
// data, each there whole or not at all, and the full-text index agrees
// with what is there.

#include <gtest/gtest.h>
#include <keyutils.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/json.hpp"
#include "testing/child.hpp"

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;

namespace {

constexpr int kBatches = 30;
// Must stay below the limit of 5000 that the test passes when it opens a conversation, or a whole
// batch would be counted as a partial one.
constexpr int kPerBatch = 400;

class LocalCopyCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both runs of the program inherit this session keyring, so keys the first run puts there
    // outlast its kill. A skip here still runs TearDown, with `home` empty.
    if (keyctl_join_session_keyring(nullptr) < 0) GTEST_SKIP() << "no kernel keyring here";
    auto tag = std::to_string(::getpid()) + "c" + std::to_string(std::random_device{}() % 100000);
    home = fs::temp_directory_path() / ("bc-local-copy-" + tag);
    fs::create_directories(home);
    std::ofstream(home / "override.json")
        << "{\"app_identifier\":\"com.brindlecot.localcopy" << tag << "\"}";
    env = {{"HOME", home.string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"BRINDLECOT_CONFIG", (home / "override.json").string()},
           {"BRINDLECOT_LOG", "error"}};
  }
  void TearDown() override {
    if (!home.empty()) fs::remove_all(home);
  }

  // The answer to call `id` (events and other answers are passed over).
  static json answer(testing_support::Child& app, int id) {
    // The 60 seconds apply to each line, not to the whole wait. Lines passed over are lost, so
    // callers wait for ids in the order they sent them.
    while (auto line = app.read_line(60s)) {
      auto v = json::parse(*line);
      if (v.contains("id") && v["id"] == id) return v;
    }
    return json{{"ok", false}, {"error", "no answer"}};
  }

  std::unique_ptr<testing_support::Child> start() {
    auto app = std::make_unique<testing_support::Child>(
        std::vector<std::string>{BRINDLECOT_EXE, "--headless"}, env);
    app->write_line(
        json{{"id", 0}, {"cmd", "local_copy_settings"}, {"args", {{"args", {{"user_id", "me"}}}}}}
            .dump());
    auto v = answer(*app, 0);
    EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
    return app;
  }

  // A word of its own per batch, no other batch's word holding it (the search
  // also finds a word inside others).
  static std::string marker(int b) {
    // Padding to three digits and the closing letter keep the words apart: batch 1 gives
    // marker001z and batch 10 gives marker010z, neither inside the other.
    char word[16];
    std::snprintf(word, sizeof word, "marker%03dz", b);
    return word;
  }

  // Each batch has its own conversation, so counting that conversation's messages later shows how
  // much of the batch was stored. Times never repeat: message 5 of batch 2 gets the base plus 805.
  static json batch(int b) {
    json messages = json::array();
    for (int i = 0; i < kPerBatch; ++i) {
      messages.push_back({{"kind", "team"},
                          {"conversation_id", "conv-" + std::to_string(b)},
                          {"id", "m-" + std::to_string(b) + "-" + std::to_string(i)},
                          {"sender_id", "u1"},
                          {"text", marker(b) + " message " + std::to_string(i) +
                                       " with enough words to make the index work for it"},
                          {"created_at", 1'750'000'000'000LL + b * kPerBatch + i}});
    }
    return json{{"account_id", "acc"}, {"messages", messages}};
  }

  fs::path home;
  std::map<std::string, std::string> env;
};

TEST_F(LocalCopyCrash, AKillMidBatchLeavesWholeBatchesAndTheIndexInStep) {
  std::set<int> acknowledged;
  {
    auto app = start();
    for (int b = 0; b < kBatches; ++b) {
      ASSERT_TRUE(app->write_line(
          json{{"id", b + 1}, {"cmd", "local_copy_store"}, {"args", {{"args", batch(b)}}}}.dump()));
    }
    // Killed while later batches are still being written.
    while (acknowledged.size() < 3) {
      auto line = app->read_line(60s);
      ASSERT_TRUE(line) << "no batch was stored";
      auto v = json::parse(*line);
      if (!v.contains("id") || v["id"].get<int>() <= 0) continue;
      ASSERT_TRUE(v["ok"].get<bool>()) << v.dump();
      // Call ids are the batch number plus one, because start() uses id 0: answer 3 acknowledges
      // batch 2. Keeping a set makes the order of answers irrelevant.
      acknowledged.insert(v["id"].get<int>() - 1);
    }
    // SIGKILL cannot be caught, so nothing is flushed or finished on the way out. Waiting here
    // keeps the restarted program from sharing the data with the old one.
    app->kill(SIGKILL);
    app->wait();
  }

  auto app = start();
  int id = 100, whole = 0;
  for (int b = 0; b < kBatches; ++b) {
    app->write_line(json{{"id", ++id},
                         {"cmd", "local_copy_open"},
                         {"args",
                          {{"args",
                            {{"account_id", "acc"},
                             {"kind", "team"},
                             {"conversation_id", "conv-" + std::to_string(b)},
                             {"limit", 5000}}}}}}
                        .dump());
    auto opened = answer(*app, id);
    ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
    const size_t n = opened["result"]["messages"].size();
    // A batch whose answer was not read may be there or not, since it can have been stored just
    // before the kill; only a part of one is wrong.
    EXPECT_TRUE(n == 0 || n == static_cast<size_t>(kPerBatch)) << "batch " << b << " has " << n;
    if (acknowledged.count(b)) {
      EXPECT_EQ(n, static_cast<size_t>(kPerBatch)) << "batch " << b;
    }
    whole += n == static_cast<size_t>(kPerBatch);

    app->write_line(json{{"id", ++id},
                         {"cmd", "local_copy_search"},
                         {"args", {{"args", {{"query", marker(b) + " "}}}}}}
                        .dump());
    auto found = answer(*app, id);
    ASSERT_TRUE(found["ok"].get<bool>()) << found.dump();
    // Checks both directions: stored messages must be found, and a batch that is gone must leave
    // no hits behind.
    EXPECT_EQ(found["result"]["hits"].empty(), n == 0) << "the index of batch " << b;
  }
  EXPECT_GE(whole, 3);
  // End of input ends a headless run in the regular way, hence the exit code of 0.
  app->close_stdin();
  EXPECT_EQ(app->wait(), 0);
}

}  // namespace
