/*
 * Starts a throwaway PostgreSQL cluster for tests by picking the newest installed server and
 * choosing a user to run it as when the tests are root. It then runs initdb and pg_ctl in a fresh
 * /tmp folder and forks a watcher that stops the server and deletes the folder once the pipe's
 * write end, held by the test process, is closed. postgres_stop closes that end and reaps the
 * watcher, so cleanup takes the same path whether the program stops the server or just exits. Each
 * failure after the folder exists removes it before returning false.
 */
#include "tests/support/postgres.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

struct ServerUser {
  bool switch_user = false;  // running as root: the server's programs run as uid/gid
  uid_t uid = 0;
  gid_t gid = 0;
};

// The newest installed server's folder of programs, e.g. /usr/lib/postgresql/15/bin.
std::string server_programs() {
  glob_t found{};
  std::string best;
  if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0) {
    int best_version = -1;
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const std::string path = found.gl_pathv[i];
      // The version is the number right after the prefix: ".../15/bin/pg_ctl" gives 15, so 15
      // beats 9 numerically. The kept path is cut at its last '/' to the folder.
      const int version = std::atoi(path.c_str() + std::strlen("/usr/lib/postgresql/"));
      if (version > best_version) {
        best_version = version;
        best = path.substr(0, path.rfind('/'));
      }
    }
  }
  globfree(&found);
  return best;
}

bool server_user(ServerUser* user, std::string* error) {
  if (geteuid() != 0) return true;
  // "postgres" is tried before "nobody"; the first one found wins.
  for (const char* name : {"postgres", "nobody"}) {
    const passwd* entry = getpwnam(name);
    if (entry == nullptr) continue;
    user->switch_user = true;
    user->uid = entry->pw_uid;
    user->gid = entry->pw_gid;
    return true;
  }
  *error = "running as root, and there is no user 'postgres' or 'nobody' to run the server as";
  return false;
}

