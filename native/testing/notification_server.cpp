// A desktop notification service for test sessions: owns
// org.freedesktop.Notifications on the session bus and prints each
// notification it is asked to show as one line of JSON on standard output:
//   {"id":N,"app":"…","summary":"…","body":"…","sound":"…","actions":["key",…]}
// ("sound" is the "sound-name" hint, empty without one; "actions" the
// action keys). Prints "ready" once it owns the name. A line
// "click <id> [<action>]" on standard input clicks notification <id> (its
// "default" action unless named), as a user would. Runs until killed.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GDBus checks the arguments of a call against these signatures before on_call runs, which lets
// on_call unpack them unchecked. A changed signature must be changed in the format strings there
// as well.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

// Ids start at 1 because the notification specification does not allow 0 as an id.
guint32 next_id = 1;
// Null until on_bus has run; a click that arrives earlier is read and dropped.
GDBusConnection* bus = nullptr;

// A JSON string literal of `text` (UTF-8 passes through; controls are escaped).
std::string quoted(const char* text) {
  std::string out = "\"";
  // A null text becomes the empty string "", which is how a notification without a sound prints.
  for (const char* p = text ? text : ""; *p; ++p) {
    // Unsigned, so that the bytes of a UTF-8 character are not mistaken for controls below 0x20.
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Runs on the main loop, as on_input does, so next_id needs no lock. Each branch replies exactly
// once, and the reply gives up the invocation.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", "sound", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", const_cast<gchar**>(caps)));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "test-notifications", "tests", "1", "1.2"));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
    GVariant* hints = nullptr;
    GVariant* actions = nullptr;
    // The "&s" strings point into params and must not be freed; the "@" values are references of
    // our own, released below. A null skips an argument that is not printed.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &summary, &body,
                  &actions, &hints, nullptr);
    const gchar* sound = nullptr;
    // Without the hint, or with one that is not a string, sound stays null.
    g_variant_lookup(hints, "sound-name", "&s", &sound);
    // Actions come as key, label pairs.
    std::string keys = "[";
    gsize count = 0;
    const gchar** list = g_variant_get_strv(actions, &count);
    // Steps over the labels: "default", "Open", "reply", "Reply" gives ["default","reply"]. A last
    // key without a label is left out.
    for (gsize i = 0; i + 1 < count; i += 2) keys += (i ? "," : "") + quoted(list[i]);
    // Frees the array alone; its strings belong to actions, which is why that is released later.
    g_free(list);
    keys += "]";
    const guint32 id = next_id++;
    std::printf("{\"id\":%u,\"app\":%s,\"summary\":%s,\"body\":%s,\"sound\":%s,\"actions\":%s}\n",
                id, quoted(app).c_str(), quoted(summary).c_str(), quoted(body).c_str(),
                quoted(sound).c_str(), keys.c_str());
    // Standard output to a pipe is buffered in blocks, so without the flush a waiting test would
    // not see the line. It is written before the reply, so it is out by the time the caller learns
    // the id.
    std::fflush(stdout);
    g_variant_unref(hints);
    g_variant_unref(actions);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    // CloseNotification ends here; a null value sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// The interface declares no properties, so the getter and setter stay null.
const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

// "click <id> [<action>]": the action is invoked, and the notification
// closed (reason 2: dismissed by the user), as a notification daemon does.
gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_free(line);
    // FALSE removes the watch at the end of input; the main loop goes on serving notifications.
    return FALSE;
  }
  unsigned id = 0;
  char action[128] = "default";
  // "click 3" converts one item and leaves the action at "default"; "click 3 reply" converts two.
  // The width 127 leaves room for the terminator.
  if (bus && std::sscanf(line, "click %u %127s", &id, action) >= 1) {
    // A null destination broadcasts the signal. The action goes out before the closing, so a
    // client that forgets closed notifications still recognises the id.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u), nullptr);
    // Sends both signals out before the next input line is handled.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_free(line);
  return TRUE;
}

// GDBus calls this before it requests the name, so the object can already answer when clients see
// the name owned.
void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
  bus = connection;
  auto* info = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                    info->interfaces[0], &kVtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Also called when there is no session bus to connect to, so a test sees the process exit instead
// of waiting for "ready".
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "could not own org.freedesktop.Notifications\n");
  std::exit(1);
}

}  // namespace

int main() {
  // Handed to on_bus as its data and kept for the life of the process, since the registered object
  // is described by it.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, info, nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN, on_input, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
