#pragma once

// The one set of owners for GLib's reference-counted and destroyable things: objects, variants, errors,
// main-loop sources, bus registrations and signal subscriptions. Each frees what it holds exactly once, on
// destruction.

#include <memory>
#include <string>
#include <utility>

#include <gio/gio.h>

namespace glowmark {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* variant) const {
    if (variant != nullptr) g_variant_unref(variant);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Owns a GError; out() hands GLib the slot to fill, and an error already filled can be adopted.
class GErrorHandle {
 public:
  GErrorHandle() = default;
  explicit GErrorHandle(GError* adopted) : error_(adopted) {}
  ~GErrorHandle() { g_clear_error(&error_); }
  GErrorHandle(const GErrorHandle&) = delete;
  GErrorHandle& operator=(const GErrorHandle&) = delete;

  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  const GError* operator->() const { return error_; }
  std::string message() const { return error_ != nullptr ? error_->message : ""; }

 private:
  GError* error_ = nullptr;
};

struct GDBusNodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const {
    if (info != nullptr) g_dbus_node_info_unref(info);
  }
};
using GDBusNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoUnref>;

// An exported object on a connection; unregistering stops every further call into its handler.
class ObjectRegistration {
 public:
  ObjectRegistration() = default;
  ObjectRegistration(GDBusConnection* connection, guint id)
      : connection_(connection ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr), id_(id) {}
  ObjectRegistration(ObjectRegistration&& other) noexcept
      : connection_(std::move(other.connection_)), id_(std::exchange(other.id_, 0)) {}
  ObjectRegistration& operator=(ObjectRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = std::move(other.connection_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~ObjectRegistration() { reset(); }

  explicit operator bool() const { return id_ != 0; }
  void reset() {
    if (id_ != 0 && connection_) g_dbus_connection_unregister_object(connection_.get(), id_);
    id_ = 0;
    connection_.reset();
  }

 private:
  GObjectPtr<GDBusConnection> connection_;
  guint id_ = 0;
};

// A signal subscription on a connection; dropping it unsubscribes, so its callback never runs again, and
// GDBus frees the callback's data once no delivery can come.
class SignalSubscription {
 public:
  SignalSubscription() = default;
  SignalSubscription(GDBusConnection* connection, guint id)
      : connection_(connection ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr), id_(id) {}
  SignalSubscription(SignalSubscription&& other) noexcept
      : connection_(std::move(other.connection_)), id_(std::exchange(other.id_, 0)) {}
  SignalSubscription& operator=(SignalSubscription&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = std::move(other.connection_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~SignalSubscription() { reset(); }
  void reset() {
    if (id_ != 0 && connection_) g_dbus_connection_signal_unsubscribe(connection_.get(), id_);
    id_ = 0;
    connection_.reset();
  }

 private:
  GObjectPtr<GDBusConnection> connection_;
  guint id_ = 0;
};

// A bus name owned or watched; giving it up stops its callbacks.
class BusNameHandle {
 public:
  enum class Kind { own, watch };
  BusNameHandle() = default;
  BusNameHandle(Kind kind, guint id) : kind_(kind), id_(id) {}
  BusNameHandle(BusNameHandle&& other) noexcept : kind_(other.kind_), id_(std::exchange(other.id_, 0)) {}
  BusNameHandle& operator=(BusNameHandle&& other) noexcept {
    if (this != &other) {
      reset();
      kind_ = other.kind_;
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~BusNameHandle() { reset(); }

  void reset() {
    if (id_ == 0) return;
    if (kind_ == Kind::own) {
      g_bus_unown_name(id_);
    } else {
      g_bus_unwatch_name(id_);
    }
    id_ = 0;
  }

 private:
  Kind kind_ = Kind::own;
  guint id_ = 0;
};

// A main-loop source (taking over the caller's reference); destroying the handle removes it, so a pending
// dispatch never runs, even one already found ready in the current main-loop iteration.
class SourceHandle {
 public:
  SourceHandle() = default;
  explicit SourceHandle(GSource* source) : source_(source) {}
  SourceHandle(SourceHandle&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  SourceHandle& operator=(SourceHandle&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
  }
  ~SourceHandle() { reset(); }

  explicit operator bool() const { return source_ != nullptr; }
  GSource* get() const { return source_; }
  void reset() {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }

 private:
  GSource* source_ = nullptr;
};

}  // namespace glowmark
