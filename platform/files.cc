#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/sanitizers.h"

namespace platform {
namespace {

void FillStatus(const struct stat& st, FileStatus* out) {
  out->size = static_cast<int64_t>(st.st_size);
#if defined(__APPLE__)
  out->mtime.sec = static_cast<int64_t>(st.st_mtimespec.tv_sec);
  out->mtime.nsec = static_cast<int64_t>(st.st_mtimespec.tv_nsec);
#else
  out->mtime.sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  out->mtime.nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
#endif
  out->is_directory = S_ISDIR(st.st_mode);
  out->is_regular = S_ISREG(st.st_mode);
}

// strerror_r comes in two shapes: the GNU one returns the text, the XSI one
// fills the buffer and returns 0 or an error number.
[[maybe_unused]] std::string FromStrerror(const char* text, const char*) { return text; }
[[maybe_unused]] std::string FromStrerror(int rc, const char* buf) {
  return rc == 0 ? std::string(buf) : std::string();
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

#if !defined(__linux__)
// Owns a directory stream over a duplicate of the caller's descriptor.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};
#endif

// What a directory read that failed leaves: no entries, and where it failed.
int FailedDirectoryRead(int err, const char* operation, std::string entry, std::vector<DirectoryEntry>* out,
                        DirectoryReadFailure* failure) {
  out->clear();
  if (failure != nullptr) {
    failure->operation = operation;
    failure->entry = std::move(entry);
  }
  return err;
}

#if defined(__linux__) && !defined(ORVANE_SANITIZED)
// The calls of every request (open, read, close) go to the kernel through
// syscall(), which is not a cancellation point: the C library's wrappers
// switch asynchronous cancellation on and off around each call, a few
// dozen instructions that buy nothing here, since no thread of the
// process is ever cancelled. Same results and errno as the wrappers.
// Under a sanitizer the wrappers stay, since the sanitizer checks the
// buffers they fill (platform/sanitizers.h).
int OpenCall(const char* path, int flags) { return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags)); }
ssize_t ReadCall(int fd, char* dst, size_t cap) { return static_cast<ssize_t>(syscall(SYS_read, fd, dst, cap)); }
int CloseCall(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }
#else
int OpenCall(const char* path, int flags) { return open(path, flags); }
ssize_t ReadCall(int fd, char* dst, size_t cap) { return read(fd, dst, cap); }
int CloseCall(int fd) { return close(fd); }
#endif

}  // namespace

int OpenReadOnly(const std::string& path) {
  // O_NONBLOCK keeps the open of a named pipe or a device from waiting; it
  // changes nothing for regular files and directories. O_NOCTTY keeps a
  // terminal device from becoming the process's controlling terminal.
  for (;;) {
    int fd = OpenCall(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

int StatusOfHandle(int fd, FileStatus* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  FillStatus(st, out);
  return 0;
}

int StatusOfPath(const std::string& path, FileStatus* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  FillStatus(st, out);
  return 0;
}

void CloseHandle(int fd) {
  // Not retried on EINTR: the descriptor is released either way.
  if (fd >= 0) (void)CloseCall(fd);
}

long ReadHandle(int fd, char* dst, size_t cap) {
  for (;;) {
    ssize_t n = ReadCall(fd, dst, cap);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

int DuplicateHandle(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? -errno : copy;
}

long ReadHandleAt(int fd, char* dst, size_t cap, int64_t offset) {
  for (;;) {
    ssize_t n = pread(fd, dst, cap, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

int SeekHandle(int fd, int64_t offset) {
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
  return 0;
}

#if defined(__linux__)

int ReadDirectory(int fd, std::vector<DirectoryEntry>* out, DirectoryReadFailure* failure) {
  out->clear();
  auto fail = [&](int err, const char* operation, std::string entry) {
    return FailedDirectoryRead(err, operation, std::move(entry), out, failure);
  };
  // The records come straight from the kernel into this buffer: no stream
  // over a duplicate descriptor, whose set-up alone takes five system calls.
  constexpr size_t kBufferBytes = 32768;
  std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
  for (;;) {
    ssize_t n = getdents64(fd, buffer.get(), kBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "readdirent", {});
    }
    if (n == 0) break;
    // A record takes at least 24 bytes; later batches grow the vector as
    // usual (a reserve per batch would move every entry each time).
    if (out->empty()) out->reserve(static_cast<size_t>(n) / 24);
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      at += ent->d_reclen;
      if (IsDotOrDotDot(ent->d_name)) continue;
      bool is_directory;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed since it was listed
          return fail(errno, "lstat", ent->d_name);
        }
        is_directory = S_ISDIR(st.st_mode);
      } else {
        is_directory = ent->d_type == DT_DIR;
      }
      out->push_back(DirectoryEntry{std::string(ent->d_name), is_directory});
    }
  }
  return 0;
}

#else

int ReadDirectory(int fd, std::vector<DirectoryEntry>* out, DirectoryReadFailure* failure) {
  out->clear();
  auto fail = [&](int err, const char* operation, std::string entry) {
    return FailedDirectoryRead(err, operation, std::move(entry), out, failure);
  };
  // The stream gets its own descriptor so that closing it leaves the
  // caller's open.
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return fail(errno, "readdirent", {});
  DIR* raw = fdopendir(dup_fd);
  if (raw == nullptr) {
    int err = errno;
    close(dup_fd);
    return fail(err, "readdirent", {});
  }
  DirStream dir(raw);
  rewinddir(dir.get());
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return fail(errno, "readdirent", {});
      break;
    }
    if (IsDotOrDotDot(ent->d_name)) continue;
    DirectoryEntry entry;
    entry.name = ent->d_name;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return fail(errno, "lstat", std::move(entry.name));
      }
      entry.is_directory = S_ISDIR(st.st_mode);
    } else {
      entry.is_directory = ent->d_type == DT_DIR;
    }
    out->push_back(std::move(entry));
  }
  return 0;
}

#endif

std::string ErrorText(int err) {
  char buf[256];
  buf[0] = '\0';
  std::string text = FromStrerror(strerror_r(err, buf, sizeof buf), buf);
  if (text.empty()) text = "errno " + std::to_string(err);
  return text;
}

}  // namespace platform
