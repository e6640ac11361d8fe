#include "platform/serial_line_factory.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseNetworkLine, TellsNetworkLinesFromDevicesAndFindsTheirAddress) {
  struct Case {
    const char* text;
    bool network, rfc2217;
    const char* host;
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", false, false, "", "", ""},
      {"COM1:", false, false, "", "", ""},
      {"tcp:127.0.0.1:7000", true, false, "127.0.0.1", "7000", ""},
      {"rfc2217:pi.local:telnet", true, true, "pi.local", "telnet", ""},
      {"rfc2217:[::1]:7000", true, true, "::1", "7000", ""},
      {"tcp:pi.local", true, false, "", "", "'tcp:pi.local' names no address: use tcp:HOST:PORT"},
      {"rfc2217::7000", true, true, "", "",
       "'rfc2217::7000' names no address: use rfc2217:HOST:PORT"},
      {"tcp:host:", true, false, "", "", "'tcp:host:' names no address: use tcp:HOST:PORT"},
      {"tcp:localhost:65535", true, false, "localhost", "65535", ""},
      {"tcp:localhost:1", true, false, "localhost", "1", ""},
      {"tcp:localhost:65536", true, false, "", "",
       "'tcp:localhost:65536': port 65536 is out of range (1 to 65535)"},
      {"rfc2217:localhost:0", true, true, "", "",
       "'rfc2217:localhost:0': port 0 is out of range (1 to 65535)"},
      {"tcp:localhost:99999999999999999999", true, false, "", "",
       "'tcp:localhost:99999999999999999999': port 99999999999999999999 is out of range (1 to "
       "65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NetworkLineAddress address;
    std::string error;
    EXPECT_EQ(ParseNetworkLine(c.text, &address, &error), c.network);
    EXPECT_EQ(error, c.error);
    if (!c.network) continue;
    EXPECT_EQ(address.rfc2217, c.rfc2217);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

}  // namespace
