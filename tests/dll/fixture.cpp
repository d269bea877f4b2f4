// Libraries the table check must reject, each built with one fault, and one
// it must accept.
#ifdef FIXTURE_IMPORT
#include <winsock2.h>
#endif
#ifdef FIXTURE_CANCEL_IO_EX
#include <windows.h>
#endif

extern "C" unsigned flexnet_driver(unsigned code, unsigned, unsigned, unsigned) {
#ifdef FIXTURE_IMPORT
  if (code == 99) return static_cast<unsigned>(WSAGetLastError());
#endif
#ifdef FIXTURE_CANCEL_IO_EX
  if (code == 98) return CancelIoEx(reinterpret_cast<HANDLE>(code), nullptr);
#endif
  return code;
}

// Exported too when nothing limits the exports to the .def file.
extern "C" unsigned fixture_helper(unsigned x) { return x + 1; }
