// Signal behaviour of the process.
#pragma once

namespace platform {

// InstallSignalBehaviour() sets the process-wide dispositions: SIGQUIT,
// SIGABRT and the fault signals write a dump of the running activity to
// standard error and exit with status 2; SIGUSR1, SIGUSR2, SIGALRM and the
// other informational signals are received and ignored; SIGINT, SIGTERM,
// SIGHUP, SIGPIPE and job control keep their defaults (an ignored SIGINT or
// SIGHUP stays ignored).
void InstallSignalBehaviour();

// BlockPipeSignalInThisThread() keeps SIGPIPE from a failed socket transfer
// on this thread from ending the process; the failing call reports EPIPE.
void BlockPipeSignalInThisThread();

// RaisePipeSignal() delivers SIGPIPE to the process, which ends it unless
// SIGPIPE is ignored: used when standard error's reader has gone.
void RaisePipeSignal();

}  // namespace platform
