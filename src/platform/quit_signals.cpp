// quit_signals.cpp - the quit signals' handler and its socket pair.
#include "platform/quit_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

/// The pair of sockets through which the handler wakes the event loop: the
/// handler writes to [1], the loop reads [0].
int g_quitSockets[2] = {-1, -1};

void OnQuitSignal(int) {
  const char byte = 1;
  const int saved = errno;
  [[maybe_unused]] const ssize_t wrote = ::send(g_quitSockets[1], &byte, 1, MSG_DONTWAIT);
  errno = saved;
}

}  // namespace

bool CatchQuitSignals() {
  if (g_quitSockets[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_quitSockets) != 0) return false;
  struct sigaction action {};
  action.sa_handler = &OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
  return true;
}

int QuitSignalSocket() { return g_quitSockets[0]; }

bool TakeQuitSignals() {
  char bytes[16];
  bool any = false;
  while (g_quitSockets[0] >= 0 && ::recv(g_quitSockets[0], bytes, sizeof bytes, MSG_DONTWAIT) > 0) any = true;
  return any;
}

void ReleaseQuitSignals() {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace platform
