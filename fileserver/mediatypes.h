// Media types: the extension table (built-in rows plus the system MIME
// files) and the content sniffer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fileserver {

class ContentTypeTable {
 public:
  struct Sources {
    std::vector<std::string> glob_files;  // tried in order; the first that opens ends the search
    std::vector<std::string> type_files;  // read only when no glob file opens
  };

  // The table is filled on the first Lookup(), not here.
  explicit ContentTypeTable(Sources sources);

  // Lookup() returns the media type for an extension (".html"), or "" when
  // the table has no row. Safe from any number of threads; the first call
  // fills the table while concurrent callers wait.
  std::string_view Lookup(std::string_view extension);

  // The process-wide table over the fixed system file paths.
  static ContentTypeTable& System();

 private:
  void Initialise();
  void ReadGlobFile(std::string_view contents);
  void ReadTypeFile(std::string_view contents);
  void Store(std::string_view extension, std::string_view media_type);

  Sources sources_;
  std::once_flag once_;
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// LookupContentType() is ContentTypeTable::System().Lookup(extension).
std::string_view LookupContentType(std::string_view extension);

// SniffContentType() returns the media type of data from its first 512
// bytes; never empty ("application/octet-stream" when nothing matches).
// Stateless and allocation-free.
std::string_view SniffContentType(std::string_view data);

}  // namespace fileserver
