// Child processes: look-up on the search path, start without a shell, collect output.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "modules/core/system/env_lock.h"
#include "modules/core/system/system.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"

// Prepares and runs child processes. NewSystemCommand resolves the program once and keeps a failed
// look-up as text in the command instead of raising it. A script then reads `output` or
// `combinedOutput`, which GetUserProperty answers with a method bound to the command, and calling
// that leads to Run. Run raises the stored failure or claims the single start, spawns the child
// with its output on a pipe, reads the pipe to its end and then waits for the exit status.
extern char** environ;

namespace zarn {

namespace {

// Folders usually carry execute bits too, so they are ruled out by type. The mode test asks
// whether anyone may run the file, access whether this process's user may.
bool IsExecutable(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) && access(p.c_str(), X_OK) == 0;
}

// The program on the search path, or "" when no folder of PATH holds an executable of
// that name (an empty PATH element is the working folder).
std::string LookPath(std::string_view name) {
  // The copy keeps the views below valid while other threads change the environment.
  // "/bin::/usr/bin" is tried as "/bin", "." and "/usr/bin".
  std::string pathVar = GetEnvLocked("PATH");
  size_t start = 0;
  for (;;) {
    size_t end = pathVar.find(':', start);
    std::string_view dir =
        std::string_view(pathVar).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    if (IsExecutable(candidate)) return candidate;
    // Checked after the candidate was tried, because the last element has no ':' behind it.
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

Value CmdOutput(Value self, Args, Context* ctx) { return String::New(self.As<SystemCommand>()->Run(false, ctx)); }
Value CmdCombinedOutput(Value self, Args, Context* ctx) { return String::New(self.As<SystemCommand>()->Run(true, ctx)); }

// Ties the spawn actions to a scope, so that Run need not destroy them at each of its exits.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

// args must not be empty, since its first text is taken as the program; SysExec checks this before
// calling.
SystemCommand* NewSystemCommand(GcVector<String*> args) {
  SystemCommand* c = GcNew<SystemCommand>();
  c->args = std::move(args);
  String* program = c->args[0];
  c->path = program;
  std::string_view name = program->view();
  if (name.find('/') == std::string_view::npos) {
    // A NUL would end the path early in the system calls and test another file, so such a name
    // counts as not found.
    std::string found = name.empty() || name.find('\0') != std::string_view::npos ? std::string() : LookPath(name);
    if (found.empty()) {
      c->lookupError = String::New("exec: \"" + program->str() + "\": executable file not found in $PATH");
    } else {
      c->path = String::New(found);
    }
  }
  return c;
}

Value SystemCommand::GetUserProperty(String* name, Context*) {
  static String* const kDir = Intern("dir");
  static String* const kArgs = Intern("args");
  static String* const kPath = Intern("path");
  static String* const kOutput = Intern("output");
  static String* const kCombinedOutput = Intern("combinedOutput");
  if (name->Equals(kDir)) return String::Empty();
  if (name->Equals(kArgs)) {
    // The script gets an array over a copied list, so changing it leaves the command's own
    // arguments alone.
    GcVector<Value> items(args.begin(), args.end());
    return NativeToArray(items);
  }
  if (name->Equals(kPath)) return path;
  if (name->Equals(kOutput)) return NewBoundMethod(kOutput, CmdOutput, this);
  if (name->Equals(kCombinedOutput)) return NewBoundMethod(kCombinedOutput, CmdCombinedOutput, this);
  return Value::Undefined();
}

std::string SystemCommand::Run(bool combined, Context* ctx) {
  // A program that was never found never starts: every run reports the look-up failure.
  if (lookupError) ThrowError("Error", lookupError->view(), ctx);
  // exchange sets the flag and returns the old value in one step, so of two threads calling at
  // once just one goes on. The flag is set before the spawn, so a failed start uses the command up
  // as well.
  if (started_.exchange(true)) ThrowError("Error", "exec: already started", ctx);

  std::string program = path->str();
  std::vector<std::string> argv;
  argv.reserve(args.size());
  for (String* a : args) argv.push_back(a->str());
  for (const std::string& a : argv) {
    // The child receives C strings, which a NUL would cut short. The program is tested in the same
    // loop, which runs because args holds at least the program.
    if (a.find('\0') != std::string::npos || program.find('\0') != std::string::npos) {
      ThrowError("Error", "fork/exec " + program + ": " + std::strerror(EINVAL), ctx);
    }
  }
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn is done;
  // the null pointer ends the list.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps children started by other threads from inheriting the pipe; a stray copy
  // of the write end would hold back the end of the output. The copies made by dup2 in this child
  // stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) ThrowError("Error", std::string("pipe: ") + std::strerror(errno), ctx);
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 1);
  if (combined) {
    posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int err;
  {
    // The environment must not change while the child copies it.
    std::lock_guard<std::mutex> g(EnvLock());
    err = posix_spawn(&pid, program.c_str(), &actions.fa, nullptr, cargv.data(), environ);
  }
  // While the parent holds its own write end, the read loop below would never see the end of the
  // pipe.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    // posix_spawn returns its error number, so the text comes from err and not from errno.
    ThrowError("Error", "fork/exec " + program + ": " + std::strerror(err), ctx);
  }

  std::string out;
  char chunk[65536];
  for (;;) {
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
    // would never exit if the parent waited first.
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  // Collects the child's status, so that no zombie is left; a signal that interrupts the wait just
  // repeats it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowError("Error", std::string("wait: ") + std::strerror(errno), ctx);
  }
  // A child that ends with code 3 raises "exit status 3", and the output collected so far is
  // dropped.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ThrowError("Error", "exit status " + std::to_string(WEXITSTATUS(status)), ctx);
  }
  if (WIFSIGNALED(status)) {
    ThrowError("Error", std::string("signal: ") + strsignal(WTERMSIG(status)), ctx);
  }
  return out;
}

}  // namespace zarn
