/*
 * Opens the listening socket in steps that depend on their order: choose the address family, set
 * the options, bind, listen, then ask the kernel for the port. dualStackSocket reports "not
 * available here" as an empty descriptor and other failures as errors, so only the former leads to
 * the IPv4 fallback.
 */
#include "httpd/listen_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace httpd {
namespace {

// A dual-stack socket, or none (an empty descriptor) where the system cannot make one: no IPv6,
// or no IPv4-mapped addresses.
base::Result<base::UniqueFd> dualStackSocket() {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    // Only a missing address family or protocol counts as having no IPv6. Other failures, such as
    // running out of descriptors, are returned as errors and do not fall back to IPv4.
    if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) return base::UniqueFd();
    return base::errnoError("socket", errno);
  }
  // Set explicitly because the default for IPV6_V6ONLY is a system setting. With it off, IPv4
  // clients arrive as IPv4-mapped IPv6 addresses.
  const int off = 0;
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

}  // namespace

base::Result<ListenSocket> openListenSocket(std::int64_t port) {
  // Checked on the wide type, before the casts to 16 bits below: 70000 would otherwise wrap to
  // 4464.
  if (port < 0 || port > 65535) {
    return base::Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  // Reads errno when called, so it must directly follow the failed call, before another call can
  // change errno.
  auto fail = [&prefix](const char* call) {
    return base::Error::wrap(prefix, base::errnoError(call, errno));
  };

  base::Result<base::UniqueFd> dualStack = dualStackSocket();
  if (!dualStack) return base::Error::wrap(prefix, dualStack.error());
  ListenSocket out;
  // Recorded before the descriptor is moved out on the next line; the address layout used for bind
  // and getsockname depends on it.
  out.dualStack = dualStack->valid();
  out.fd = out.dualStack
               ? std::move(*dualStack)
               : base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!out.fd.valid()) return fail("socket");
  const int fd = out.fd.get();

  // Has to be set before bind to take effect. It lets a restarted server bind while old
  // connections on the port are still in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("setsockopt");

  sockaddr_storage address{};
  socklen_t length;
  if (out.dualStack) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");

  // For port 0 the kernel's choice is known only after bind, so the port is read back from the
  // socket.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    return fail("getsockname");
  }
  out.port = ntohs(out.dualStack ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                 : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return out;
}

}  // namespace httpd
