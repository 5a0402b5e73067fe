// The HTML listing page of a directory that has no index file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "platform/files.h"

namespace fileserver {

// LinkTarget() is the href of a display name ("sub/" for a directory): "*"
// stays "*"; otherwise every byte outside A-Z a-z 0-9 - . _ ~ $ & + , / : ;
// = @ becomes "%XX" (upper-case hex), and "./" goes in front when the part
// before the first "/" holds a ":", so it never reads as a URL scheme.
std::string LinkTarget(std::string_view display_name);

// EscapeHtml() replaces & < > " ' by &amp; &lt; &gt; &#34; &#39; and copies
// every other byte.
std::string EscapeHtml(std::string_view text);

// SortEntries() orders entries by the bytes of their bare names.
void SortEntries(std::vector<platform::DirectoryEntry>* entries);

// AppendListingLine() appends the "<a href=...>...</a>\n" line of one entry.
void AppendListingLine(std::string* out, const platform::DirectoryEntry& entry);

// ListingPageBytes() is the whole page for `entries` in any order.
std::string ListingPageBytes(std::vector<platform::DirectoryEntry> entries);

// ListingPage() reads the open directory `dir_fd` (left open) and answers
// with its page, written line by line. When reading fails it logs "http:
// error reading directory: <op> <dir_path>: <error>" and answers the plain
// 500 ErrorReply "Error reading directory".
void ListingPage(http::Response& response, const http::HttpRequest& request, int dir_fd,
                 std::string_view dir_path);

}  // namespace fileserver
