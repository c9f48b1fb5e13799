// bridge: the static file server over embedded page files.
#pragma once

#include <span>
#include <string_view>

#include "bridge/embedded_files.h"
#include "bridge/http_types.h"

namespace lodestel::bridge {

// Content type by file extension ("application/octet-stream" when unknown).
std::string_view ContentTypeForPath(std::string_view path);

// Serves `files` by request path ("/" serves "index.html"); any method; a missing file, a
// directory or a path that climbs out of the root answers 404. `files` must outlive the handler.
Handler NewStaticFileServer(std::span<const EmbeddedFile> files);

}  // namespace lodestel::bridge
