// Signal behaviour of the process.
#pragma once

namespace platform {

// InstallSignalBehaviour() sets the process-wide dispositions: SIGQUIT,
// SIGABRT and the fault signals write a dump of the running activity to
// standard error and exit with status 2; SIGUSR1, SIGUSR2, SIGALRM and the
// other informational signals are received and ignored; SIGTERM and SIGPIPE
// are set to their default action, even when inherited as ignored; SIGINT,
// SIGHUP and job control keep what they had (an ignored SIGINT or SIGHUP
// stays ignored). The signals that end the process are unblocked.
void InstallSignalBehaviour();

// BlockPipeSignalInThisThread() keeps SIGPIPE from a failed file-to-socket
// transfer on this thread from ending the process on Linux, where that
// signal goes to the writing thread; the failing call reports EPIPE. (On
// macOS it goes to the process: there the sockets' SO_NOSIGPIPE guards.)
void BlockPipeSignalInThisThread();

// RaisePipeSignal() ends the process, killed by SIGPIPE: used when standard
// error's reader has gone.
void RaisePipeSignal();

}  // namespace platform
