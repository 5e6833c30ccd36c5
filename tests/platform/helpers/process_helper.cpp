// process_helper - a stand-in for an external program, driven by its arguments,
// for the process runner's tests. Commands run in order:
//   out TEXT | err TEXT      write TEXT to stdout / stderr
//   bytes N                  write N bytes "x" to stdout
//   cat                      copy stdin to stdout
//   exit N | raise SIG       end with exit code N / by signal SIG
//   sleep MS                 sleep
//   args A...                print every remaining argument as "[A]" per line
//   env NAME | pwd | ids     print a variable ("<unset>"), the folder, "uid gid groups"
//   fds                      print the open descriptors above 2 ("fds: 3 4")
//   link N                   print what descriptor N names (its /proc link)
//   signals                  print "blocked=N ignored=N" over the signals 1..31
//   pgid                     print "leader" when the process leads its own
//                            group, else "pgid=G pid=P"
//   terminal                 print "session" when the process leads a session
//                            of its own (else "sid=S pid=P"), " tty=N" (its
//                            controlling terminal in /proc/self/stat) and
//                            " devtty=" what open("/dev/tty") gave: the errno,
//                            or "open" and then " sti=" what pushing "INJECTED\n"
//                            into the terminal's input (TIOCSTI) gave
//   limits                   print "nofile=S/H core=S/H" (-1: unlimited)
//   pdeathsig                print the parent-death signal's number
//   grandchild MS            fork a child in the same group that sleeps MS; print its pid
//   daemon MS                fork a child that leaves the group (setsid), keeps
//                            stdout open and sleeps MS; print its pid
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

void Write(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Sleep(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (command == "out") {
      Write(1, next), ++i;
    } else if (command == "err") {
      Write(2, next), ++i;
    } else if (command == "bytes") {
      Write(1, std::string(std::strtoul(next, nullptr, 10), 'x')), ++i;
    } else if (command == "cat") {
      char buffer[65536];
      ssize_t n;
      while ((n = read(0, buffer, sizeof buffer)) > 0) Write(1, std::string(buffer, static_cast<size_t>(n)));
    } else if (command == "exit") {
      return std::atoi(next);
    } else if (command == "raise") {
      raise(std::atoi(next));
      ++i;
    } else if (command == "sleep") {
      Sleep(std::atol(next)), ++i;
    } else if (command == "args") {
      for (++i; i < argc; ++i) Write(1, std::string("[") + argv[i] + "]\n");
    } else if (command == "env") {
      const char* value = getenv(next);
      Write(1, value ? value : "<unset>"), ++i;
    } else if (command == "pwd") {
      char buffer[4096];
      Write(1, getcwd(buffer, sizeof buffer) ? buffer : "?");
    } else if (command == "ids") {
      gid_t groups[64];
      const int count = getgroups(64, groups);
      std::string text = std::to_string(getuid()) + " " + std::to_string(getgid());
      for (int g = 0; g < count; ++g) text += " " + std::to_string(groups[g]);
      Write(1, text);
    } else if (command == "fds") {
      std::string text = "fds:";
      DIR* dir = opendir("/proc/self/fd");
      while (dirent* entry = dir ? readdir(dir) : nullptr) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) text += " " + std::string(entry->d_name);
      }
      if (dir) closedir(dir);
      Write(1, text);
    } else if (command == "link") {
      char target[4096];
      const ssize_t size = readlink(("/proc/self/fd/" + std::string(next)).c_str(), target, sizeof target);
      Write(1, size > 0 ? std::string(target, static_cast<size_t>(size)) : "<none>"), ++i;
    } else if (command == "signals") {
      sigset_t blocked;
      sigprocmask(SIG_BLOCK, nullptr, &blocked);
      int blockedCount = 0, ignoredCount = 0;
      for (int sig = 1; sig < 32; ++sig) {
        struct sigaction action {};
        sigaction(sig, nullptr, &action);
        if (sigismember(&blocked, sig) == 1) ++blockedCount;
        if (action.sa_handler == SIG_IGN) ++ignoredCount;
      }
      Write(1, "blocked=" + std::to_string(blockedCount) + " ignored=" + std::to_string(ignoredCount));
    } else if (command == "pgid") {
      Write(1, getpgrp() == getpid() ? "leader"
                                     : "pgid=" + std::to_string(getpgrp()) + " pid=" + std::to_string(getpid()));
    } else if (command == "terminal") {
      std::string text = getsid(0) == getpid() ? std::string("session")
                                               : "sid=" + std::to_string(getsid(0)) + " pid=" + std::to_string(getpid());
      char stat[1024] = {};
      const int statFd = open("/proc/self/stat", O_RDONLY);
      const ssize_t got = statFd >= 0 ? read(statFd, stat, sizeof stat - 1) : -1;
      if (statFd >= 0) close(statFd);
      // After the name in parentheses: state, ppid, pgrp, session, tty_nr.
      const char* rest = got > 0 ? std::strrchr(stat, ')') : nullptr;
      char state = 0;
      int ppid = 0, pgrp = 0, session = 0, tty = -1;
      if (rest != nullptr) std::sscanf(rest + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty);
      text += " tty=" + std::to_string(tty);
      const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY);
      if (terminal < 0) {
        text += std::string(" devtty=") + strerrorname_np(errno);
      } else {
        int failed = 0;
        for (const char* c = "INJECTED\n"; *c != '\0' && failed == 0; ++c) {
          if (ioctl(terminal, TIOCSTI, c) != 0) failed = errno;
        }
        text += std::string(" devtty=open sti=") + (failed == 0 ? "0" : strerrorname_np(failed));
        close(terminal);
      }
      Write(1, text);
    } else if (command == "limits") {
      std::string text;
      for (const auto& [name, resource] : {std::pair{"nofile", RLIMIT_NOFILE}, std::pair{"core", RLIMIT_CORE}}) {
        rlimit limit{};
        getrlimit(resource, &limit);
        auto number = [](rlim_t value) { return value == RLIM_INFINITY ? std::string("-1") : std::to_string(value); };
        text += std::string(text.empty() ? "" : " ") + name + "=" + number(limit.rlim_cur) + "/" + number(limit.rlim_max);
      }
      Write(1, text);
    } else if (command == "pdeathsig") {
      int signal = 0;
      prctl(PR_GET_PDEATHSIG, &signal);
      Write(1, std::to_string(signal));
    } else if (command == "grandchild" || command == "daemon") {
      const long ms = std::atol(next);
      ++i;
      const pid_t pid = fork();
      if (pid == 0) {
        if (command == "daemon") setsid();
        Sleep(ms);
        _exit(0);
      }
      Write(1, std::to_string(pid) + "\n");
    }
  }
  return 0;
}
