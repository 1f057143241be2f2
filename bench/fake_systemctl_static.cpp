// A stand-in for `systemctl is-active` that costs as little as a program can: statically linked,
// one write, exit 0. It keeps the spawn benchmark about process start-up, not about systemd.
#include <unistd.h>

int main() {
  static const char kAnswer[] = "active\n";
  const ssize_t n = sizeof kAnswer - 1;
  return write(1, kAnswer, n) == n ? 0 : 1;
}
