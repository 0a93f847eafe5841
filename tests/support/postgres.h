// A real PostgreSQL server for tests: initdb and pg_ctl of Debian's postgresql package make a
// cluster in a temporary folder and serve it on a Unix socket there, with no TCP port. A test
// program starts one and shares it among its cases (each case makes a database of its own).
//
// Threads: start and stop from the main thread.
//
// Invariants:
// - The server never outlives the test program: a watcher process stops it and removes its folder
//   when the program ends, even by a crash.
// - The server refuses root, so when the tests run as root (CI) it runs as the unprivileged user
//   "postgres" (made by Debian's package) or, failing that, "nobody"; the folder is theirs.
// - Logins over the socket are trusted, except the role `guarded_role`, which must give its
//   password (`guarded_password`); tests make that role themselves.
#pragma once

#include <sys/types.h>

#include <string>

struct PostgresServer {
  std::string folder;       // the temporary folder: the socket, the cluster in data/, the logs
  std::string user = "quorvane";  // the superuser, trusted over the socket
  int port = 5432;          // names the socket file only
  // Tests run without syncing to disk (their data is thrown away); a benchmark of the store's
  // writes wants the server as it is shipped.
  bool durable = false;
  pid_t watcher = -1;
  int watcher_pipe = -1;    // closing it tells the watcher to stop the server
};

constexpr const char* GuardedRole = "guarded";
constexpr const char* GuardedPassword = "Hunter2-s3cret";

// Makes the cluster and starts the server; false with a one-line reason (which says what to
// install when the package is missing) when it cannot.
bool postgres_start(PostgresServer* server, std::string* error);
// Stops the server and removes its folder.
void postgres_stop(PostgresServer* server);
// A postgresql:// URL for `database` on the server's socket, as `user` (the superuser when empty),
// with `password` when given.
std::string postgres_url(const PostgresServer& server, const std::string& database,
                         const std::string& user = "", const std::string& password = "");
