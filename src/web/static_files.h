// Serving the web front end's files from a folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/request_context.h"

namespace kvitra::web {

// A GET handler for every path beginning with `prefix`: the rest of the path, URL-decoded and
// without one leading "/", names a file inside `folder`. Names that would leave the folder
// or do not exist answer 404; a directory answers its index.html, after a 301 to the path
// with "/" added when the request did not end with one.
Handler StaticFiles(std::string prefix, std::string folder);

// Lexically cleans a relative name ("a/./b/../c" to "a/c"); nullopt when ".." would climb
// above the top or the name holds characters no file name inside the folder may have.
std::optional<std::string> CleanRelativePath(std::string_view name);

// By extension, else by the first bytes of the file.
std::string ContentTypeFor(std::string_view file_name, std::string_view head);

}  // namespace kvitra::web
