// The file service: request paths mapped below the root directory,
// failed lookups turned into error replies, canonical-URL redirects, and
// directories answered with their index file or a listing.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace fileserver {

// FileErrorReply() removes Cache-Control, Content-Encoding, Etag and
// Last-Modified, then sends the plain-text ErrorReply.
void FileErrorReply(http::Response& response, std::string_view message, int status);

// RelativeRedirect() sets Location to `target` (plus "?" and the raw query
// when there is one) and status 301; no body. In the target "%", "?" and
// "#" are written %25, %3F and %23, and "./" goes in front when its part
// before the first "/" holds a ":"; all other bytes are sent as they are.
void RelativeRedirect(http::Response& response, const http::HttpRequest& request,
                      std::string_view target);

// CleanPath() is the lexical cleaning of a slash-separated path: runs of
// "/" become one, "." elements go, ".." removes the element before it, ".."
// at the start of a rooted path is dropped; no trailing "/" except for "/"
// itself; "" becomes ".". An already clean path comes back unchanged.
std::string CleanPath(std::string_view path);

// CleanPathInto() stores CleanPath(path) in `*out`, reusing its storage.
// `path` must not view `*out`.
void CleanPathInto(std::string_view path, std::string* out);

// IsValidUtf8() accepts exactly the well-formed UTF-8 of RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

// FileSystemPath() maps a lookup path below `root` ("" meaning "."): the
// path is re-rooted and cleaned so it cannot climb above the root, then
// joined with the root and cleaned as a whole. Returns false, leaving `out`
// alone, when the path is not UTF-8 or holds a NUL byte; such a path must
// never reach the file system.
[[nodiscard]] bool FileSystemPath(std::string_view root, std::string_view lookup_path,
                                  std::string* out);

// FileSystemPathBelowCleanRoot() is FileSystemPath() for a root that is
// already CleanPath(root): no copy of the root, and none of the path when
// `lookup_path` is rooted and clean. `out` is assigned, keeping its storage,
// and must not be viewed by either argument.
[[nodiscard]] bool FileSystemPathBelowCleanRoot(std::string_view clean_root,
                                                std::string_view lookup_path, std::string* out);

class FileService : public http::Handler {
 public:
  explicit FileService(std::string_view root) : clean_root_(CleanPath(root)) {}
  void Serve(http::Response& response, http::HttpRequest& request) override;

 private:
  std::string clean_root_;  // CleanPath() of the root as given
};

}  // namespace fileserver
