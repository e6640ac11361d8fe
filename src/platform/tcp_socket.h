// TCP connections for the network serial lines: a client only, it never
// listens. Non-blocking, without Nagle's delay (each packet's bytes leave at
// once), and every wait serves a user break.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net_socket.h"

// Connects to |host| (a name or a numeric address) at |port|, trying each
// address the name has, for at most |timeout_us| each. Null on failure, with
// |error| set to the reason ("Connection refused", "unknown host").
std::unique_ptr<NetSocket> ConnectTcp(const std::string& host, const std::string& port,
                                      int64_t timeout_us, std::string* error);
