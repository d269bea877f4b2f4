// CancelIoEx (Vista and later) in a file of its own: a static library member
// is linked only into a DLL that calls it, so the serial drivers, which
// cancel only their own reads with CancelIo, do not import it.
#include "platform/win32/win32_layout.h"

namespace plat {

bool cancel_io_ex(handle h, overlapped* ov) {
  return CancelIoEx(h, reinterpret_cast<LPOVERLAPPED>(ov)) != FALSE;
}

}  // namespace plat
