#include "platform/wayland/mutter_session.h"

#include <dbus/dbus.h>

#include <chrono>
#include <optional>

#include "platform/log.h"

namespace {

constexpr const char* kRdName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSessionIface = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScSessionIface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStreamIface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr int kCallTimeoutMs = 5000;
constexpr int kStreamWaitMs = 5000;
// Cursor drawn into the frames by the compositor.
constexpr uint32_t kCursorEmbedded = 1;

std::mutex gSharedMutex;
std::weak_ptr<MutterSession> gShared;

struct Message {
  DBusMessage* m = nullptr;
  explicit Message(DBusMessage* msg) : m(msg) {}
  ~Message() {
    if (m) dbus_message_unref(m);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

// a{sv} with string and uint32 values.
void AppendVardict(DBusMessageIter* it, const char* key, int type, const void* value) {
  DBusMessageIter dict, entry, var;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  if (key) {
    const char sig[2] = {static_cast<char>(type), 0};
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &var);
    dbus_message_iter_append_basic(&var, type, value);
    dbus_message_iter_close_container(&entry, &var);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(it, &dict);
}

std::optional<std::string> ReadObjectPath(DBusMessage* reply) {
  const char* path = nullptr;
  DBusError err;
  dbus_error_init(&err);
  if (!dbus_message_get_args(reply, &err, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
    dbus_error_free(&err);
    return std::nullopt;
  }
  return std::string(path);
}

// (ii) inside a variant, from a{sv} at `it`.
bool ReadPair(DBusMessageIter* dict, const char* key, int32_t& a, int32_t& b) {
  DBusMessageIter d = *dict;
  while (dbus_message_iter_get_arg_type(&d) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, var, st;
    dbus_message_iter_recurse(&d, &entry);
    const char* k = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&entry, &k);
      dbus_message_iter_next(&entry);
      if (std::string_view(k) == key && dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&entry, &var);
        if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_STRUCT) return false;
        dbus_message_iter_recurse(&var, &st);
        if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_INT32) return false;
        dbus_message_iter_get_basic(&st, &a);
        dbus_message_iter_next(&st);
        if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_INT32) return false;
        dbus_message_iter_get_basic(&st, &b);
        return true;
      }
    }
    dbus_message_iter_next(&d);
  }
  return false;
}

}  // namespace

struct MutterSession::Bus {
  DBusConnection* conn = nullptr;
  ~Bus() {
    if (conn) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
  }
  // A blocking call; null reply (with a log line naming `what`) on error.
  DBusMessage* Call(DBusMessage* call, const char* what) {
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, kCallTimeoutMs, &err);
    dbus_message_unref(call);
    if (!reply) {
      WriteLog(std::string("wayland: ") + what + " failed: " + (err.message ? err.message : "no reply"));
      dbus_error_free(&err);
    }
    return reply;
  }
};

std::shared_ptr<MutterSession> MutterSession::Acquire() {
  std::lock_guard lock(gSharedMutex);
  if (auto live = gShared.lock(); live && live->Alive()) return live;
  std::shared_ptr<MutterSession> made(new MutterSession());
  if (!made->Open()) return nullptr;
  gShared = made;
  return made;
}

MutterSession::~MutterSession() {
  if (bus_ && !closed_ && !rdSession_.empty()) {
    DBusMessage* stop = dbus_message_new_method_call(kRdName, rdSession_.c_str(), kRdSessionIface, "Stop");
    if (stop) {
      dbus_connection_send(bus_->conn, stop, nullptr);
      dbus_message_unref(stop);
      dbus_connection_flush(bus_->conn);
    }
  }
  delete bus_;
}

