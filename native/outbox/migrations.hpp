#pragma once
// The outbox database schema and the steps that bring any older file to
// the current version (SQLite's user_version).

#include <cstdint>

#include "base/result.hpp"
#include "outbox/error.hpp"
#include "outbox/sqlite.hpp"

namespace outbox::migrations {

inline constexpr uint32_t kCurrentVersion = 7;

// Brings the file to the current version one step at a time, each in its own
// transaction, the version written after that step commits. A newer file
// is refused unchanged.
base::Result<void, BdaOutboxError> run_migrations(sql::Connection& conn);
// The same steps, stopping at `target` (a file as an older build left it).
base::Result<void, BdaOutboxError> migrate_to(sql::Connection& conn, uint32_t target);
base::Result<void, BdaOutboxError> set_user_version(sql::Connection& conn, uint32_t version);
base::Result<uint32_t, BdaOutboxError> user_version(sql::Connection& conn);

}  // namespace outbox::migrations
