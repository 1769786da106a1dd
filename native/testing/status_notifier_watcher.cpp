// A status-notifier watcher for test sessions: owns
// org.kde.StatusNotifierWatcher on the session bus, accepts item
// registrations and prints each as "item <bus name> <object path>" on
// standard output, so a test can find a tray icon and drive its menu.
// Runs until killed.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Parsed in main; on_bus registers its first interface. GDBus checks calls against it, so on_call
// can rely on a single string argument.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Filled by on_call and read by on_get, both run from the main loop. Entries are never removed,
// and a repeated registration is listed twice.
std::vector<std::string> items;

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from params, so it must not be freed.
    g_variant_get(params, "(&s)", &service);
    // Items register either a bus name or an object path of the sender.
    std::string bus = sender, path = "/StatusNotifierItem";
    // From sender ":1.42", "/Tray" gives bus ":1.42" and path "/Tray", while "org.example.App"
    // gives that bus and the default path.
    if (service && service[0] == '/') {
      path = service;
    } else if (service) {
      bus = service;
    }
    items.push_back(bus + path);
    std::printf("item %s %s\n", bus.c_str(), path.c_str());
    // Stdout to a pipe is fully buffered, so a waiting test would not see the line without the
    // flush.
    std::fflush(stdout);
    // The null destination broadcasts the signal to every subscriber.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (bus + path).c_str()), nullptr);
  }
  // Host registrations come straight here: they are acknowledged but not recorded. A null value
  // sends an empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError**, gpointer) {
  // Constantly true, whether or not a host has registered.
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The remaining declared property is the item list, each entry being bus name and path joined,
  // as in ":1.42/Tray".
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

// The setter is null because the declared properties are all read-only.
const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

// Runs once the bus is connected but before the name is requested, so the object already exists
// when clients see the name.
void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* info = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0],
                                    &kVtable, nullptr, nullptr, nullptr);
}

// A test can wait for this line before starting the program whose icon it wants.
void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Also called when no bus connection can be made, or when the name is lost later.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "could not own org.kde.StatusNotifierWatcher\n");
  std::exit(1);
}

}  // namespace

int main() {
  // Never released, since on_bus receives it as user data and the registered object uses it while
  // the process lives.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Returns at once; the three callbacks fire from the loop below.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, info, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
