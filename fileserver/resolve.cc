#include "fileserver/resolve.h"

#include <cerrno>
#include <initializer_list>
#include <string>
#include <utility>

#include "fileserver/conditional.h"
#include "fileserver/content.h"
#include "fileserver/listing.h"
#include "platform/files.h"

namespace fileserver {
namespace {

// Why a lookup failed, in the order the checks decide it.
enum class LookupFailure { kNone, kInvalidPath, kNotFound, kPermissionDenied, kOther };

// The one place where an errno value becomes a failure kind.
LookupFailure KindOfError(int err) {
  switch (err) {
    case ENOENT:
      return LookupFailure::kNotFound;
    case EACCES:
    case EPERM:
      return LookupFailure::kPermissionDenied;
    default:
      return LookupFailure::kOther;
  }
}

// Owns a descriptor opened for the current request.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  ~Handle() { platform::CloseHandle(fd_); }
  Handle(Handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      platform::CloseHandle(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// An open failure other than not-found or permission-denied is looked at
// once more: when some element of the path exists but is not a directory
// (a/file.txt/x), the request names something that cannot exist, which is
// a not-found; otherwise the failure stays what it was.
LookupFailure ClassifyOpenFailure(const std::string& path, int err) {
  LookupFailure kind = KindOfError(err);
  if (kind != LookupFailure::kOther) return kind;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (i == start) {  // empty element, from a leading "/"
      start = i + 1;
      continue;
    }
    platform::FileStatus status;
    if (platform::StatusOfPath(path.substr(0, i), &status) != 0) return kind;
    if (!status.is_directory) return LookupFailure::kNotFound;
    start = i + 1;
  }
  return kind;
}

// True when `bytes` hold no NUL and are well-formed UTF-8, with one pass
// over the ASCII bytes that come first.
bool IsUtf8WithoutNul(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return false;
    if (c >= 0x80) {
      const std::string_view tail = bytes.substr(i);
      return tail.find('\0') == std::string_view::npos && IsValidUtf8(tail);
    }
  }
  return true;
}

// The mapping of a lookup path already re-rooted and cleaned (CleanPath()
// of a path beginning with "/") below a root that CleanPath() leaves
// unchanged; see FileSystemPath().
bool JoinBelowCleanRoot(std::string_view clean_root, std::string_view rooted, std::string* out) {
  std::string_view rest = rooted.substr(1);
  if (rest.empty()) rest = ".";
  // Postcondition of the re-rooting: nothing is left that could climb.
  if (rest == ".." || rest.substr(0, 3) == "../") return false;
  if (!IsUtf8WithoutNul(rest)) return false;
  // `rest` is "." or clean elements without "..", so joining it to a
  // clean root needs no further cleaning.
  if (clean_root == ".") {
    out->assign(rest);
  } else if (rest == ".") {
    out->assign(clean_root);
  } else {
    out->assign(clean_root);
    if (clean_root != "/") out->push_back('/');
    out->append(rest);
  }
  return true;
}

// Maps and opens a lookup path. `classify` asks for the failure walk; the
// index-file lookup does without, since its failures are never reported.
// `lookup_path` is rooted and clean.
LookupFailure OpenLookup(std::string_view clean_root, std::string_view lookup_path, bool classify,
                         Handle* handle, std::string* fs_path) {
  if (!JoinBelowCleanRoot(clean_root, lookup_path, fs_path)) {
    return LookupFailure::kInvalidPath;
  }
  int fd = platform::OpenReadOnly(*fs_path);
  if (fd < 0) return classify ? ClassifyOpenFailure(*fs_path, -fd) : LookupFailure::kOther;
  *handle = Handle(fd);
  return LookupFailure::kNone;
}

// The path strings of a request. Each thread keeps one set, so that the
// requests it serves reuse their storage instead of allocating; Serve()
// never runs nested on one thread. A request path can be nearly as long as
// the head allowance (1 MiB): storage beyond kKeptPath goes back once the
// request is done, rather than staying with the thread.
struct PathBuffers {
  static constexpr size_t kKeptPath = 4096;

  std::string lookup;        // the cleaned request path, when it was not clean
  std::string fs_path;       // the file-system path of the request path
  std::string index_lookup;  // the request path of a directory's index file
  std::string index_path;    // its file-system path

