// Libraries the table check must reject; each is built with one fault.
#ifdef FIXTURE_IMPORT
#include <winsock2.h>
#endif

extern "C" unsigned flexnet_driver(unsigned code, unsigned, unsigned, unsigned) {
#ifdef FIXTURE_IMPORT
  if (code == 99) return static_cast<unsigned>(WSAGetLastError());
#endif
  return code;
}

// Exported too when nothing limits the exports to the .def file.
extern "C" unsigned fixture_helper(unsigned x) { return x + 1; }
