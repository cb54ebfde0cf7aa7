// The data directory ".korvane" and the protection of the files in it: the
// database holds private keys, so everything here is private to the account.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/hook.h"

namespace korvane::db {

inline constexpr const char* kDataDirName = ".korvane";
inline constexpr const char* kDatabaseFile = "korvane.db";
inline constexpr const char* kKvStoreDir = "kvstore";

// ".korvane" in the home directory; the error is the home directory's.
Result<std::string> defaultDataDir();
// Where InitDatabase keeps the store (tests point it elsewhere).
extern platform::Hook<Result<std::string>()> dataDirectory;

// Creates the directory and its missing ancestors with mode 0700, refuses a
// link or non-directory in its place and sets its mode to 0700.
Status makePrivateDir(const std::string& dir);

// Checks the database file and its "-wal", "-shm" and "-journal" companions:
// each one that exists must be a regular file and gets mode 0600. With
// createMain a missing database file is created empty, exclusively.
Status protectDatabaseFiles(const std::string& dbPath, bool createMain);

}  // namespace korvane::db
