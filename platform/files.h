// File-system calls used by the file service, with one return convention:
// a failure is an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct FileTime {
  int64_t sec = 0;   // seconds since the Unix epoch
  int64_t nsec = 0;  // 0..999999999
};

struct FileStatus {
  int64_t size = 0;
  FileTime mtime;
  bool is_directory = false;
  bool is_regular = false;
};

// OpenReadOnly() opens `path` read-only, following symbolic links, with
// close-on-exec. The open never blocks: a named pipe without a writer opens
// at once. Returns the descriptor, or -errno.
int OpenReadOnly(const std::string& path);
// StatusOfHandle() fills `out`; returns 0 or an errno value.
int StatusOfHandle(int fd, FileStatus* out);
// StatusOfPath() follows symbolic links; returns 0 or an errno value.
int StatusOfPath(const std::string& path, FileStatus* out);
void CloseHandle(int fd);
// DuplicateHandle() gives a second descriptor (close-on-exec) for the same
// open file, sharing its offset, so that the file outlives the first
// descriptor's close. Returns the descriptor, or -errno.
int DuplicateHandle(int fd);
// ReadHandleAt() reads up to `cap` bytes at `offset` without moving the
// offset. Returns the count (> 0), 0 at the end of the file, or -errno.
long ReadHandleAt(int fd, char* dst, size_t cap, int64_t offset);

// ReadHandle() reads up to `cap` bytes from the current offset. Returns the
// count (> 0), 0 at the end of the file, or -errno.
long ReadHandle(int fd, char* dst, size_t cap);
// SeekHandle() moves the offset to `offset` from the start; returns 0 or an
// errno value.
int SeekHandle(int fd, int64_t offset);

struct DirectoryEntry {
  std::string name;
  bool is_directory = false;  // the entry itself; a symbolic link is not a directory
};

// Which call a failed ReadDirectory() stopped at, for the error text.
struct DirectoryReadFailure {
  const char* operation = "";  // "readdirent" or "lstat"
  std::string entry;           // the entry name for "lstat", else empty
};

// ReadDirectory() reads every entry of the open directory `fd` except "."
// and "..", from where its reading stands: a descriptor opened for the
// call, whose entries nothing has read yet, gives them all. Entries whose type the directory does not tell are looked up
// without following links; entries that vanished meanwhile are skipped.
// `fd` stays open and owned by the caller. Returns 0 or an errno value
// (entries read before a failure are dropped; `failure`, when given, says
// which call failed).
int ReadDirectory(int fd, std::vector<DirectoryEntry>* out, DirectoryReadFailure* failure = nullptr);

// The operating system's description of an errno value.
std::string ErrorText(int err);

}  // namespace platform
