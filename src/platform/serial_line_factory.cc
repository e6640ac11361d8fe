#include "platform/serial_line_factory.h"

#include <string>

#include "platform/linux/linux_serial_line.h"
#include "platform/tcp_serial_line.h"

bool ParseNetworkLine(const std::string& text, NetworkLineAddress* address, std::string* error) {
  error->clear();
  size_t prefix = 0;
  if (text.rfind("tcp:", 0) == 0) {
    address->rfc2217 = false;
    prefix = 4;
  } else if (text.rfind("rfc2217:", 0) == 0) {
    address->rfc2217 = true;
    prefix = 8;
  } else {
    return false;
  }
  const std::string rest = text.substr(prefix);
  // The port follows the last colon, so that an IPv6 address in brackets
  // keeps its own.
  const size_t colon = rest.rfind(':');
  std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) {
    *error = "'" + text + "' names no address: use " +
             (address->rfc2217 ? "rfc2217" : "tcp") + ":HOST:PORT";
    return true;
  }
  // A number names a TCP port only from 1 to 65535; a name is a service.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535)) {
    *error = "'" + text + "': port " + port + " is out of range (1 to 65535)";
    return true;
  }
  address->host = host;
  address->port = port;
  return true;
}

OpenedLine OpenSerialLine(const std::string& text, const std::string& port_name,
                          std::function<void(const char* text)> notice, std::string* error) {
  OpenedLine opened;
  NetworkLineAddress address;
  if (ParseNetworkLine(text, &address, error)) {
    if (!error->empty()) return opened;
    std::unique_ptr<TcpSerialLine> line = TcpSerialLine::Open(
        address.rfc2217 ? TcpSerialLine::Protocol::kRfc2217 : TcpSerialLine::Protocol::kRaw,
        address.host, address.port, text, port_name, error);
    if (line == nullptr) return opened;
    line->notice = std::move(notice);
    opened.low_latency = true;
    opened.line = std::move(line);
    return opened;
  }
  std::unique_ptr<LinuxSerialLine> line = LinuxSerialLine::Open(text, port_name, error);
  if (line == nullptr) return opened;
  line->notice = std::move(notice);
  opened.low_latency = line->low_latency();
  opened.has_latency_setting = line->has_latency_setting();
  opened.line = std::move(line);
  return opened;
}
