// platform (Linux): ownership helpers for GLib objects.
#pragma once

#include <glib-object.h>

#include <memory>

namespace lodestel::platform {

// Drops the one reference a GObjectPtr holds with g_object_unref; null is skipped.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Frees a GError a GLib call filled in; null is skipped.
struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace lodestel::platform
