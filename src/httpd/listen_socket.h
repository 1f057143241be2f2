#pragma once

#include <cstdint>

#include "base/result.h"
#include "base/unique_fd.h"

namespace httpd {

// A listening TCP socket on every local address; it closes with this unless taken from fd.
struct ListenSocket {
  base::UniqueFd fd;
  bool dualStack = false;  // one IPv6 socket that also takes IPv4 connections; else IPv4 only
  std::uint16_t port = 0;  // the bound port, chosen by the system when 0 was asked for
};

// Listens on ":" + port: a dual-stack IPv6 socket where the system has IPv6, else IPv4, with
// SO_REUSEADDR, non-blocking and close-on-exec. Errors read "listen tcp :9105: bind: address
// already in use"; a port outside 0..65535 fails before any socket is made, with
// "listen tcp: address 70000: invalid port".
base::Result<ListenSocket> openListenSocket(std::int64_t port);

}  // namespace httpd
