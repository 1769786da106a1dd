#pragma once
// Shared helpers for the outbox suites: a temporary data directory and an
// opened pool over a memory credential store.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "base/crypto.hpp"
#include "credentials/store.hpp"
#include "outbox/pool.hpp"
#include "outbox/state.hpp"

namespace outbox_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("bc-outbox-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
             std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline constexpr const char* kAppId = "com.brindlecot.desktop";

// Small pools keep the suites fast; the settings are otherwise the real ones.
inline outbox::OpenOptions options(const fs::path& data_dir,
                                   std::shared_ptr<credentials::CredentialStore> store,
                                   size_t max_size = 4) {
  outbox::OpenOptions o;
  o.data_dir = data_dir;
  o.store = std::move(store);
  o.app_identifier = kAppId;
  o.settings.max_size = max_size;
  o.settings.connection_timeout = std::chrono::milliseconds(2000);
  o.now_secs = [] { return int64_t{1718000000}; };
  return o;
}

struct Captured {
  std::mutex mu;
  std::vector<std::pair<std::string, base::json>> events;
};

class CapturingEmitter : public outbox::OutboxEmitter {
 public:
  explicit CapturingEmitter(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  void emit(const std::string& e, const base::json& p) override {
    std::lock_guard lk(c_->mu);
    c_->events.emplace_back(e, p);
  }

 private:
  std::shared_ptr<Captured> c_;
};

// An open outbox in a fresh directory, with its state and captured events.
struct OpenOutbox {
  TempDir dir;
  std::shared_ptr<credentials::MemoryStore> store = std::make_shared<credentials::MemoryStore>();
  std::shared_ptr<outbox::Pool> pool;
  std::shared_ptr<outbox::OutboxState> state;
  std::shared_ptr<Captured> captured = std::make_shared<Captured>();

  OpenOutbox() {
    auto p = outbox::open_pool_blocking(options(dir.path(), store));
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    pool = *p;
    state = std::make_shared<outbox::OutboxState>(pool);
    state->set_emitter(std::make_shared<CapturingEmitter>(captured));
  }

  std::vector<std::pair<std::string, base::json>> events() {
    std::lock_guard lk(captured->mu);
    return captured->events;
  }

  // Inserts a row directly; the columns the tests care about are arguments.
  void insert(const std::string& id, const std::string& state_text, int64_t not_before,
              int64_t expires_at, const std::string& channel = "ai",
              const std::string& conversation = "conv", int64_t enqueued_at = 0,
              const std::string& account = "acc") {
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, "
        "not_before, "
        "attempts, last_error, state, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, NULL, ?8, "
        "?9)");
    ASSERT_TRUE(st);
    st->bind(1, id).bind(2, channel).bind(3, conversation).bind(4, account).bind_blob(5, "{}");
    st->bind(6, enqueued_at).bind(7, not_before).bind(8, state_text).bind(9, expires_at);
    auto r = st->run();
    ASSERT_TRUE(r) << r.error().message;
  }

  std::optional<std::string> state_of(const std::string& id) {
    auto conn = pool->get();
    auto st = (*conn)->prepare("SELECT state FROM outbox WHERE id = ?1");
    st->bind(1, id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_text(0);
  }
};

// A token shaped as the backend's (an unsigned JWT) with `claims` as its
// claims, since the outbox reads a token's expiry from its "exp".
inline std::string jwt_with(const std::string& claims) {
  auto part = [](const std::string& text) {
    return base::base64_encode(std::string_view(text), base::B64::UrlUnpadded);
  };
  return part(R"({"alg":"ES256","typ":"JWT"})") + "." + part(claims) + ".c2ln";
}

}  // namespace outbox_test
