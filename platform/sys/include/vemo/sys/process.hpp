#pragma once

#include <expected>
#include <span>
#include <string>

namespace vemo::sys {

struct ProcessOutput {
  int exit_code = 0;   // the child's exit status; 128 + signal number when a signal ended it
  std::string output;  // everything it wrote to standard output, as bytes
};

// Why a program could not be run at all (not found, not executable, no resources).
struct SpawnError {
  std::string message;
};

// Runs `program`, found through the PATH search when it has no slash, with exactly these
// arguments and no shell in between. Standard output is captured, standard error discarded
// and standard input reads nothing. Waits for the child to end, without a time limit.
std::expected<ProcessOutput, SpawnError> run_process(const std::string& program,
                                                      std::span<const std::string> args);

}  // namespace vemo::sys
