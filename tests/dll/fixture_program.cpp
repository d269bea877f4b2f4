// A program the table check must reject in its --program mode: it waits with
// WSAPoll, which Windows XP lacks.
#include <winsock2.h>

int main(int argc, char**) {
  WSAPOLLFD p{};
  p.fd = INVALID_SOCKET;
  return argc > 5 ? WSAPoll(&p, 1, 0) : 0;
}