bool MutterSession::Open() {
  static std::once_flag threads;
  std::call_once(threads, [] { dbus_threads_init_default(); });
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
  if (!conn) {
    WriteLog(std::string("wayland: no session bus: ") + (err.message ? err.message : "?"));
    dbus_error_free(&err);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(conn, false);
  bus_ = new Bus{conn};

  Message rd(bus_->Call(dbus_message_new_method_call(kRdName, kRdPath, kRdName, "CreateSession"),
                        "RemoteDesktop.CreateSession"));
  if (!rd.m) return false;
  auto rdPath = ReadObjectPath(rd.m);
  if (!rdPath) return false;
  rdSession_ = *rdPath;

  // The screen cast is linked to the remote-desktop session by its id, so
  // that pointer motion can be given in the stream's coordinates.
  DBusMessage* get = dbus_message_new_method_call(kRdName, rdSession_.c_str(), DBUS_INTERFACE_PROPERTIES, "Get");
  const char* iface = kRdSessionIface;
  const char* prop = "SessionId";
  dbus_message_append_args(get, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  Message idReply(bus_->Call(get, "RemoteDesktop SessionId"));
  if (!idReply.m) return false;
  DBusMessageIter it, var;
  const char* sessionId = nullptr;
  if (!dbus_message_iter_init(idReply.m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
    return false;
  dbus_message_iter_recurse(&it, &var);
  if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_STRING) return false;
  dbus_message_iter_get_basic(&var, &sessionId);

  DBusMessage* create = dbus_message_new_method_call(kScName, kScPath, kScName, "CreateSession");
  dbus_message_iter_init_append(create, &it);
  AppendVardict(&it, "remote-desktop-session-id", DBUS_TYPE_STRING, &sessionId);
  Message sc(bus_->Call(create, "ScreenCast.CreateSession"));
  if (!sc.m) return false;
  auto scPath = ReadObjectPath(sc.m);
  if (!scPath) return false;
  scSession_ = *scPath;

  // "" is the primary monitor.
  DBusMessage* record = dbus_message_new_method_call(kScName, scSession_.c_str(), kScSessionIface, "RecordMonitor");
  const char* connector = "";
  dbus_message_iter_init_append(record, &it);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &connector);
  AppendVardict(&it, "cursor-mode", DBUS_TYPE_UINT32, &kCursorEmbedded);
  Message rec(bus_->Call(record, "ScreenCast.RecordMonitor"));
  if (!rec.m) return false;
  auto streamPath = ReadObjectPath(rec.m);
  if (!streamPath) return false;
  stream_ = *streamPath;
  // Any client of the bus may send signals: only the compositor's count.
  const char* owner = dbus_message_get_sender(rec.m);
  compositor_ = owner ? owner : "";

  std::string match = "type='signal',interface='" + std::string(kScStreamIface) +
                      "',member='PipeWireStreamAdded',path='" + stream_ + "'";
  dbus_bus_add_match(conn, match.c_str(), &err);
  if (dbus_error_is_set(&err)) {
    WriteLog(std::string("wayland: cannot watch the stream: ") + err.message);
    dbus_error_free(&err);
    return false;
  }
  std::string closedMatch = "type='signal',interface='" + std::string(kRdSessionIface) +
                            "',member='Closed',path='" + rdSession_ + "'";
  dbus_bus_add_match(conn, closedMatch.c_str(), nullptr);

  Message started(bus_->Call(dbus_message_new_method_call(kRdName, rdSession_.c_str(), kRdSessionIface, "Start"),
                             "RemoteDesktop.Start"));
  if (!started.m) return false;

  // The node id arrives as a signal once the stream exists.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamWaitMs);
  while (node_ == 0 && std::chrono::steady_clock::now() < deadline) {
    if (!dbus_connection_read_write(conn, 100)) break;
    while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
      Message m(msg);
      const char* sender = dbus_message_get_sender(msg);
      if (!sender || compositor_ != sender) continue;
      if (dbus_message_is_signal(msg, kScStreamIface, "PipeWireStreamAdded")) {
        uint32_t node = 0;
        if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &node, DBUS_TYPE_INVALID)) node_ = node;
      } else if (dbus_message_is_signal(msg, kRdSessionIface, "Closed")) {
        closed_ = true;
      }
    }
    if (closed_) break;
  }
  if (node_ == 0) {
    WriteLog("wayland: the compositor gave no PipeWire stream");
    return false;
  }

  get = dbus_message_new_method_call(kScName, stream_.c_str(), DBUS_INTERFACE_PROPERTIES, "Get");
  iface = kScStreamIface;
  prop = "Parameters";
  dbus_message_append_args(get, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
  Message params(bus_->Call(get, "ScreenCast stream parameters"));
  if (params.m && dbus_message_iter_init(params.m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&it, &var);
    if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_ARRAY) {
      DBusMessageIter dict;
      dbus_message_iter_recurse(&var, &dict);
      int32_t x = 0, y = 0, w = 0, h = 0;
      ReadPair(&dict, "position", x, y);
      if (ReadPair(&dict, "size", w, h) && w > 0 && h > 0 && w <= 32768 && h <= 32768)
        monitor_ = {x, y, x + w, y + h};
    }
  }
  return true;
}

