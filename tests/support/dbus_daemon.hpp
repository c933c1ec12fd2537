#pragma once
// A private D-Bus daemon for tests (a session bus of its own), ended with the object.
//
//   auto bus = testing_support::DbusDaemon::start();
//   ASSERT_TRUE(bus) << bus.error();
//   ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);

#include <gio/gio.h>
#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace testing_support {

class DbusDaemon {
 public:
  static std::expected<std::unique_ptr<DbusDaemon>, std::string> start();
  ~DbusDaemon();  // ends the daemon (by its process id) and waits for it
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  const std::string& address() const { return address_; }
  // A connection of the test's own to this bus (a name owner that answers or ignores calls), which does
  // not end the process when the bus goes away; the caller unrefs it.
  std::expected<GDBusConnection*, std::string> connect() const;

 private:
  DbusDaemon() = default;
  pid_t pid_ = 0;
  std::string address_;
};

}  // namespace testing_support
