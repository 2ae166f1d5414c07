// The way out while work still runs: the program, its windows gone, gives up
// its name on the session bus, so that a later start becomes an instance of
// its own (with a window) instead of handing its files to one that shows
// nothing; and an update install it waits for is not cut off at the grace
// time. Run on a private session bus of its own.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "../src/quitting.hpp"
#include "tuq/shell/running_work.hpp"

namespace tuq::shell::gtk {
namespace {

constexpr const char* test_application_id = "org.tuq.desktop.WayOutTest";

// Runs the default main context until `done` holds; false when a generous
// deadline came first.
template <class Done>
bool iterate_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

bool name_has_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", test_application_id), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return true;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

TEST(WayOut, WhileAnInstallFinishesALaterStartRunsAsAnInstanceOfItsOwn) {
  GTestDBus* session = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(session);
  {
    RunningWork running;
    std::optional<RunningWork::Held> install = running.begin(Writes::update_install);
    GApplication* first = g_application_new(test_application_id, G_APPLICATION_DEFAULT_FLAGS);
    ASSERT_TRUE(g_application_register(first, nullptr, nullptr));
    ASSERT_FALSE(g_application_get_is_remote(first));
    GDBusConnection* bus = g_application_get_dbus_connection(first);
    ASSERT_NE(bus, nullptr);
    bool hidden = false;
    Quitting quitting(running, std::chrono::milliseconds(1),
                      {.stop = [] {}, .hide_windows = [&hidden] { hidden = true; }});
    quitting.attach(first);

    quitting.begin(Ending::quit);
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(quitting.waited_for_install()) << "the program tells the install's outcome itself";
    EXPECT_TRUE(iterate_until([&] { return !name_has_owner(bus); })) << "the name was never given up";
    // Long past the grace time, the install still runs and is waited for.
    g_usleep(50'000);
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(running.counts().installs, 1u);

    // A later start is another process with its own connection: it asks for
    // the name as GApplication's registration does, and gets it.
    GDBusConnection* later = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(session),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(later, nullptr);
    constexpr guint32 do_not_queue = 4;
    constexpr guint32 primary_owner = 1;
    GVariant* reply =
        g_dbus_connection_call_sync(later, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", test_application_id, do_not_queue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    EXPECT_EQ(outcome, primary_owner) << "a later start runs as an instance of its own";
    g_object_unref(later);
    install.reset();
    g_object_unref(first);
  }
  g_test_dbus_down(session);
  g_object_unref(session);
}

}  // namespace
}  // namespace tuq::shell::gtk
