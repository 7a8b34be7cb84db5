// File URIs as language servers see documents: building one for a path, reading the path back
// out of one, and placing it inside a workspace root. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendloft::lsp {

// "file://" followed by the absolute form of `path` (the path itself when the current folder
// is unknown), escaped where a URL path requires it: "/a b" → "file:///a%20b".
std::string fileURI(std::string_view path);

// The decoded absolute path of a "file" URI with an empty or "localhost" host; nothing for
// any other URI. Servers escape paths in different ways, so documents are best compared by
// this path rather than by the URI's text.
std::optional<std::string> uriPath(std::string_view uri);

// The path of `uri` relative to `root` with "/" separators; empty when the URI is not a file
// URI, names the root itself, or lies outside it.
std::string uriPathRelativeToRoot(std::string_view uri, std::string_view root);

}  // namespace wendloft::lsp