  void TrimLarge() {
    for (std::string* s : {&lookup, &fs_path, &index_lookup, &index_path}) {
      if (s->capacity() > kKeptPath) std::string().swap(*s);
    }
  }
};

// Trims the thread's path buffers when the request is done with them.
class TrimPathBuffersAfter {
 public:
  explicit TrimPathBuffersAfter(PathBuffers& buffers) : buffers_(buffers) {}
  ~TrimPathBuffersAfter() { buffers_.TrimLarge(); }
  TrimPathBuffersAfter(const TrimPathBuffersAfter&) = delete;
  TrimPathBuffersAfter& operator=(const TrimPathBuffersAfter&) = delete;

 private:
  PathBuffers& buffers_;
};

PathBuffers& ThreadPathBuffers() {
  thread_local PathBuffers buffers;
  return buffers;
}

void ReplyForFailure(http::Response& response, LookupFailure kind) {
  switch (kind) {
    case LookupFailure::kNotFound:
    case LookupFailure::kInvalidPath:
      FileErrorReply(response, "404 page not found", 404);
      return;
    case LookupFailure::kPermissionDenied:
      FileErrorReply(response, "403 Forbidden", 403);
      return;
    case LookupFailure::kNone:
    case LookupFailure::kOther:
      break;
  }
  FileErrorReply(response, "500 Internal Server Error", 500);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last element of a request path: trailing "/" removed, then what
// follows the last "/"; "/" when nothing remains.
std::string_view LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when CleanPath() would give `path` back unchanged: no empty, "."
// or trailing element, and ".." only as leading elements of a relative
// path.
bool IsClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  const bool rooted = path[0] == '/';
  if (rooted) path.remove_prefix(1);
  bool leading = true;  // only ".." elements so far
  for (;;) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    if (element.empty() || element == ".") return false;
    if (element == "..") {
      if (rooted || !leading) return false;
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

void FileErrorReply(http::Response& response, std::string_view message, int status) {
  http::HeaderMap& h = response.Headers();
  if (!h.Empty()) {  // nothing to remove from an empty set
    h.Remove("Cache-Control");
    h.Remove("Content-Encoding");
    h.Remove("Etag");
    h.Remove("Last-Modified");
  }
  http::ErrorReply(response, message, status);
}

void RelativeRedirect(http::Response& response, const http::HttpRequest& request,
                      std::string_view target) {
  std::string location;
  location.reserve(2 + target.size() + 1 + request.url.raw_query.size());
  // The target is a decoded path element that the client reads as a
  // relative reference (RFC 3986 4.2). A ":" in its first segment would
  // make that segment a scheme; "./" in front keeps it a path, as the
  // listing's links do. "%", "?" and "#" would start an escape, the query
  // or the fragment (RFC 3986 2.1, 3.4, 3.5), so they go escaped. Every
  // other byte goes as the request path holds it.
  if (target.substr(0, target.find('/')).find(':') != std::string_view::npos) location += "./";
  for (char c : target) {
    switch (c) {
      case '%':
        location += "%25";
        break;
      case '?':
        location += "%3F";
        break;
      case '#':
        location += "%23";
        break;
      default:
        location += c;
    }
  }
  if (!request.url.raw_query.empty()) {
    location += '?';
    location += request.url.raw_query;
  }
  response.Headers().Set("Location", location);
  response.SetStatus(301);
}

void CleanPathInto(std::string_view path, std::string* out) {
  if (IsClean(path)) {
    out->assign(path);
    return;
  }
  out->clear();
  if (path.empty()) {
    out->push_back('.');
    return;
  }

  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  size_t r = 0;
  size_t floor = 0;  // ".." never backs up over (*out)[0, floor)
  if (rooted) {
    out->push_back('/');
    r = 1;
    floor = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out->size() > floor) {
        size_t w = out->size() - 1;
        while (w > floor && (*out)[w] != '/') --w;
        out->resize(w);
      } else if (!rooted) {
        if (!out->empty()) out->push_back('/');
        out->append("..");
        floor = out->size();
      }
    } else {
      if ((rooted && out->size() != 1) || (!rooted && !out->empty())) out->push_back('/');
      size_t end = r;
      while (end < n && path[end] != '/') ++end;
      out->append(path.substr(r, end - r));
      r = end;
    }
  }
  if (out->empty()) out->push_back('.');
}

std::string CleanPath(std::string_view path) {
  std::string out;
  CleanPathInto(path, &out);
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;  // continuation byte, C0, C1 or F5..FF
    }
    if (n - i < len) return false;
    const unsigned char c1 = static_cast<unsigned char>(bytes[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      const unsigned char ck = static_cast<unsigned char>(bytes[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

bool FileSystemPathBelowCleanRoot(std::string_view clean_root, std::string_view lookup_path,
                                  std::string* out) {
  // Re-rooting before cleaning removes every ".." that could climb. A
  // rooted, clean lookup path (the usual one) is its own cleaned form.
  std::string rerooted;
  std::string_view rooted = lookup_path;
  if (lookup_path.empty() || lookup_path[0] != '/') {
    rerooted = CleanPath("/" + std::string(lookup_path));
    rooted = rerooted;
  } else if (!IsClean(lookup_path)) {
    rerooted = CleanPath(lookup_path);
    rooted = rerooted;
  }
  return JoinBelowCleanRoot(clean_root, rooted, out);
}

bool FileSystemPath(std::string_view root, std::string_view lookup_path, std::string* out) {
  // Cleaning the root first changes nothing in the cleaned whole: the
  // elements of the root resolve the same way either way.
  return FileSystemPathBelowCleanRoot(CleanPath(root), lookup_path, out);
}

void FileService::Serve(http::Response& response, http::HttpRequest& request) {
  std::string& path = request.url.path;
  if (path.empty() || path[0] != '/') path.insert(0, "/");

  if (EndsWith(path, "/index.html")) {
    RelativeRedirect(response, request, "./");
    return;
  }

  PathBuffers& buffers = ThreadPathBuffers();
  const TrimPathBuffersAfter trim(buffers);
  std::string_view lookup = path;
  if (!IsClean(path)) {
    CleanPathInto(path, &buffers.lookup);
    lookup = buffers.lookup;
  }
  Handle entry;
  std::string* fs_path = &buffers.fs_path;
  LookupFailure failure = OpenLookup(clean_root_, lookup, /*classify=*/true, &entry, fs_path);
  if (failure != LookupFailure::kNone) {
    ReplyForFailure(response, failure);
    return;
  }
  platform::FileStatus status;
  if (int err = platform::StatusOfHandle(entry.fd(), &status); err != 0) {
    ReplyForFailure(response, KindOfError(err));
    return;
  }

  const bool trailing_slash = path.back() == '/';
  if (status.is_directory && !trailing_slash) {
    std::string target(LastElement(path));
    target += '/';
    RelativeRedirect(response, request, target);
    return;
  }
  if (!status.is_directory && trailing_slash) {
    std::string_view last = LastElement(path);
    if (last == "/" || last == ".") {
      FileErrorReply(response, "http: attempting to traverse a non-directory", 500);
      return;
    }
    std::string target = "../";
    target += last;
    RelativeRedirect(response, request, target);
    return;
  }

  // A directory's index file stands in for it, whatever the index is.
  // Failures here are silent: the directory is listed instead. Both
  // handles live until the reply is written.
  Handle index;
  int fd = entry.fd();
  if (status.is_directory) {
    std::string& index_lookup = buffers.index_lookup;
    index_lookup.assign(lookup);
    if (!index_lookup.empty() && index_lookup.back() == '/') index_lookup.pop_back();
    index_lookup += "/index.html";
    if (OpenLookup(clean_root_, index_lookup, /*classify=*/false, &index, &buffers.index_path) ==
        LookupFailure::kNone) {
      platform::FileStatus index_status;
      if (platform::StatusOfHandle(index.fd(), &index_status) == 0) {
        status = index_status;
        fs_path = &buffers.index_path;
        fd = index.fd();
      }
    }
  }

  if (status.is_directory) {
    if (NotModifiedForDirectory(request, status.mtime)) {
      NotModifiedReply(response);
      return;
    }
    SetLastModified(response, status.mtime);
    ListingPage(response, request, fd, *fs_path);
    return;
  }

  if (status.is_regular) {
    ContentReply(response, request, BaseName(*fs_path), status.mtime, status.size, fd);
  } else {
    // A named pipe, device or socket is answered as an empty file: its
    // content is never read, so the reply cannot block on it and the
    // announced length (0) is what is sent.
    ContentReply(response, request, BaseName(*fs_path), status.mtime, 0, -1);
  }
}

}  // namespace fileserver