MonitorRect MutterSession::Monitor() const {
  const uint64_t size = streamSize_.load();
  if (size == 0) return monitor_;
  return {monitor_.left, monitor_.top, monitor_.left + int32_t(size >> 32), monitor_.top + int32_t(size & 0xffffffff)};
}

void MutterSession::SetStreamSize(int32_t width, int32_t height) {
  if (width > 0 && height > 0) streamSize_ = uint64_t(uint32_t(width)) << 32 | uint32_t(height);
}

bool MutterSession::Alive() {
  std::lock_guard lock(mutex_);
  if (closed_ || !bus_) return false;
  if (!dbus_connection_get_is_connected(bus_->conn)) {
    closed_ = true;
    return false;
  }
  // Signals queue up on the connection; only Closed matters here.
  dbus_connection_read_write(bus_->conn, 0);
  while (DBusMessage* msg = dbus_connection_pop_message(bus_->conn)) {
    const char* sender = dbus_message_get_sender(msg);
    if (sender && compositor_ == sender && dbus_message_is_signal(msg, kRdSessionIface, "Closed")) closed_ = true;
    dbus_message_unref(msg);
  }
  return !closed_;
}

void MutterSession::Send(DBusMessage* message) {
  if (!message) return;
  dbus_message_set_no_reply(message, true);
  std::lock_guard lock(mutex_);
  if (bus_ && !closed_) dbus_connection_send(bus_->conn, message, nullptr);
  dbus_message_unref(message);
}

void MutterSession::PointerMotionAbsolute(double x, double y) {
  DBusMessage* m =
      dbus_message_new_method_call(kRdName, rdSession_.c_str(), kRdSessionIface, "NotifyPointerMotionAbsolute");
  const char* stream = stream_.c_str();
  dbus_message_append_args(m, DBUS_TYPE_STRING, &stream, DBUS_TYPE_DOUBLE, &x, DBUS_TYPE_DOUBLE, &y,
                           DBUS_TYPE_INVALID);
  Send(m);
}

void MutterSession::PointerButton(int32_t button, bool down) {
  DBusMessage* m = dbus_message_new_method_call(kRdName, rdSession_.c_str(), kRdSessionIface, "NotifyPointerButton");
  dbus_bool_t state = down;
  dbus_message_append_args(m, DBUS_TYPE_INT32, &button, DBUS_TYPE_BOOLEAN, &state, DBUS_TYPE_INVALID);
  Send(m);
}

void MutterSession::PointerAxisDiscrete(uint32_t axis, int32_t steps) {
  DBusMessage* m =
      dbus_message_new_method_call(kRdName, rdSession_.c_str(), kRdSessionIface, "NotifyPointerAxisDiscrete");
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &axis, DBUS_TYPE_INT32, &steps, DBUS_TYPE_INVALID);
  Send(m);
}

void MutterSession::KeyboardKeycode(uint32_t keycode, bool down) {
  DBusMessage* m =
      dbus_message_new_method_call(kRdName, rdSession_.c_str(), kRdSessionIface, "NotifyKeyboardKeycode");
  dbus_bool_t state = down;
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &keycode, DBUS_TYPE_BOOLEAN, &state, DBUS_TYPE_INVALID);
  Send(m);
}

void MutterSession::Flush() {
  std::lock_guard lock(mutex_);
  if (bus_ && !closed_) dbus_connection_flush(bus_->conn);
}
