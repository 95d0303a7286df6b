// Reconnects from the console through the real program with its default transport
// (TLS when the gateway offers it): with a stand-in that never closes a device's older
// connections, the client itself closes each old one, and its descriptors come back to
// their idle figure.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace quillmar::test {
namespace {

constexpr std::string_view DEVICE = "kite";
constexpr int RECONNECTS = 10;

std::string reconnect_request(std::uint16_t ui) {
  const std::string host = "127.0.0.1:" + std::to_string(ui);
  return "POST /api/reconnect HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The device's connections the client closed: at their end of input, or reset where
// the closed connection still held lines of the gateway's.
std::size_t closed_connections(const Gateway& gateway) {
  const std::string log = gateway.log();
  return count_of(log, std::string(DEVICE) + " disconnected") +
         count_of(log, "; closing its connection");
}

std::size_t registrations(const Gateway& gateway) {
  return count_of(gateway.log(), std::string(DEVICE) + " is online");
}

TEST(Reconnects, TheProgramClosesEveryOldConnectionAndKeepsNoDescriptor) {
  devgw::DevGatewayOptions options = tls_gateway();
  options.close_older_connections = false;
  Gateway gateway(std::move(options));
  ClientSetup setup;
  std::vector<std::string> args = gateway.client_args();
  args.insert(args.end(), {"--sub", std::string(DEVICE)});
  ChildProcess client(client_options(setup, args));
  auto describe = [&] { return client.describe() + "--- gateway ---\n" + gateway.log(); };
  ASSERT_TRUE(client.wait_for_out(banner_line(DEVICE), WAIT)) << describe();
  const auto idle = settled_handles(client.process_id());
  ASSERT_TRUE(idle.has_value());

  for (std::size_t i = 1; i <= RECONNECTS; ++i) {
    HttpReply reply = visit(setup.ui, reconnect_request(setup.ui));
    ASSERT_TRUE(reply.head().starts_with("HTTP/1.1 200 ")) << reply.raw;
    ASSERT_TRUE(eventually([&] { return registrations(gateway) > i; })) << describe();
  }

  EXPECT_TRUE(eventually([&] { return closed_connections(gateway) == RECONNECTS; })) << describe();
  std::optional<std::size_t> now;
  EXPECT_TRUE(eventually([&] {
    now = open_handles(client.process_id());
    return now <= idle;
  })) << now.value_or(0)
      << " open, " << *idle << " when idle";
  EXPECT_EQ(count_of(gateway.log(), " over TLS, ports"), registrations(gateway)) << describe();
}

}  // namespace
}  // namespace quillmar::test
