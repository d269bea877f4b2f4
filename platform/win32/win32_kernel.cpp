// Errors, time, handles, events, threads, files and overlapped I/O.
#include "platform/win32/win32_layout.h"

using plat_win32::dword_ptr;

// These checks guard the cast in sys() below. The boundary overlapped must match OVERLAPPED field
// by field, because the system keeps using the record until the I/O ends.
static_assert(sizeof(plat::overlapped) == sizeof(OVERLAPPED), "OVERLAPPED size");
static_assert(offsetof(plat::overlapped, internal) == offsetof(OVERLAPPED, Internal),
              "OVERLAPPED.Internal");
static_assert(offsetof(plat::overlapped, internal_high) == offsetof(OVERLAPPED, InternalHigh),
              "OVERLAPPED.InternalHigh");
static_assert(offsetof(plat::overlapped, offset) == offsetof(OVERLAPPED, Offset),
              "OVERLAPPED.Offset");
static_assert(offsetof(plat::overlapped, offset_high) == offsetof(OVERLAPPED, OffsetHigh),
              "OVERLAPPED.OffsetHigh");
static_assert(offsetof(plat::overlapped, event) == offsetof(OVERLAPPED, hEvent),
              "OVERLAPPED.hEvent");

namespace {

// A null record stays null, which makes ReadFile and WriteFile run synchronously on handles opened
// without the overlapped flag.
LPOVERLAPPED sys(plat::overlapped* ov) { return reinterpret_cast<LPOVERLAPPED>(ov); }

}  // namespace

namespace plat {

// None of these wrappers makes another system call after the failing one, so the code read here is
// still the failing call's own.
std::uint32_t get_last_error() { return GetLastError(); }
void set_last_error(std::uint32_t error) { SetLastError(error); }
void sleep(std::uint32_t ms) { Sleep(ms); }
std::uint32_t tick_count() { return GetTickCount(); }
// Does nothing on this platform; the label is ignored.
void pause_point(const char*) {}

bool close_handle(handle h) { return CloseHandle(h) != FALSE; }

// Unnamed, with default security. Null on failure. With manual_reset, a satisfied wait leaves the
// event set until it is reset.
handle create_event(bool manual_reset, bool initially_set) {
  return CreateEventA(nullptr, manual_reset, initially_set, nullptr);
}
bool set_event(handle event) { return SetEvent(event) != FALSE; }

// Returns the raw wait code, so callers compare it with plat::WAIT_OBJECT_0, WAIT_TIMEOUT or
// WAIT_FAILED.
std::uint32_t wait_for_single_object(handle h, std::uint32_t ms) {
  return WaitForSingleObject(h, ms);
}
std::uint32_t wait_for_multiple_objects(std::uint32_t count, const handle* handles, bool wait_all,
                                        std::uint32_t ms) {
  return WaitForMultipleObjects(count, handles, wait_all, ms);
}

// Default stack size, and the thread starts at once because the creation flags are 0. Null on
// failure.
handle create_thread(thread_proc proc, void* arg, std::uint32_t* thread_id) {
  // Same calling convention and widths as LPTHREAD_START_ROUTINE.
  return CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(proc), arg, 0,
                      dword_ptr(thread_id));
}

// No security attributes and no template. On failure it returns INVALID_HANDLE rather than null.
handle create_file(const char* name, std::uint32_t access, std::uint32_t share,
                   std::uint32_t creation, std::uint32_t flags) {
  return CreateFileA(name, access, share, nullptr, creation, flags, nullptr);
}
bool read_file(handle h, void* buffer, std::uint32_t size, std::uint32_t* done, overlapped* ov) {
  return ReadFile(h, buffer, size, dword_ptr(done), sys(ov)) != FALSE;
}
bool write_file(handle h, const void* buffer, std::uint32_t size, std::uint32_t* done,
                overlapped* ov) {
  return WriteFile(h, buffer, size, dword_ptr(done), sys(ov)) != FALSE;
}
// With wait true it blocks until the operation has ended, so the record and buffer are free again
// afterwards.
bool get_overlapped_result(handle h, overlapped* ov, std::uint32_t* done, bool wait) {
  return GetOverlappedResult(h, sys(ov), dword_ptr(done), wait) != FALSE;
}
// Cancels only I/O that the calling thread issued on h.
bool cancel_io(handle h) { return CancelIo(h) != FALSE; }

// The mutex keeps the critical section in its own 64-byte storage, so the system type never
// appears in the boundary header.
static_assert(sizeof(CRITICAL_SECTION) <= 64, "critical section fits the mutex storage");

// A thread that already holds the critical section may enter it again; each lock needs a matching
// unlock.
mutex::mutex() { InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
mutex::~mutex() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void mutex::lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void mutex::unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

namespace {
// The event handle lives in the first bytes of storage_.
HANDLE& wakeup_event(unsigned char* storage) { return *reinterpret_cast<HANDLE*>(storage); }
}  // namespace

// CreateEvent is among the calls a DLL may make while it is being loaded.
wakeup::wakeup() { wakeup_event(storage_) = CreateEventA(nullptr, FALSE, FALSE, nullptr); }
// Closes only an event that was actually created; a failed creation leaves null.
wakeup::~wakeup() {
  if (wakeup_event(storage_) != nullptr) CloseHandle(wakeup_event(storage_));
}
// The event is auto-reset: one set wakes a single wait, or stays set until the next wait takes it.
void wakeup::set() {
  if (wakeup_event(storage_) != nullptr) SetEvent(wakeup_event(storage_));
}
// Returns true only when the event woke the wait. A time-out or a failed wait gives false; for
// example, wait(50) with no set returns false after 50 ms.
bool wakeup::wait(std::uint32_t ms) {
  // Without an event, the call falls back to sleeping the full time and reporting no wakeup.
  if (wakeup_event(storage_) == nullptr) {
    Sleep(ms);
    return false;
  }
  return WaitForSingleObject(wakeup_event(storage_), ms) == WAIT_OBJECT_0;
}

}  // namespace plat
