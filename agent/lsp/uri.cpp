/*
 * Converts between local paths and file URIs. Going out, a path is made absolute and then
 * percent-encoded. Coming in, a URI is parsed, checked for scheme and host, decoded and cleaned.
 * Placing a URI under a root runs both sides through the same normalisation before comparing them.
 * Nothing is kept between calls, though a relative path depends on the current folder at that
 * moment.
 */
#include "lsp/uri.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <filesystem>
#include <system_error>

#include "common/path.h"
#include "common/strings.h"

namespace wendloft::lsp {
namespace {

namespace urls = boost::urls;

// What a path keeps unescaped: the unreserved characters, "/" and the few delimiters that
// carry no meaning inside a path.
constexpr urls::grammar::lut_chars kPathChars =
    urls::unreserved_chars + urls::grammar::lut_chars("/$&+,:;=@");

std::string absolute(std::string_view p) {
  if (path::isAbsolute(p)) return path::clean(p);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::string(p);
  return path::absoluteFrom(cwd.string(), p);
}

}  // namespace

std::string fileURI(std::string_view p) {
  return "file://" + urls::encode(absolute(p), kPathChars);
}

std::optional<std::string> uriPath(std::string_view uri) {
  const auto parsed = urls::parse_uri(uri);
  if (!parsed) return std::nullopt;
  if (!strings::equalsIgnoringCase(parsed->scheme(), "file")) return std::nullopt;
  const std::string host = parsed->host();
  if (!host.empty() && !strings::equalsIgnoringCase(host, "localhost")) return std::nullopt;
  std::string decoded = parsed->path();
  if (!path::isAbsolute(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;
  return path::clean(decoded);
}

std::string uriPathRelativeToRoot(std::string_view uri, std::string_view root) {
  const auto p = uriPath(uri);
  if (!p) return {};
  const auto rel = path::relative(absolute(root), *p);
  // The slash in "../" matters: a file named "..x" directly under the root is inside it, while
  // "../x" is not.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || path::isAbsolute(*rel))
    return {};
  return *rel;
}

}  // namespace wendloft::lsp
