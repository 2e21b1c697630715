#include "velmora/platform_linux/posix_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace velmora::platform_linux {
namespace {

using platform::OwnedFd;

// How long terminate() waits for a killed child to be reaped. SIGKILL takes
// effect at once unless the child sits in an uninterruptible wait; the exit
// handler must not hang on such a child, which init then reaps.
constexpr int kReapTimeoutMs = 200;

std::string errno_text(int err) { return std::system_category().message(err); }

OwnedFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return OwnedFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return OwnedFd();
}

class PosixChild final : public platform::ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}
  ~PosixChild() override { try_reap(0); }

  int pid() const override { return pid_; }

  Status terminate() override {
    if (reaped_) return success();
    // Through the pidfd when there is one: it cannot hit a recycled pid.
    int rc = pidfd_.valid()
                 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0))
                 : ::kill(pid_, SIGKILL);
    if (rc != 0 && errno != ESRCH) return fail(errno_text(errno));
    try_reap(kReapTimeoutMs);
    return success();
  }

 private:
  void try_reap(int timeout_ms) {
    if (reaped_) return;
    if (pidfd_.valid() && timeout_ms > 0) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      while (::poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
      }
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD: someone else reaped it (or SIGCHLD is ignored); either way it is gone.
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  }

  pid_t pid_;
  OwnedFd pidfd_;
  bool reaped_ = false;
};

// Only async-signal-safe calls from here to execve: the parent may have threads.
[[noreturn]] void exec_child(const platform::SpawnOptions& o, char* const* argv, char* const* envp,
                             int devnull, int out_fd, int err_fd, int report_fd, pid_t parent) {
  auto bail = [report_fd](int err) {
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (o.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) bail(errno);
    // The parent may have died before prctl took effect; then no signal comes.
    if (::getppid() != parent) ::_exit(127);
  }
  // The child shares the parent's memory until execve: a handler of the
  // parent's must not run here, so caught signals go back to their default
  // before the mask (all blocked by the parent around vfork) is cleared.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
        action.sa_handler != SIG_DFL)
      ::sigaction(sig, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);  // ignored dispositions survive execve
  // Move the sources clear of 0..2 first, so one dup2 cannot clobber another.
  const int sources[3] = {devnull, out_fd >= 0 ? out_fd : devnull, err_fd >= 0 ? err_fd : devnull};
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) bail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) bail(errno);
  }
  // Nothing else of ours leaks into the child (the flag needs Linux 5.11;
  // older kernels get the descriptors marked one by one).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    const int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                           ? static_cast<int>(limit.rlim_cur)
                           : 65536;
    for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(o.program.c_str(), argv, envp);
  bail(errno);
  ::_exit(127);
}

// vfork, not fork: the child borrows the parent's memory until execve
// instead of copying the page tables of a GUI process (tens of milliseconds
// on the main thread at start-up). Signals stay blocked in the parent while
// the child runs on its memory.
pid_t start_child(const platform::SpawnOptions& o, char* const* argv, char* const* envp, int devnull,
                  int out_fd, int err_fd, int report_fd, pid_t parent) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(o, argv, envp, devnull, out_fd, err_fd, report_fd, parent);
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return pid;
}

class PosixLauncher final : public platform::ProcessLauncher {
 public:
  Result<std::unique_ptr<platform::ChildProcess>> spawn(const platform::SpawnOptions& o) override {
    if (o.program.empty()) return fail(errno_text(ENOENT));

    std::vector<std::string> args_store{o.program};
    args_store.insert(args_store.end(), o.arguments.begin(), o.arguments.end());
    std::set<std::string> replaced;
    for (const auto& [name, value] : o.environment) replaced.insert(name);
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (replaced.count(entry.substr(0, eq))) continue;
      env_store.push_back(std::move(entry));
    }
    for (const auto& [name, value] : o.environment) env_store.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& s : args_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    OwnedFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) return fail(errno_text(errno));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno_text(errno));
    OwnedFd report_read(report[0]), report_write(report[1]);

    const int out_fd = o.stdout_fd ? o.stdout_fd->get() : -1;
    const int err_fd = o.stderr_fd ? o.stderr_fd->get() : -1;
    const pid_t parent = ::getpid();
    const pid_t pid =
        start_child(o, argv.data(), envp.data(), devnull.get(), out_fd, err_fd, report_write.get(), parent);
    if (pid < 0) return fail(errno_text(errno));
    report_write.reset();
    // The report pipe closes on a successful execve; otherwise it carries errno.
    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(errno_text(child_errno));
    }
    return std::unique_ptr<platform::ChildProcess>(std::make_unique<PosixChild>(pid));
  }
};

}  // namespace

std::unique_ptr<platform::ProcessLauncher> make_posix_process_launcher() {
  return std::make_unique<PosixLauncher>();
}

}  // namespace velmora::platform_linux
