// Cost of opening the outbox at start, next to one bare SQLCipher key
// derivation (PBKDF2-HMAC-SHA512, 256,000 rounds) measured in the same run.
// Also shows what keying all 16 connections with the passphrase would cost.

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "credentials/store.hpp"
#include "outbox/pool.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the element at half the size after sorting: five runs give index 2, the third smallest,
// and a single run gives index 0, that run itself. At least one run is needed, as an empty vector
// has no such element.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const int runs = 5;
  const std::string passphrase(64, 'a');
  unsigned char salt[16] = {1, 2, 3};
  unsigned char key[32];
  double derive = median_ms(runs, [&] {
    // The 32 bytes asked for fit in one 64-byte SHA-512 block, so the 256,000 rounds run once per
    // call. This time is the divisor of each ratio printed below.
    PKCS5_PBKDF2_HMAC(passphrase.data(), 64, salt, 16, 256000, EVP_sha512(), 32, key);
  });

  auto dir = fs::temp_directory_path() / "bc-bench-outbox-open";
  auto store = std::make_shared<credentials::MemoryStore>();
  outbox::OpenOptions o{.data_dir = dir,
                        .store = store,
                        .app_identifier = "com.brindlecot.desktop",
                        .settings = {},
                        .now_secs = [] { return int64_t{0}; }};
  // Clearing the directory and swapping in an empty store makes each run a first start. The
  // options hold their own shared pointer, so o.store has to be set along with store.
  double fresh = median_ms(runs, [&] {
    fs::remove_all(dir);
    store = std::make_shared<credentials::MemoryStore>();
    o.store = store;
    auto pool = outbox::open_pool_blocking(o);
    if (!pool) std::fprintf(stderr, "open failed: %s\n", pool.error().text().c_str());
  });
  // Works on the file and the store left by the last fresh run, so it has to come after that
  // measurement.
  double reopen = median_ms(runs, [&] {
    auto pool = outbox::open_pool_blocking(o);
    if (!pool) std::fprintf(stderr, "reopen failed: %s\n", pool.error().text().c_str());
  });
  auto db = (dir / "brindlecot" / "outbox.sqlite").string();
  // The lambda above reassigned store by reference, so this reads the secret that belongs to the
  // file now on disk.
  auto stored = *store->peek("com.brindlecot.desktop", "com.brindlecot.bda.outbox.v1");
  double naive = median_ms(1, [&] {
    for (int i = 0; i < 16; ++i) {
      auto c = outbox::sql::Connection::open(db);
      (void)c->exec("PRAGMA key = '" + stored + "'");
      (void)c->exec("PRAGMA journal_mode = WAL");
    }
  });
  fs::remove_all(dir);

  std::printf("outbox_open (median of %d runs, pool of 16 connections)\n", runs);
  std::printf("  one bare key derivation          %8.1f ms  (1.00x)\n", derive);
  std::printf("  open, first run (new file)       %8.1f ms  (%.2fx)\n", fresh, fresh / derive);
  std::printf("  open, existing file              %8.1f ms  (%.2fx)\n", reopen, reopen / derive);
  std::printf("  16 passphrase-keyed connections  %8.1f ms  (%.2fx, for comparison)\n", naive,
              naive / derive);
  // With a derivation of 100 ms, an open of 140 ms gives 1.40 and passes, while 160 ms gives 1.60
  // and makes the exit status 1. The passphrase-keyed figure has no part in it.
  bool ok = fresh / derive <= 1.5 && reopen / derive <= 1.5;
  std::printf("  target: open within 1.5 derivations: %s\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
