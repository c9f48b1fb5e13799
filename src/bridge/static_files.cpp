/*
 * Serves embedded page files from an in-memory index keyed by the cleaned request path, and picks
 * each reply's content type from the file extension. NewStaticFileServer builds the index once and
 * shares it with the returned handler. Each request is cleaned by CleanRelativePath, looked up in
 * the index and typed by ContentTypeForPath.
 */
#include "bridge/static_files.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace lodestel::bridge {

std::string_view ContentTypeForPath(std::string_view path) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // A dot before the last slash belongs to a directory name, so "/a.b/file" has no extension;
  // "/file." yields ".", which is not in the table.
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The extension is lower-cased first, so "LOGO.PNG" maps to image/png.
  auto it = kTypes.find(ToLowerAscii(path.substr(dot)));
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

namespace {

// Resolves "." and ".." and empty segments; nullopt when the path climbs above the root.
std::optional<std::string> CleanRelativePath(std::string_view path) {
  std::vector<std::string> parts;
  for (std::string& seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to pop climbs above the root: "a/../../x" fails at the second
      // "..", while "a/../x" yields "x".
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(seg));
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

Handler NewStaticFileServer(std::span<const EmbeddedFile> files) {
  // The index holds views into `files`, which is why the files must outlive the handler; the
  // shared_ptr keeps the map alive across copies of the handler.
  auto index = std::make_shared<std::map<std::string_view, std::string_view, std::less<>>>();
  for (const auto& f : files) index->emplace(f.path, f.data);
  return [index](const Request& req) -> Reply {
    auto rel = CleanRelativePath(req.path);
    if (!rel) return ErrorReply(404, kMsgNotFound);
    // An empty cleaned path, as from "/", "//" or "/a/..", serves the index page.
    if (rel->empty()) rel = "index.html";
    auto it = index->find(*rel);
    if (it == index->end()) return ErrorReply(404, kMsgNotFound);
    Reply r;
    r.headers = {{"Content-Type", std::string(ContentTypeForPath(*rel))}};
    r.body = std::string(it->second);
    return r;
  };
}

}  // namespace lodestel::bridge
