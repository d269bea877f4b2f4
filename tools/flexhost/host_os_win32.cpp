/*
 * Provides host_os for Win32 without C++ threads. A console control handler stands in for signals,
 * critical sections for mutexes, kernel auto-reset events for event and the mailbox wakeup, and
 * CreateThread for thread. When the console window is closed, the handler blocks on the
 * manual-reset g_stopped event, which all_stopped sets once the driver has been stopped. If an
 * event cannot be created, the code falls back to sleeping or polling.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>

#include "tools/flexhost/host_os.h"

namespace os {
namespace {
// Read and written only through Interlocked calls, so the handler thread and the main thread see
// the same value.
volatile LONG g_interrupted = 0;
// Stays null until catch_interrupt runs, so before that the close case does not wait and
// all_stopped does nothing.
HANDLE g_stopped = nullptr;  // manual-reset, set by all_stopped()

struct interrupt_hook {
  void (*notify)(void*);
  void* arg;
};
interrupt_hook g_hook;
// The handler thread reads the hook through this: a whole one or none.
std::atomic<const interrupt_hook*> g_hook_set{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  // Answering FALSE for other events, such as logoff or shutdown, leaves them to the next handler.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  InterlockedExchange(&g_interrupted, 1);
  const interrupt_hook* h = g_hook_set.load();
  if (h != nullptr) h->notify(h->arg);
  // A closed console ends the process when this handler returns: wait here
  // until the driver has been stopped and its settings saved.
  if (event == CTRL_CLOSE_EVENT && g_stopped != nullptr) WaitForSingleObject(g_stopped, 4000);
  return TRUE;
}

// Allocated on the heap so it outlives start. The new thread copies it and frees it.
struct thread_start {
  void (*run)(void*);
  void* arg;
};

DWORD WINAPI thread_entry(void* p) {
  const thread_start start = *static_cast<thread_start*>(p);
  delete static_cast<thread_start*>(p);
  start.run(start.arg);
  return 0;
}
}  // namespace

// The counter frequency is queried once. The result counts from the counter's own origin rather
// than from program start, so only differences between two calls mean anything.
double now_ms() {
  static const LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

std::int64_t wall_us() {
  // The precise clock came with Windows 8; XP has the coarse one only.
  using precise_fn = void(WINAPI*)(FILETIME*);
  // Looked up by name at run time, so the program still starts where the function is missing and
  // falls back to the coarse clock.
  static const precise_fn precise = [] {
    const HMODULE k = GetModuleHandleA("kernel32.dll");
    const FARPROC p = k != nullptr ? GetProcAddress(k, "GetSystemTimePreciseAsFileTime") : nullptr;
    return reinterpret_cast<precise_fn>(reinterpret_cast<void (*)()>(p));
  }();
  FILETIME ft;
  if (precise != nullptr) {
    precise(&ft);
  } else {
    GetSystemTimeAsFileTime(&ft);
  }
  // FILETIME splits its 64-bit count into two halves. Dividing by 10 turns 100 ns units into
  // microseconds, and subtracting the 1601-to-1970 gap in microseconds moves the origin to 1970.
  const std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) |
                         static_cast<std::int64_t>(ft.dwLowDateTime);
  // 100 ns units since 1601.
  return t / 10 - 11644473600000000LL;
}

void sleep_ms(unsigned ms) { Sleep(ms); }

void init_console() {
  // Plain \n line ends, and every line out at once: scripts read the output
  // while the program runs.
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // A DLL that cannot be loaded is reported here, not in a message box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// GetConsoleMode fails when stdout is a file or pipe, so redirected output counts as no terminal.
bool stdout_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void catch_interrupt() {
  // Created before the handler is installed, so a close arriving at once finds the event. Manual
  // reset keeps it set once all_stopped has run.
  g_stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// Comparing 0 with 0 and swapping in 0 never changes the value, so this is an atomic read.
bool interrupted() { return InterlockedCompareExchange(&g_interrupted, 0, 0) != 0; }

void all_stopped() {
  if (g_stopped != nullptr) SetEvent(g_stopped);
}

void on_interrupt(void (*notify)(void*), void* arg) {
  g_hook_set.store(nullptr);
  if (notify == nullptr) return;
  g_hook = interrupt_hook{notify, arg};
  g_hook_set.store(&g_hook);
}

// A critical section may be entered again by the thread that holds it.
mutex::mutex() : impl_(new CRITICAL_SECTION) {
  InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(impl_));
}
mutex::~mutex() {
  DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(impl_));
  delete static_cast<CRITICAL_SECTION*>(impl_);
}
void mutex::lock() { EnterCriticalSection(static_cast<CRITICAL_SECTION*>(impl_)); }
void mutex::unlock() { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(impl_)); }

struct event::impl {
  HANDLE h;
};

// Auto-reset and initially clear. If creation fails, h is null: set does nothing, and wait sleeps
// the whole time and answers false.
event::event() : impl_(new impl{CreateEventA(nullptr, FALSE, FALSE, nullptr)}) {}
event::~event() {
  if (impl_->h != nullptr) CloseHandle(impl_->h);
  delete impl_;
}
void event::set() {
  if (impl_->h != nullptr) SetEvent(impl_->h);
}
bool event::wait(unsigned wait_ms) {
  if (impl_->h == nullptr) {
    Sleep(wait_ms);
    return false;
  }
  return WaitForSingleObject(impl_->h, wait_ms) == WAIT_OBJECT_0;
}

// If CreateThread fails, thread_entry never runs, so start frees thread_start itself.
bool thread::start(void (*run)(void*), void* arg) {
  join();
  auto* start = new thread_start{run, arg};
  HANDLE h = CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
  if (h == nullptr) {
    delete start;
    return false;
  }
  impl_ = h;
  return true;
}

void thread::join() {
  if (impl_ == nullptr) return;
  WaitForSingleObject(static_cast<HANDLE>(impl_), INFINITE);
  CloseHandle(static_cast<HANDLE>(impl_));
  impl_ = nullptr;
}

struct mailbox::impl {
  CRITICAL_SECTION lock;
  HANDLE arrived;  // auto-reset: set by every put
  std::deque<received_frame> frames;
};

mailbox::mailbox() : impl_(new impl) {
  InitializeCriticalSection(&impl_->lock);
  impl_->arrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

mailbox::~mailbox() {
  if (impl_->arrived != nullptr) CloseHandle(impl_->arrived);
  DeleteCriticalSection(&impl_->lock);
  delete impl_;
}

// Several puts before a take leave the auto-reset event set only once. Nothing is lost, because
// take empties the deque one frame per call whatever the event says.
void mailbox::put(received_frame f) {
  EnterCriticalSection(&impl_->lock);
  impl_->frames.push_back(std::move(f));
  LeaveCriticalSection(&impl_->lock);
  SetEvent(impl_->arrived);
  if (notify_ != nullptr) notify_(notify_arg_);
}

// An event left set by an earlier put can wake this with the deque already empty, so the loop
// checks again until the deadline. The +1 keeps a fraction of a millisecond from truncating to a
// zero wait: 0.4 ms left waits 1 ms.
bool mailbox::take(received_frame* f, unsigned wait_ms) {
  const double deadline = now_ms() + wait_ms;
  for (;;) {
    EnterCriticalSection(&impl_->lock);
    const bool got = !impl_->frames.empty();
    if (got) {
      *f = std::move(impl_->frames.front());
      impl_->frames.pop_front();
    }
    LeaveCriticalSection(&impl_->lock);
    if (got) return true;
    const double left = deadline - now_ms();
    if (left <= 0) return false;
    // Without an event (CreateEventA failed) this is a 10 ms poll.
    if (impl_->arrived == nullptr) {
      Sleep(left < 10 ? static_cast<DWORD>(left) + 1 : 10);
    } else {
      WaitForSingleObject(impl_->arrived, static_cast<DWORD>(left) + 1);
    }
  }
}

}  // namespace os
