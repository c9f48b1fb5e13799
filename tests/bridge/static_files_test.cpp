/*
 * Tests the handler built from a table of embedded files, and the generated frontend table. The
 * first test drives the handler with Request values and checks status, content-type and body per
 * path: the index default, types by extension, dot-segment resolution, and 404 for anything not in
 * the table. The second walks the frontend source directory and compares it with FrontendFiles()
 * in both directions.
 */
#include "bridge/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "test_support.h"

namespace lodestel::bridge {
namespace {

const EmbeddedFile kFiles[] = {
    {"index.html", "<html>home</html>"}, {"styles/app.css", "body{}"}, {"js/app.js", "export {}"},
    {"img/logo.svg", "<svg/>"},          {"data/blob", "\x01\x02"},
};

TEST(StaticFilesTest, ServesByPath) {
  Handler serve = NewStaticFileServer(kFiles);
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  };
  // Paths are resolved before lookup, so /styles/../js/./app.js finds js/app.js. A .. above the
  // root, a bare directory or a case mismatch gives 404. HEAD is expected to carry the body too.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<html>home</html>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<html>home</html>"},
      {"GET", "/styles/app.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/js/app.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"HEAD", "/img/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"GET", "/data/blob", 200, "application/octet-stream", "\x01\x02"},
      {"GET", "/styles/../js/./app.js", 200, "text/javascript; charset=utf-8", "export {}"},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/styles/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/../index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/STYLES/app.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Reply r = serve(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(HeaderValue(r.headers, "content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
  }
}

// What runs in the window is exactly what is in the source tree.
TEST(StaticFilesTest, EmbedsEveryFrontendFileByteForByte) {
  namespace fs = std::filesystem;
  const fs::path root = LODESTEL_FRONTEND_DIR;
  std::map<std::string, std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // generic_string gives forward slashes on every platform, so keys match the embedded paths.
    const std::string rel = fs::relative(e.path(), root).generic_string();
    // Skips dotfiles and anything under a dot directory, such as .gitignore or a/.cache/x.
    if (rel.front() == '.' || rel.find("/.") != std::string::npos) continue;
    on_disk[rel] = lodestel::testing::ReadTextFile(e.path());
  }
  std::map<std::string, std::string> embedded;
  for (const auto& f : FrontendFiles()) embedded[std::string(f.path)] = std::string(f.data);
  for (const auto& [path, data] : on_disk) {
    auto it = embedded.find(path);
    if (it == embedded.end()) {
      ADD_FAILURE() << path << " is not embedded";
    } else {
      // A mismatch reports only the path, not both file bodies.
      EXPECT_TRUE(it->second == data) << path << " differs from the source tree";
    }
  }
  // The reverse pass catches files removed from the source tree but still embedded.
  for (const auto& [path, _] : embedded) EXPECT_TRUE(on_disk.count(path)) << path << " is stale";
  // Two empty sets would pass both loops, so index.html must be present.
  EXPECT_TRUE(embedded.count("index.html"));
}

}  // namespace
}  // namespace lodestel::bridge
