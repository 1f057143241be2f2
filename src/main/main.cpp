// Placeholder entry until start-up lands: blocks like the real exporter does.
#include <unistd.h>

int main() {
  for (;;) pause();
}
