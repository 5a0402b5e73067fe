#include "platform/signals.h"

#include <execinfo.h>
#include <initializer_list>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace platform {
namespace {

struct DumpSignal {
  int number;
  const char* line;
};

// Signals that end the process with a dump and exit status 2.
constexpr DumpSignal kDumpSignals[] = {
    {SIGQUIT, "SIGQUIT: quit\n"},
    {SIGABRT, "SIGABRT: abort\n"},
    {SIGILL, "SIGILL: illegal instruction\n"},
    {SIGTRAP, "SIGTRAP: trace trap\n"},
#if defined(SIGEMT)
    {SIGEMT, "SIGEMT: emulate instruction executed\n"},
#endif
    {SIGSYS, "SIGSYS: bad system call\n"},
    {SIGBUS, "SIGBUS: bus error\n"},
    {SIGFPE, "SIGFPE: floating-point exception\n"},
    {SIGSEGV, "SIGSEGV: segmentation violation\n"},
};

// Signals that are received and ignored; the ones a system lacks are skipped.
constexpr int kIgnoredSignals[] = {
    SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH,
#if defined(SIGINFO)
    SIGINFO,
#endif
#if defined(SIGIO)
    SIGIO,
#endif
    SIGURG, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
};

void WriteStderr(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

// Writes the signal's name and a trace of the interrupted thread, then ends
// the process with status 2. backtrace() is primed at install time so that
// it does not need to load anything here.
void DumpAndExit(int sig) {
  const char* line = "signal received\n";
  for (const DumpSignal& d : kDumpSignals) {
    if (d.number == sig) line = d.line;
  }
  WriteStderr(line);
  WriteStderr("\nthread trace:\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  _exit(2);
}

void SetAction(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(sig, &action, nullptr);
}

void ChangePipeSignalMask(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void InstallSignalBehaviour() {
  void* prime[1];
  backtrace(prime, 1);

  // SA_RESETHAND: a fault inside the dump ends the process plainly.
  for (const DumpSignal& d : kDumpSignals) SetAction(d.number, DumpAndExit, SA_RESETHAND);
  for (int sig : kIgnoredSignals) SetAction(sig, SIG_IGN);

  // SIGTERM and SIGPIPE end the process even when the starting program had
  // them ignored; only an inherited ignore of SIGINT or SIGHUP is kept (a
  // detaching launcher asks for that).
  SetAction(SIGTERM, SIG_DFL);
  SetAction(SIGPIPE, SIG_DFL);

  // An inherited mask must not hold back the signals that end the process.
  // Threads started later inherit this mask.
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&ending, sig);
  for (const DumpSignal& d : kDumpSignals) sigaddset(&ending, d.number);
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

void BlockPipeSignalInThisThread() { ChangePipeSignalMask(SIG_BLOCK); }

void RaisePipeSignal() {
  // The calling thread may block SIGPIPE (connection threads do), and the
  // disposition may have been changed since start-up: make the default
  // action certain, then deliver the signal to this very thread.
  SetAction(SIGPIPE, SIG_DFL);
  ChangePipeSignalMask(SIG_UNBLOCK);
  ::raise(SIGPIPE);
}

}  // namespace platform
