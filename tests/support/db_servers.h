// Throwaway PostgreSQL and MariaDB servers for the database tests: started once per test
// program on 127.0.0.1 (a free port) with a data directory in the temp folder, stopped at the
// end. A missing server program is an error, never a reason to skip.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/settings.h"

namespace kvitra::testing {

// A password and a user name full of connection-string separators: every engine must get
// them intact.
inline constexpr const char* kAwkwardPassword = "p@ss w:o/r?d;x='y'\\z}{\"";
inline constexpr const char* kAwkwardUser = "kv user@x";

class DbServer {
 public:
  virtual ~DbServer() = default;
  // Settings that reach a fresh, empty database on this server as kAwkwardUser.
  virtual Result<DbSettings> NewDatabase() = 0;
  virtual int port() const = 0;
  // Stops and starts the server again on the same port and data directory.
  virtual Status Stop() = 0;
  virtual Status Start() = 0;
};

// Started on first use; nullptr-free: a failure to start is returned as the error.
Result<DbServer*> Postgres();
Result<DbServer*> MariaDb();
// Stops whatever was started (called by the test environment at the end).
void StopDbServers();

}  // namespace kvitra::testing
