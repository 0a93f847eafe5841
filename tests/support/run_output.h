// What tests read back from the programs they run: a whole file as text, and a finished run's exit
// code and standard streams.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The file's bytes; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int code = -1;  // -1: it did not end by itself (killed at the timeout)
  std::string out;
  std::string err;
};

// Runs `binary` (argument zero `name`) with `arguments` to its end, its standard output and error
// written to the files out_path and err_path and read back (when they are regular files: a device
// such as /dev/full stays unread). `in_child` prepares the child before
// the exec (its environment, its folder); false gives up there, with code 126. A run that a signal
// ended has the code 128 + the signal, as a shell says it.
inline Outcome run_to_files(const char* binary, const char* name, const std::vector<std::string>& arguments,
                            const std::string& out_path, const std::string& err_path,
                            const std::function<bool()>& in_child = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    if (in_child && !in_child()) _exit(126);
    std::vector<char*> argv{const_cast<char*>(name)};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
  }
  Outcome outcome;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return outcome;
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  struct stat file;
  if (stat(out_path.c_str(), &file) == 0 && S_ISREG(file.st_mode)) outcome.out = read_file(out_path);
  if (stat(err_path.c_str(), &file) == 0 && S_ISREG(file.st_mode)) outcome.err = read_file(err_path);
  return outcome;
}
