#pragma once
// Owners of GLib references: the reference goes when its holder does, so no
// path (an early return, an error) forgets an unref.

#include <glib-object.h>

#include <memory>

namespace shell::glib {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// A GObject (or a type derived from it) held by one reference.
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

template <class T>
Object<T> adopt(T* p) {
  return Object<T>(p);
}

struct BytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using Bytes = std::unique_ptr<GBytes, BytesUnref>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct Free {
  void operator()(gpointer p) const { g_free(p); }
};
using Chars = std::unique_ptr<char, Free>;

}  // namespace shell::glib