// Runs a program (as the server's user) with its output appended to `log`; its exit status.
int run_as(const ServerUser& user, const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The log is opened for appending, so several runs sharing a log keep all their output.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int null = open("/dev/null", O_RDONLY);
    if (out < 0 || null < 0) _exit(126);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    if (user.switch_user) {
      // The log goes to the server's user before privileges drop. setgroups and setgid must come
      // before setuid, because after it the process can no longer change them.
      if (fchown(out, user.uid, user.gid) != 0) _exit(126);
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
    }
    // The server's programs look for their locale and home in the environment.
    setenv("LC_ALL", "C", 1);
    if (user.switch_user) setenv("HOME", "/", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // 127 means exec failed and 126 means the setup before it failed, as a shell reports them.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // waitpid is retried on EINTR. A child ended by a signal reports 128 plus the signal: SIGKILL
  // gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives the file's last non-empty line, or "" when it cannot be read; it serves as the one-line
// reason in errors.
std::string last_lines(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

void remove_tree(const std::string& folder) {
  // Only paths under /tmp/ are removed; the bare "/tmp/" (5 bytes) is refused by the length check.
  if (folder.size() < 6 || folder.rfind("/tmp/", 0) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("rm", "rm", "-rf", "--", folder.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
}

void stop_and_remove(const ServerUser& user, const std::string& programs, const std::string& folder) {
  // Immediate mode does not wait for clients. The result is ignored because the folder is removed
  // either way.
  run_as(user, {programs + "/pg_ctl", "-D", folder + "/data", "-m", "immediate", "-w", "stop"},
         folder + "/pg_ctl.log");
  remove_tree(folder);
}

}  // namespace

bool postgres_start(PostgresServer* server, std::string* error) {
  const std::string programs = server_programs();
  if (programs.empty()) {
    *error = "PostgreSQL's server is not installed (Debian: postgresql; tools/deps.sh installs it)";
    return false;
  }
  ServerUser user;
  if (!server_user(&user, error)) return false;
  // In /tmp, which the server's user can reach whatever TMPDIR says; short, for the socket's name.
  char pattern[] = "/tmp/qv_pg.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  server->folder = pattern;
  const std::string data = server->folder + "/data";
  // As root, initdb runs as the server's user and must be able to create data/ here.
  if (user.switch_user && chown(pattern, user.uid, user.gid) != 0) {
    *error = "cannot give " + server->folder + " to the server's user: " + std::strerror(errno);
    remove_tree(server->folder);
    return false;
  }
  const std::string log = server->folder + "/initdb.log";
  if (run_as(user, {programs + "/initdb", "-D", data, "-U", server->user, "-A", "trust", "-E", "UTF8",
                    "--no-locale", "--no-sync"},
             log) != 0) {
    *error = "initdb failed: " + last_lines(log);
    remove_tree(server->folder);
    return false;
  }
  // The guarded role must give its password; everyone else over the socket is trusted.
  {
    // Truncation replaces initdb's file. The first matching line wins, so the guarded role's line
    // must precede the catch-all trust line.
    std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
    hba << "local all " << GuardedRole << " scram-sha-256\n"
        << "local all all trust\n";
  }
  // An empty listen_addresses turns TCP off, -k puts the socket in the folder, and -F turns fsync
  // off unless durable.
  const std::string options = "-c listen_addresses= -k " + server->folder + " -p " +
                              std::to_string(server->port) + (server->durable ? "" : " -F") +
                              " -c max_connections=60";
  const std::string server_log = server->folder + "/server.log";
  // -w with -t 120 waits up to 120 seconds for the server to accept connections before pg_ctl
  // returns.
  if (run_as(user, {programs + "/pg_ctl", "-D", data, "-o", options, "-l", server_log, "-w", "-t", "120", "start"},
             server->folder + "/pg_ctl.log") != 0) {
    *error = "the server did not start: " + last_lines(server_log);
    stop_and_remove(user, programs, server->folder);
    return false;
  }

  // The watcher holds the read end of a pipe that only this process can write: when it reads
  // the end of it, the program is gone, however it ended.
  int fds[2];
  // O_CLOEXEC keeps the write end out of the programs run through exec, so they cannot keep the
  // watcher waiting.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    stop_and_remove(user, programs, server->folder);
    return false;
  }
  const pid_t watcher = fork();
  if (watcher == 0) {
    // The watcher must drop its own copy of the write end, or it would never read end of file.
    close(fds[1]);
    // Apart from the program: a Ctrl+C to its group must not stop the watcher before its work.
    setsid();
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    char byte;
    for (;;) {
      const ssize_t got = read(fds[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      // End of file, or any error but EINTR, ends the wait; bytes read are ignored.
      if (got <= 0) break;
    }
    stop_and_remove(user, programs, server->folder);
    _exit(0);
  }
  close(fds[0]);
  if (watcher < 0) {
    close(fds[1]);
    *error = std::string("cannot start the watcher: ") + std::strerror(errno);
    stop_and_remove(user, programs, server->folder);
    return false;
  }
  server->watcher = watcher;
  server->watcher_pipe = fds[1];
  return true;
}

void postgres_stop(PostgresServer* server) {
  // Closing the write end tells the watcher to act. Waiting for it means the server is stopped and
  // the folder gone before this returns.
  if (server->watcher_pipe >= 0) close(server->watcher_pipe);
  server->watcher_pipe = -1;
  if (server->watcher > 0) {
    int status = 0;
    while (waitpid(server->watcher, &status, 0) < 0 && errno == EINTR) {
    }
  }
  server->watcher = -1;
}

std::string postgres_url(const PostgresServer& server, const std::string& database,
                         const std::string& user, const std::string& password) {
  std::string url = "postgresql://" + (user.empty() ? server.user : user);
  if (!password.empty()) url += ":" + password;
  return url + "@/" + database + "?host=" + server.folder + "&port=" + std::to_string(server.port);
}
