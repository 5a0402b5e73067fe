// Media types: the extension table (built-in rows plus the system MIME
// files) and the content sniffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/sniff.h"

namespace fileserver {

class ContentTypeTable {
 public:
  struct Sources {
    std::vector<std::string> glob_files;  // tried in order; the first that opens ends the search
    std::vector<std::string> type_files;  // read only when no glob file opens
  };

  // The table is filled on the first Lookup(), not here.
  explicit ContentTypeTable(Sources sources);

  ContentTypeTable(const ContentTypeTable&) = delete;
  ContentTypeTable& operator=(const ContentTypeTable&) = delete;

  // Lookup() returns the media type for an extension (".html"), or "" when
  // the table has no row. Safe from any number of threads; the first call
  // fills the table while concurrent callers wait.
  std::string_view Lookup(std::string_view extension);

  // The process-wide table over the fixed system file paths.
  static ContentTypeTable& System();

 private:
  enum class FileKind { kGlob, kType };

  // Heterogeneous hashing so that Lookup() needs no key copy. Keys are
  // short extensions, for which FNV-1a is cheaper than the library hash.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      std::uint64_t hash = 14695981039346656037ULL;
      for (char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
      }
      return static_cast<std::size_t>(hash);
    }
  };
  using Map = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

  void Initialise();
  // ReadFile() feeds every line of the file at `path` to the row rules of
  // `kind`; false when the file cannot be opened. A read error part-way
  // ends the file; rows stored before it stay.
  [[nodiscard]] bool ReadFile(const std::string& path, FileKind kind);
  void AddGlobLine(std::string_view line);
  void AddTypeLine(std::string_view line);
  void Store(std::string_view extension, std::string_view media_type);

  Sources sources_;
  std::once_flag once_;
  Map exact_;
  Map lower_;
};

// LookupContentType() is ContentTypeTable::System().Lookup(extension).
std::string_view LookupContentType(std::string_view extension);

// The content sniffer lives with the response writer, which needs it too.
using http::SniffContentType;

// ---------------------------------------------------------------------------
// The pure pieces of the table, public for tests and fuzzing.

// The longest line of a system MIME file, counting its line feed. A last
// line without a line feed may hold this many bytes.
inline constexpr std::size_t kMaxMimeLine = 65536;

// MimeLineSplitter cuts the bytes of a system MIME file, fed in chunks of
// any size, into lines: a line ends at LF, one CR directly before the LF is
// removed, and a last line without LF counts. A line longer than
// kMaxMimeLine is dropped whole and the next line is read as usual.
class MimeLineSplitter {
 public:
  using LineSink = std::function<void(std::string_view line)>;

  // Feed() passes every line that `chunk` completes to `sink`.
  void Feed(std::string_view chunk, const LineSink& sink);
  // Finish() passes the unterminated last line, if any, and resets.
  void Finish(const LineSink& sink);

 private:
  std::string partial_;   // the current line so far (never over-long)
  bool skipping_ = false; // the current line is over-long and is dropped
};

// One row of a globs2 line: views into the line.
struct GlobRow {
  std::string_view extension;  // ".txt", with its dot
  std::string_view media_type; // as written, not yet checked
};

// ParseGlobLine() reads one globs2 line ("weight:type:glob[:...]", line
// end removed). nullopt when the line gives no row: fewer than 3 fields, an
// empty or "#" weight, a glob that is not "*." plus at least one byte, or an
// extension holding "?", "*" or "[".
[[nodiscard]] std::optional<GlobRow> ParseGlobLine(std::string_view line);

// One mime.types line: views into the line.
struct TypeLine {
  std::string_view media_type;               // as written, not yet checked
  std::vector<std::string_view> extensions;  // without their dot
};

// ParseTypeLine() reads one mime.types line ("type ext ext ..."), split at
// runs of white space; a field beginning with "#" ends the line. nullopt
// when the line has fewer than 2 fields or its first field begins with "#".
[[nodiscard]] std::optional<TypeLine> ParseTypeLine(std::string_view line);

// StoredMediaType() returns the Content-Type value to store for a media
// type read from a system file, or nullopt when it does not parse as
//   media-type = *WS type [ "/" subtype ] *WS *( ";" *WS [ parameter ] *WS )
//   parameter  = attribute "=" ( token / quoted-string )
// with RFC 2045 tokens. A "text/" type without a non-empty charset becomes
// the lower-cased type/subtype, its other parameters as written, then
// "; charset=utf-8"; every other type is returned exactly as written.
[[nodiscard]] std::optional<std::string> StoredMediaType(std::string_view media_type);

// LowerCaseExtension() lower-cases A-Z when every byte is ASCII, and
// otherwise every code point of the UTF-8 text by its Unicode simple
// lower-case mapping; bytes that are not valid UTF-8 are kept as they are.
// Independent of the process locale.
std::string LowerCaseExtension(std::string_view extension);

}  // namespace fileserver
