// A stand-in for systemctl that costs as little as a program can: statically linked, one write,
// exit 0. It keeps the spawn benchmark about process start-up, not about systemd. `show` answers
// an activation time: a fixed one, or with FAKE_SYSTEMCTL_NOW set the current second, so that
// every poll cycle writes new values (the scale bench's scrapes after a poll).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  char answer[96] = "active\n";
  if (argc > 1 && std::strcmp(argv[1], "show") == 0) {
    std::strcpy(answer, "ActiveEnterTimestamp=Tue 2026-12-15 21:33:30 UTC\n");
    if (std::getenv("FAKE_SYSTEMCTL_NOW") != nullptr) {
      const std::time_t now = std::time(nullptr);
      std::tm utc{};
      gmtime_r(&now, &utc);
      std::strftime(answer, sizeof answer, "ActiveEnterTimestamp=%a %Y-%m-%d %H:%M:%S UTC\n", &utc);
    }
  }
  const ssize_t n = static_cast<ssize_t>(std::strlen(answer));
  return write(1, answer, static_cast<std::size_t>(n)) == n ? 0 : 1;
}
