#pragma once
// Owners of GLib main-loop sources, so that no timer or watch outlives the object whose
// callback it calls. GLib only; both the GTK programs and the server's core use them.
#include <glib.h>

#include <utility>

// Owns the id of a source attached to the default main context (g_timeout_add,
// g_idle_add, g_unix_fd_add): resetting the holder or its end removes the source. When the
// callback ends its source itself (G_SOURCE_REMOVE), it calls Forget() first.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  ~SourceId() { Reset(); }
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.id_, 0));
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;

  // Removes the source held so far, then holds `id` (0: none).
  void Reset(guint id = 0) {
    if (id_ != 0) g_source_remove(id_);
    id_ = id;
  }
  // The source has ended by itself: nothing to remove any more.
  void Forget() { id_ = 0; }
  guint get() const { return id_; }
  bool active() const { return id_ != 0; }

 private:
  guint id_ = 0;
};

// Owns an attached GSource of any main context: resetting the holder or its end detaches
// and releases it. Safe to reset from inside the source's own callback.
class SourceHolder {
 public:
  SourceHolder() = default;
  ~SourceHolder() { Reset(); }
  SourceHolder(const SourceHolder&) = delete;
  SourceHolder& operator=(const SourceHolder&) = delete;
  void Reset(GSource* source = nullptr) {
    if (source_) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    source_ = source;
  }
  bool active() const { return source_ != nullptr; }

 private:
  GSource* source_ = nullptr;
};
