/*
 * Runs a program through posix_spawnp, with standard output sent down a pipe and standard input
 * and error on /dev/null. run_process builds the argument vector, makes the pipe, spawns the child
 * and closes its own write end. It then reads the pipe to end of file and only after that waits
 * for the child.
 */
#include "vemo/sys/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

// The parent's environment, passed unchanged to the child.
extern char** environ;

namespace vemo::sys {
namespace {

SpawnError spawn_error(const std::string& program, int errnum) {
  return SpawnError{fmt::format("{}: {}", program, std::strerror(errnum))};
}

// Owns a spawn file-actions object, so it is destroyed on every return path; copying is deleted so
// it is destroyed only once.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Sets fd to -1 after closing, so a second call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads until end of file and retries reads that a signal interrupts; any other error ends the
// output with what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Retries waitpid on EINTR. It returns -1 when waiting fails or the status is neither an exit nor
// a signal; a child ended by signal 9 gives 137.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<ProcessOutput, SpawnError> run_process(const std::string& program,
                                                      std::span<const std::string> args) {
  std::vector<char*> argv;
  // Two extra slots: the program name as argv[0] and the closing null.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Close-on-exec keeps the pipe out of children that other threads start meanwhile.
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error(program, errno));
  int read_end = pipe_fds[0];
  int write_end = pipe_fds[1];

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy that dup2 makes has no close-on-exec flag, so only descriptor 1 survives exec, while
  // both original pipe ends close.
  posix_spawn_file_actions_adddup2(actions.get(), write_end, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, which is why spawned is what
  // goes to spawn_error.
  const int spawned = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(),
                                   environ);
  // The parent must drop its write end before reading: while it stays open the pipe still has a
  // writer, and read never sees end of file.
  close_fd(write_end);
  if (spawned != 0) {
    close_fd(read_end);
    return std::unexpected(spawn_error(program, spawned));
  }

  ProcessOutput result;
  // Read before waiting: a child that fills the pipe buffer would block, and a parent waiting
  // first would wait forever.
  result.output = read_all(read_end);
  close_fd(read_end);
  result.exit_code = wait_for(pid);
  return result;
}

}  // namespace vemo::sys
