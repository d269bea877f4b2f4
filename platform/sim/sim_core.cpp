// The simulated machine's kernel: last error, time, objects, events, threads,
// files with overlapped I/O, registry keys, libraries, dialogs, message boxes.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace sim {
namespace {

// The single lock of the whole simulated machine: the tables below, every event's flag and every
// registry key's values are read and written under it, and g_changed is notified after each change
// a waiting thread might be watching for.
std::mutex g_lock;
std::condition_variable g_changed;

// Machine state other than the objects; guarded by g_lock.
struct fault_plan {
  // Set to nth by fail_call; fault() decrements it on each call and fires when it reaches zero, so
  // nth 3 lets two calls run and fails the third, after which it stays 0 and fires no more.
  int countdown = 0;  // the call at which it fires; 0 = none
  bool always = false;
  // Kept sorted by fail_calls; fault() only ever compares the front with seen + 1 and removes it
  // when it fires, so {2, 4} fails the second and fourth calls after the plan was made.
  std::vector<int> at;  // further calls at which it fires, counted as seen is
  int seen = 0;         // calls since the plan was made
  std::uint32_t error = 0;
};
// Keyed by the Win32 name; g_calls counts every call fault() sees, failing or not, and only
// reset() clears it.
std::map<std::string, fault_plan> g_faults;
std::map<std::string, int> g_calls;
// The handle is the object's own address (add_object), and this table's shared pointer keeps the
// object alive until close_handle erases the entry.
std::map<plat::handle, std::shared_ptr<object>> g_objects;
std::map<std::string, file_opener> g_openers;
std::vector<std::string> g_trace;

// loads counts load_library calls minus successful free_library calls; the module handle the
// driver gets is this record's address.
struct library {
  std::string path;
  std::map<std::string, void*> procs;
  int loads = 0;
};
// Lookups go through lower(), so paths match whatever their letter case.
std::map<std::string, std::shared_ptr<library>> g_libraries;  // by lower-case path

std::function<void(dialog&)> g_dialog_script;
std::function<void(const message_box_record&)> g_message_box_script;
std::vector<message_box_record> g_boxes;

// With the default cap of 10, a sleep of 1000 ms really sleeps 10 and the other 990 go to
// g_skipped_ms; the wait cap of 0 leaves waits unshortened until set_wait_cap.
std::atomic<std::uint32_t> g_sleep_cap{10};
std::atomic<std::uint32_t> g_wait_cap{0};
std::atomic<std::uint32_t> g_jitter_us{0};
// Time not really spent: now_ms adds it to the real elapsed time, so the clock runs as if every
// capped sleep or timed-out wait had taken its full length.
std::atomic<std::uint64_t> g_skipped_ms{0};
// Raised in create_thread before the thread starts and lowered when its proc returns, whether or
// not its handle has been closed.
std::atomic<std::size_t> g_running_threads{0};
const auto g_start = std::chrono::steady_clock::now();

// Per thread like the real last error, so one thread's failing call never overwrites another
// thread's value.
thread_local std::uint32_t t_last_error = 0;

// Stored in overlapped::internal while an operation is pending; io_complete replaces it with the
// error, so 0 there means success and any other value but this mark is the failure's error.
constexpr std::uintptr_t IO_PENDING_MARK = ~std::uintptr_t{0};
// Which thread started each pending operation: CancelIo reaches only the
// caller's own.
std::map<plat::overlapped*, std::thread::id> g_issuers;

// The held call: the next call of this name waits inside until released.
std::string g_hold_function;
bool g_hold_waiting = false;
// reset() sets it true and notifies, which also lets a call still held inside hold_if_asked go on.
bool g_hold_released = true;
// Atomic so that pause_point can test it without the machine lock; cleared when the hold fires and
// by reset().
std::atomic<bool> g_hold_armed{false};  // a test has named a call to hold

// Each char is passed to tolower as unsigned char, since tolower is undefined for negative values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// consume() clears the flag only for auto-reset events; a manual-reset one stays set for every
// waiter until io_mark_pending or io_fail_at_once clears it directly.
struct event_object : object {
  bool manual = false;
  bool set = false;
  bool signalled() override { return set; }
  void consume() override {
    if (!manual) set = false;
  }
};

// Signalled once its proc has returned: the thread's wrapper sets finished under the machine lock,
// so a wait on a thread handle waits for the thread's end.
struct thread_object : object {
  std::thread thread;
  bool finished = false;
  bool signalled() override { return finished; }
  // Destroying a joinable std::thread would call std::terminate, and the last owner of this object
  // may be the lambda the thread itself runs, which could not join itself.
  ~thread_object() override {
    if (thread.joinable()) thread.detach();
  }
  void on_close() override {
    // Closing a thread handle does not end the thread.
    if (thread.joinable()) thread.detach();
  }
};

// Null for unknown handles and for objects that are not events; callers hold the lock, as
// find_object requires.
event_object* event_of(plat::handle h) { return dynamic_cast<event_object*>(find_object(h)); }

}  // namespace

std::mutex& machine_lock() { return g_lock; }
std::condition_variable& changed() { return g_changed; }

// Leaves open objects, pending-I/O issuers, the sleep cap, the skipped time and running threads
// alone, so handles still open keep working across a reset.
void reset() {
  guard g(g_lock);
  g_faults.clear();
  g_calls.clear();
  g_openers.clear();
  g_trace.clear();
  g_libraries.clear();
  g_dialog_script = nullptr;
  g_message_box_script = nullptr;
  g_boxes.clear();
  g_jitter_us = 0;
  g_wait_cap = 0;
  g_hold_function.clear();
  g_hold_armed = false;
  g_hold_released = true;
  g_changed.notify_all();
}

// Replaces the function's whole plan, so an earlier fail_always or fail_calls for the same name is
// dropped.
void fail_call(const std::string& function, int nth, std::uint32_t error) {
  guard g(g_lock);
  fault_plan& f = g_faults[function];
  f = fault_plan{};
  f.countdown = nth;
  f.error = error;
}

void fail_always(const std::string& function, std::uint32_t error) {
  guard g(g_lock);
  fault_plan& f = g_faults[function];
  f = fault_plan{};
  f.always = true;
  f.error = error;
}

void clear_faults() {
  guard g(g_lock);
  g_faults.clear();
}

int calls(const std::string& function) {
  guard g(g_lock);
  auto it = g_calls.find(function);
  return it == g_calls.end() ? 0 : it->second;
}

std::map<std::string, int> call_counts(const std::vector<std::string>& functions) {
  std::map<std::string, int> counts;
  for (const std::string& f : functions) counts[f] = calls(f);
  return counts;
}

// Draws us in 0..max_us from a per-thread generator seeded by the thread id; draws below max_us /
// 2 return at once. With max_us 200, draws 0..99 run on and draws 100..200 sleep that many
// microseconds.
void preempt() {
  const std::uint32_t max_us = g_jitter_us.load();
  if (max_us == 0) return;
  thread_local std::minstd_rand rng(
      static_cast<std::uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  const std::uint32_t us = rng() % (max_us + 1);
  if (us < max_us / 2) return;  // most calls run on at once
  std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void set_jitter(std::uint32_t max_us) { g_jitter_us = max_us; }

namespace {

// Lock held. Waits here when this is the call a test asked to hold.
void hold_if_asked(guard& g, const char* function) {
  // The name is cleared first so only one call is held; the wait then releases g_lock through the
  // condition variable, letting the test's wait_call_held and release_held_call run meanwhile.
  if (g_hold_function.empty() || g_hold_function != function) return;
  g_hold_function.clear();
  g_hold_armed = false;
  g_hold_waiting = true;
  g_hold_released = false;
  g_changed.notify_all();
  g_changed.wait(g, [] { return g_hold_released; });
  g_hold_waiting = false;
}

}  // namespace

// The jitter comes before the lock, so its sleep blocks no other thread. The call is counted even
// without a plan, and seen rises on every call, so list positions stay counted from the plan's
// creation even when always or the countdown fired instead.
bool fault(const char* function) {
  preempt();
  guard g(g_lock);
  ++g_calls[function];
  bool fire = false;
  auto it = g_faults.find(function);
  if (it != g_faults.end()) {
    fault_plan& f = it->second;
    fire = f.always;
    if (!fire && f.countdown > 0) fire = --f.countdown == 0;
    if (!fire && !f.at.empty() && f.at.front() == f.seen + 1) {
      f.at.erase(f.at.begin());
      fire = true;
    }
    ++f.seen;
    // Only a firing call writes the last error; a passing one leaves it to the real step that
    // follows.
    if (fire) t_last_error = f.error;
  }
  // Held after counting and after the fault decision, so a test sees the held call in calls()
  // while it waits.
  hold_if_asked(g, function);
  return fire;
}

// Sorted so that fault() needs to look only at the front; like fail_call, it replaces the
// function's earlier plan.
void fail_calls(const std::string& function, std::vector<int> nths, std::uint32_t error) {
  guard g(g_lock);
  fault_plan& f = g_faults[function];
  std::sort(nths.begin(), nths.end());
  f = fault_plan{};
  f.at = std::move(nths);
  f.error = error;
}

// Clearing g_hold_waiting means a wait_call_held for this hold is not satisfied by a call held
// under an earlier one.
void hold_next_call(const std::string& function) {
  guard g(g_lock);
  g_hold_function = function;
  g_hold_armed = true;
  g_hold_waiting = false;
}

// Waits real milliseconds, not simulated ones; false when no call reached the hold within real_ms.
bool wait_call_held(std::uint32_t real_ms) {
  guard g(g_lock);
  return g_changed.wait_for(g, std::chrono::milliseconds(real_ms), [] { return g_hold_waiting; });
}

void release_held_call() {
  guard g(g_lock);
  g_hold_released = true;
  g_changed.notify_all();
}

void set_sleep_cap(std::uint32_t cap_ms) { g_sleep_cap = cap_ms; }
void set_wait_cap(std::uint32_t cap_ms) { g_wait_cap = cap_ms; }

// Real milliseconds since static initialisation plus the skipped ones: a sleep(1000) under a cap
// of 10 moves it by about 1000 after some 10 real ms.
std::uint64_t now_ms() {
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - g_start);
  return static_cast<std::uint64_t>(real.count()) + g_skipped_ms.load();
}

void trace(const std::string& event) {
  guard g(g_lock);
  g_trace.push_back(event);
}

std::vector<std::string> trace_log() {
  guard g(g_lock);
  return g_trace;
}

void clear_trace() {
  guard g(g_lock);
  g_trace.clear();
}

// Since the object lives at least until its entry is erased, no two live entries can share a
// handle.
plat::handle add_object(std::unique_ptr<object> obj) {
  guard g(g_lock);
  std::shared_ptr<object> shared(std::move(obj));
  plat::handle h = shared.get();
  g_objects[h] = std::move(shared);
  return h;
}

// Takes no lock: callers hold g_lock, and the raw pointer is good only while they do.
object* find_object(plat::handle h) {
  auto it = g_objects.find(h);
  return it == g_objects.end() ? nullptr : it->second.get();
}

// The shared pointer keeps the object alive after the lock is dropped, even if the handle is
// closed meanwhile; the file calls rely on this as they run the device without the lock.
std::shared_ptr<object> share_object(plat::handle h) {
  guard g(g_lock);
  auto it = g_objects.find(h);
  return it == g_objects.end() ? nullptr : it->second;
}

std::size_t open_handle_count() {
  guard g(g_lock);
  return g_objects.size();
}

std::size_t live_thread_count() { return g_running_threads.load(); }

// Devices override what they support; the base answers failure with ERR_INVALID_HANDLE, and cancel
// with ERR_NOT_SUPPORTED.
bool file_object::read(void*, std::uint32_t, std::uint32_t*, plat::overlapped*) {
  plat::set_last_error(plat::ERR_INVALID_HANDLE);
  return false;
}
bool file_object::write(const void*, std::uint32_t, std::uint32_t*, plat::overlapped*) {
  plat::set_last_error(plat::ERR_INVALID_HANDLE);
  return false;
}
bool file_object::cancel(plat::overlapped*) {
  plat::set_last_error(plat::ERR_NOT_SUPPORTED);
  return false;
}

void add_file_opener(const std::string& tag, file_opener opener) {
  guard g(g_lock);
  g_openers[tag] = std::move(opener);
}

void remove_file_opener(const std::string& tag) {
  guard g(g_lock);
  g_openers.erase(tag);
}

// Used by a device that does not complete at once: the issuing thread is recorded for cancel_io,
// and the event is reset so that a wait sees only this completion.
void io_mark_pending(plat::overlapped* ov) {
  guard g(g_lock);
  ov->internal = IO_PENDING_MARK;
  ov->internal_high = 0;
  g_issuers[ov] = std::this_thread::get_id();
  if (event_object* e = event_of(ov->event)) e->set = false;
}

// Lock held. Forgets the issuer and leaves the event reset; a null record is allowed.
void io_fail_at_once(plat::overlapped* ov) {
  if (ov == nullptr) return;
  g_issuers.erase(ov);
  if (event_object* e = event_of(ov->event)) e->set = false;
}

// Lock held. internal_high gets the count that get_overlapped_result reads back; the notify wakes
// waits on the event and on the record itself.
void io_complete(plat::overlapped* ov, std::uint32_t error, std::uint32_t bytes) {
  g_issuers.erase(ov);
  ov->internal = error;
  ov->internal_high = bytes;
  if (event_object* e = event_of(ov->event)) e->set = true;
  g_changed.notify_all();
}

// Four bytes in host order with type REG_DWORD, so get_dword and reg_query_value read it back
// unchanged.
void registry_key::set_dword(const std::string& name, std::uint32_t v) {
  std::vector<std::uint8_t> d(4);
  std::memcpy(d.data(), &v, 4);
  set_raw(name, plat::REG_DWORD, std::move(d));
}

void registry_key::set_raw(const std::string& name, std::uint32_t type,
                           std::vector<std::uint8_t> data) {
  guard g(g_lock);
  values[lower(name)] = reg_value{type, std::move(data)};
}

// False for a missing name, another type or a size other than 4; *v is then left untouched.
bool registry_key::get_dword(const std::string& name, std::uint32_t* v) const {
  guard g(g_lock);
  auto it = values.find(lower(name));
  if (it == values.end() || it->second.type != plat::REG_DWORD || it->second.data.size() != 4)
    return false;
  std::memcpy(v, it->second.data.data(), 4);
  return true;
}

bool registry_key::has(const std::string& name) const {
  guard g(g_lock);
  return values.count(lower(name)) != 0;
}

// get_system_directory copies this fixed path.
std::string system_directory() { return "C:\\windows\\system32"; }

// A library of the same path is replaced by a new record whose loads start at 0.
void install_library(const std::string& path, std::map<std::string, void*> procs) {
  guard g(g_lock);
  auto lib = std::make_shared<library>();
  lib->path = path;
  lib->procs = std::move(procs);
  g_libraries[lower(path)] = lib;
}

void remove_library(const std::string& path) {
  guard g(g_lock);
  g_libraries.erase(lower(path));
}

// Sums loads over the libraries still installed; a removed library's loads no longer count.
std::size_t loaded_library_count() {
  guard g(g_lock);
  std::size_t n = 0;
  for (auto& kv : g_libraries) n += static_cast<std::size_t>(std::max(kv.second->loads, 0));
  return n;
}

dialog::dialog(plat::dialog_proc proc, plat::window parent, int template_id)
    : proc_(proc), parent_(parent), template_id_(template_id) {}

// The dialog passes its own address as the window, which dialog_of casts back.
std::intptr_t dialog::send(std::uint32_t msg, std::uintptr_t wp, std::intptr_t lp) {
  return proc_(this, msg, wp, lp);
}

// An out-of-range index leaves the selection as it was but still sends the notification: high word
// 1 is the code, low word the control id.
void dialog::select(int combo_id, int index) {
  control& c = item(combo_id);
  if (index >= 0 && index < static_cast<int>(c.items.size())) {
    c.cursel = index;
    c.text = c.items[static_cast<std::size_t>(index)];
  }
  send(plat::WM_COMMAND, (1u << 16) | static_cast<std::uint32_t>(combo_id), 0);  // CBN_SELCHANGE
}

// The notification code 0x300 goes in the high word, the control id in the low word.
void dialog::type(int edit_id, const std::string& s) {
  item(edit_id).text = s;
  send(plat::WM_COMMAND, (0x300u << 16) | static_cast<std::uint32_t>(edit_id), 0);  // EN_CHANGE
}

// Clears every button of the group before checking id, then sends BN_CLICKED, whose code 0 leaves
// the high word empty.
void dialog::click_radio(int id, const std::vector<int>& group) {
  for (int g : group) item(g).check = plat::BST_UNCHECKED;
  item(id).check = plat::BST_CHECKED;
  send(plat::WM_COMMAND, static_cast<std::uint32_t>(id), 0);  // BN_CLICKED
}

void dialog::press(int button_id) {
  send(plat::WM_COMMAND, static_cast<std::uint32_t>(button_id), 0);
}

// An answer of 0 means the procedure did not take WM_CLOSE, so Cancel is pressed as the dialog
// manager would.
void dialog::close_box() {
  constexpr std::uint32_t WM_CLOSE = 0x0010;
  if (send(WM_CLOSE, 0, 0) == 0) press(plat::IDCANCEL);
}

void set_dialog_script(std::function<void(dialog&)> script) {
  guard g(g_lock);
  g_dialog_script = std::move(script);
}

void set_message_box_script(std::function<void(const message_box_record&)> script) {
  guard g(g_lock);
  g_message_box_script = std::move(script);
}

std::vector<message_box_record> message_boxes() {
  guard g(g_lock);
  return g_boxes;
}

}  // namespace sim

// ---- the driver side ----------------------------------------------------------
namespace plat {

// Stays null on the simulated machine; dialog_box_param ignores the module.
module library_module = nullptr;

using sim::g_lock;
using sim::guard;

std::uint32_t get_last_error() { return sim::t_last_error; }
void set_last_error(std::uint32_t error) { sim::t_last_error = error; }

// With ms 1000 and cap 10: 10 real ms, 990 added to the clock and "sleep 1000" traced. Sleeps
// under 100 ms are not traced, which keeps polling pauses out of the log.
void sleep(std::uint32_t ms) {
  const std::uint32_t cap = sim::g_sleep_cap.load();
  const std::uint32_t real = ms < cap ? ms : cap;
  if (ms >= 100) sim::trace("sleep " + std::to_string(ms));
  sim::g_skipped_ms += ms - real;
  std::this_thread::sleep_for(std::chrono::milliseconds(real));
}

std::uint32_t tick_count() { return static_cast<std::uint32_t>(sim::now_ms()); }

// Neither jitter nor the machine lock here unless a test holds a call: a
// host that calls again at once after a refused entry would keep the count
// raised through the pause and starve a closer that looks in steps, which
// the real machine's few instructions never do.
void pause_point(const char* where) {
  // Only an atomic load when no hold is armed; the lock is taken only when a test has named a call
  // to hold.
  if (!sim::g_hold_armed.load()) return;
  guard g(g_lock);
  sim::hold_if_asked(g, where);
}

// The entry is erased and on_close runs under the lock; the object itself dies when obj leaves
// scope after the lock is released, unless another owner (a running thread, a file call) still
// shares it. The notify makes waits on the handle rescan and fail with ERR_INVALID_HANDLE.
bool close_handle(handle h) {
  if (sim::fault("CloseHandle")) return false;
  std::shared_ptr<sim::object> obj;
  {
    guard g(g_lock);
    auto it = sim::g_objects.find(h);
    if (it == sim::g_objects.end()) {
      set_last_error(ERR_INVALID_HANDLE);
      return false;
    }
    obj = std::move(it->second);
    sim::g_objects.erase(it);
    obj->on_close();
  }
  sim::g_changed.notify_all();
  return true;
}

// Null on an injected fault, as on the real system.
handle create_event(bool manual_reset, bool initially_set) {
  if (sim::fault("CreateEventA")) return nullptr;
  auto e = std::make_unique<sim::event_object>();
  e->manual = manual_reset;
  e->set = initially_set;
  return sim::add_object(std::move(e));
}

// An auto-reset event set with no waiter stays set until one wait consumes it.
bool set_event(handle event) {
  if (sim::fault("SetEvent")) return false;
  guard g(g_lock);
  sim::event_object* e = sim::event_of(event);
  if (e == nullptr) {
    set_last_error(ERR_INVALID_HANDLE);
    return false;
  }
  e->set = true;
  sim::g_changed.notify_all();
  return true;
}

std::uint32_t wait_for_single_object(handle h, std::uint32_t ms) {
  return wait_for_multiple_objects(1, &h, false, ms);
}

// Every notify makes it rescan all handles. Without wait_all the lowest signalled index wins and
// only it is consumed; any handle unknown at a scan fails the whole wait with ERR_INVALID_HANDLE.
std::uint32_t wait_for_multiple_objects(std::uint32_t count, const handle* handles, bool wait_all,
                                        std::uint32_t ms) {
  if (sim::fault("WaitForMultipleObjects")) return WAIT_FAILED;
  const std::uint32_t cap = sim::g_wait_cap.load();
  // With cap 50 and ms 1000 it really waits 50 and, on a time-out, adds 950 to the clock; INFINITE
  // is never shortened.
  const std::uint32_t real = cap != 0 && ms != INFINITE && ms > cap ? cap : ms;
  if (ms >= 100 && ms != INFINITE) sim::trace("wait " + std::to_string(ms));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real);
  guard g(g_lock);
  for (;;) {
    std::uint32_t ready = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      sim::object* o = sim::find_object(handles[i]);
      if (o == nullptr) {
        set_last_error(ERR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (o->signalled()) {
        if (!wait_all) {
          o->consume();
          return WAIT_OBJECT_0 + i;
        }
        ++ready;
      }
    }
    // Consumes only when all are signalled in the same scan, so partial signals are left as they
    // were.
    if (wait_all && ready == count) {
      for (std::uint32_t i = 0; i < count; ++i) sim::find_object(handles[i])->consume();
      return WAIT_OBJECT_0;
    }
    // The deadline is fixed before the loop, so wakes that find nothing ready do not lengthen the
    // wait.
    if (ms == INFINITE) {
      sim::g_changed.wait(g);
    } else if (sim::g_changed.wait_until(g, deadline) == std::cv_status::timeout) {
      // A shortened wait that times out took its whole time on the clock.
      sim::g_skipped_ms += ms - real;
      // Only a time-out adds the capped-off time; a wait satisfied early adds nothing.
      return WAIT_TIMEOUT;
    }
  }
}

// Ids start at 100 and rise by one per thread; the object is registered before the thread starts,
// so the handle can be waited on at once.
handle create_thread(thread_proc proc, void* arg, std::uint32_t* thread_id) {
  if (sim::fault("CreateThread")) return nullptr;
  static std::atomic<std::uint32_t> next_id{100};
  auto t = std::make_unique<sim::thread_object>();
  sim::thread_object* raw = t.get();
  handle h = sim::add_object(std::move(t));
  if (thread_id != nullptr) *thread_id = next_id++;
  ++sim::g_running_threads;
  // The thread object lives on in the table entry or, once the handle is
  // closed, in the shared pointer the thread keeps.
  std::shared_ptr<sim::object> keep = sim::share_object(h);
  // The std::thread is assigned under g_lock, so close_handle's on_close and the thread's own
  // finishing step, both taken under the same lock, see it assigned.
  guard g(g_lock);
  raw->thread = std::thread([proc, arg, keep] {
    // proc runs without the lock; finished is set under it and announced, which ends waits on the
    // thread handle.
    proc(arg);
    guard done(g_lock);
    static_cast<sim::thread_object*>(keep.get())->finished = true;
    --sim::g_running_threads;
    sim::g_changed.notify_all();
  });
  return h;
}

// Openers are copied under the lock and called without it, in tag order, the first one to return a
// file winning. The error reported is the last one other than ERR_FILE_NOT_FOUND: one opener
// answering ERR_ACCESS_DENIED and the rest not-found yields ERR_ACCESS_DENIED.
handle create_file(const char* name, std::uint32_t access, std::uint32_t share,
                   std::uint32_t creation, std::uint32_t flags) {
  (void)share;
  (void)creation;
  if (sim::fault("CreateFileA")) return INVALID_HANDLE;
  std::map<std::string, sim::file_opener> openers;
  {
    guard g(g_lock);
    openers = sim::g_openers;
  }
  std::uint32_t error = ERR_FILE_NOT_FOUND;
  for (auto& kv : openers) {
    std::uint32_t e = ERR_FILE_NOT_FOUND;
    std::unique_ptr<sim::file_object> f = kv.second(name, access, flags, &e);
    if (f) return sim::add_object(std::move(f));
    if (e != ERR_FILE_NOT_FOUND) error = e;
  }
  set_last_error(error);
  return INVALID_HANDLE;
}

namespace {
// Null with ERR_INVALID_HANDLE for unknown handles and for objects that are not files, such as
// events.
std::shared_ptr<sim::file_object> file_of(handle h) {
  auto f = std::dynamic_pointer_cast<sim::file_object>(sim::share_object(h));
  if (!f) set_last_error(ERR_INVALID_HANDLE);
  return f;
}
}  // namespace

namespace {
// Windows resets an overlapped call's event as the call begins, before the
// device has seen it; one that then fails at once leaves it reset and never
// sets it. A driver that asks the event whether its last write still runs
// must mend that itself.
void reset_record_event(overlapped* ov) {
  // A call without a record has no event to reset.
  if (ov == nullptr) return;
  guard g(g_lock);
  sim::io_fail_at_once(ov);
}
}  // namespace

// On an injected fault the planned error is kept as the last error across the event reset;
// otherwise the device's read runs without the machine lock, kept alive by the shared pointer.
bool read_file(handle h, void* buffer, std::uint32_t size, std::uint32_t* done, overlapped* ov) {
  if (sim::fault("ReadFile")) {
    const std::uint32_t error = get_last_error();
    reset_record_event(ov);
    set_last_error(error);
    return false;
  }
  auto f = file_of(h);
  if (!f) return false;
  reset_record_event(ov);
  return f->read(buffer, size, done, ov);
}

bool write_file(handle h, const void* buffer, std::uint32_t size, std::uint32_t* done,
                overlapped* ov) {
  if (sim::fault("WriteFile")) {
    const std::uint32_t error = get_last_error();
    reset_record_event(ov);
    set_last_error(error);
    return false;
  }
  auto f = file_of(h);
  if (!f) return false;
  reset_record_event(ov);
  return f->write(buffer, size, done, ov);
}

// A record that is not pending is read at once: *done from internal_high, failure with internal as
// the error when it is nonzero; a pending one without wait fails with ERR_IO_INCOMPLETE.
bool get_overlapped_result(handle h, overlapped* ov, std::uint32_t* done, bool wait) {
  if (sim::fault("GetOverlappedResult")) return false;
  if (!file_of(h)) return false;
  {
    guard g(g_lock);
    if (ov->internal == sim::IO_PENDING_MARK) {
      if (!wait) {
        set_last_error(ERR_IO_INCOMPLETE);
        return false;
      }
      // As Windows does: one wait on the record's own event (or, without
      // one, on the operation), which consumes an auto-reset signal. A
      // record whose event was signalled for something else, or consumed
      // before, is read as it stands: pending reads as done with its count.
      if (ov->event != nullptr) {
        for (;;) {
          sim::object* e = sim::find_object(ov->event);
          if (e == nullptr) {
            set_last_error(ERR_INVALID_HANDLE);
            return false;
          }
          if (e->signalled()) {
            e->consume();
            break;
          }
          sim::g_changed.wait(g);
        }
      } else {
        while (ov->internal == sim::IO_PENDING_MARK) sim::g_changed.wait(g);
      }
    }
    *done = static_cast<std::uint32_t>(ov->internal_high);
    // The mark itself counts as no error: a record still pending after the event wait answers
    // success with the count io_mark_pending set to 0.
    if (ov->internal != 0 && ov->internal != sim::IO_PENDING_MARK) {
      set_last_error(static_cast<std::uint32_t>(ov->internal));
      return false;
    }
  }
  // Outside the lock, so a thread may be preempted between learning of the completion and acting
  // on it.
  sim::preempt();
  return true;
}

// Gathers the records this thread started on any handle, then offers each to this file's cancel
// without the lock; the answer is success whatever the device says.
bool cancel_io(handle h) {
  if (sim::fault("CancelIo")) return false;
  auto f = file_of(h);
  if (!f) return false;
  std::vector<overlapped*> own;
  {
    guard g(g_lock);
    for (const auto& kv : sim::g_issuers)
      if (kv.second == std::this_thread::get_id()) own.push_back(kv.first);
  }
  // Records of other handles are not this object's; it refuses them.
  for (overlapped* ov : own) f->cancel(ov);
  set_last_error(ERR_SUCCESS);
  return true;
}

// A std::recursive_mutex built in the fixed storage, which keeps its type out of the header;
// re-entry by the owning thread matches the critical section it stands for.
mutex::mutex() {
  static_assert(sizeof(std::recursive_mutex) <= sizeof storage_, "mutex storage");
  new (storage_) std::recursive_mutex;
}
mutex::~mutex() {
  // std::launder gives a usable pointer to the object built in storage_.
  std::launder(reinterpret_cast<std::recursive_mutex*>(storage_))->~recursive_mutex();
}
void mutex::lock() { std::launder(reinterpret_cast<std::recursive_mutex*>(storage_))->lock(); }
void mutex::unlock() { std::launder(reinterpret_cast<std::recursive_mutex*>(storage_))->unlock(); }

namespace {

// Kept apart from the machine's objects: a wakeup is no handle, and its waits
// take no machine lock.
struct wakeup_state {
  // set is the pending signal, guarded by this object's own lock, not by g_lock.
  std::mutex lock;
  std::condition_variable cv;
  bool set = false;
};

wakeup_state& wakeup_of(unsigned char* storage) {
  return *std::launder(reinterpret_cast<wakeup_state*>(storage));
}

}  // namespace

wakeup::wakeup() {
  static_assert(sizeof(wakeup_state) <= sizeof storage_, "wakeup storage");
  new (storage_) wakeup_state;
}
wakeup::~wakeup() { wakeup_of(storage_).~wakeup_state(); }
// The flag stays set with no waiter, so the next wait returns at once; notify_one wakes a single
// waiter.
void wakeup::set() {
  sim::preempt();
  wakeup_state& w = wakeup_of(storage_);
  std::lock_guard<std::mutex> g(w.lock);
  w.set = true;
  w.cv.notify_one();
}
// Clearing the flag on the way out consumes the signal: two set calls before one wait wake it
// once, and the next wait sleeps again.
bool wakeup::wait(std::uint32_t ms) {
  sim::preempt();
  // Shortened as the waits on objects are: a long one that times out adds
  // its whole time to the clock.
  const std::uint32_t cap = sim::g_wait_cap.load();
  const std::uint32_t real = cap != 0 && ms != INFINITE && ms > cap ? cap : ms;
  wakeup_state& w = wakeup_of(storage_);
  std::unique_lock<std::mutex> g(w.lock);
  const auto woken = [&w] { return w.set; };
  bool got = true;
  if (ms == INFINITE) {
    w.cv.wait(g, woken);
  } else {
    got = w.cv.wait_for(g, std::chrono::milliseconds(real), woken);
    // Only a time-out adds the capped-off time to the clock.
    if (!got) sim::g_skipped_ms += ms - real;
  }
  w.set = false;
  return got;
}

// The status is returned, not left as last error; an injected fault returns its planned error. A
// 4-byte value queried with *size 2 sets *size to 4 and answers ERR_MORE_DATA without copying;
// null data only fills in the size.
std::int32_t reg_query_value(reg_key key, const char* name, std::uint32_t* type, void* data,
                             std::uint32_t* size) {
  if (sim::fault("RegQueryValueExA")) return static_cast<std::int32_t>(get_last_error());
  auto* k = static_cast<sim::registry_key*>(key);
  // A null key or one marked invalid answers ERR_INVALID_HANDLE before the lock is taken.
  if (k == nullptr || !k->valid) return ERR_INVALID_HANDLE;
  guard g(g_lock);
  auto it = k->values.find(sim::lower(name));
  if (it == k->values.end()) return ERR_FILE_NOT_FOUND;
  const sim::reg_value& v = it->second;
  if (type != nullptr) *type = v.type;
  const auto n = static_cast<std::uint32_t>(v.data.size());
  if (data != nullptr && size != nullptr) {
    if (n > *size) {
      *size = n;
      return ERR_MORE_DATA;
    }
    // An empty value's storage may be null, which memcpy must not get.
    if (n != 0) std::memcpy(data, v.data.data(), n);
  }
  if (size != nullptr) *size = n;
  return 0;
}

// Overwrites an existing value of the same name in any case, and logs the name as given, not
// lowered, so tests see every write in order, repeats included.
std::int32_t reg_set_value(reg_key key, const char* name, std::uint32_t type, const void* data,
                           std::uint32_t size) {
  if (sim::fault("RegSetValueExA")) return static_cast<std::int32_t>(get_last_error());
  auto* k = static_cast<sim::registry_key*>(key);
  if (k == nullptr || !k->valid) return ERR_INVALID_HANDLE;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  guard g(g_lock);
  k->values[sim::lower(name)] =
      sim::reg_value{type, std::vector<std::uint8_t>(bytes, bytes + size)};
  k->write_log.push_back(name);
  return 0;
}

// A buffer too small answers the size needed with the terminator and copies nothing: the
// 19-character path answers 20 to a size of 19, and a size of 20 copies it and answers 19.
std::uint32_t get_system_directory(char* buf, std::uint32_t size) {
  if (sim::fault("GetSystemDirectoryA")) return 0;
  const std::string dir = sim::system_directory();
  if (dir.size() + 1 > size) return static_cast<std::uint32_t>(dir.size() + 1);
  std::memcpy(buf, dir.c_str(), dir.size() + 1);
  return static_cast<std::uint32_t>(dir.size());
}

// Raises the record's load count; the module handle is the record's address.
module load_library(const char* path) {
  if (sim::fault("LoadLibraryA")) return nullptr;
  guard g(g_lock);
  auto it = sim::g_libraries.find(sim::lower(path));
  if (it == sim::g_libraries.end()) {
    set_last_error(ERR_MOD_NOT_FOUND);
    return nullptr;
  }
  ++it->second->loads;
  return it->second.get();
}

// An entry mapped to null counts as missing (ERR_PROC_NOT_FOUND); a handle matching no installed
// library answers ERR_MOD_NOT_FOUND.
void* get_proc_address(module m, const char* name) {
  if (sim::fault("GetProcAddress")) return nullptr;
  guard g(g_lock);
  for (auto& kv : sim::g_libraries) {
    if (kv.second.get() != m) continue;
    auto p = kv.second->procs.find(name);
    if (p != kv.second->procs.end() && p->second != nullptr) return p->second;
    set_last_error(ERR_PROC_NOT_FOUND);
    return nullptr;
  }
  set_last_error(ERR_MOD_NOT_FOUND);
  return nullptr;
}

// A library whose count is already 0 fails like an unknown one, so extra frees never drive loads
// below zero.
bool free_library(module m) {
  if (sim::fault("FreeLibrary")) return false;
  guard g(g_lock);
  for (auto& kv : sim::g_libraries) {
    if (kv.second.get() == m && kv.second->loads > 0) {
      --kv.second->loads;
      return true;
    }
  }
  set_last_error(ERR_MOD_NOT_FOUND);
  return false;
}

// Runs the whole dialog on the caller's thread: WM_INITDIALOG, then the script unless init already
// ended it, then Cancel if still open. The script is copied under the lock and run without it.
std::intptr_t dialog_box_param(module m, int template_id, window parent, dialog_proc proc,
                               std::intptr_t param) {
  (void)m;
  if (sim::fault("DialogBoxParamA")) return -1;
  std::function<void(sim::dialog&)> script;
  {
    guard g(g_lock);
    script = sim::g_dialog_script;
  }
  sim::dialog d(proc, parent, template_id);
  d.init(param);
  if (script && !d.ended()) script(d);
  if (!d.ended()) d.press(IDCANCEL);
  // One that even Cancel leaves open would hold the host's thread for ever.
  return d.ended() ? d.result() : sim::DIALOG_LEFT_OPEN;
}

namespace {
// The window is the sim::dialog's own address, as dialog::send passes it.
sim::dialog* dialog_of(window w) { return static_cast<sim::dialog*>(w); }
}  // namespace

bool end_dialog(window dialog, std::intptr_t result) {
  if (sim::fault("EndDialog")) return false;
  dialog_of(dialog)->end(result);
  return true;
}

// item() creates a control on first use, so messages to unknown ids reach an empty one instead of
// failing. CB_ADDSTRING appends unsorted and answers the new index; an out-of-range CB_SETCURSEL,
// (WPARAM)-1 included, clears selection and text; other messages answer 0.
std::intptr_t send_dlg_item_message(window dialog, int id, std::uint32_t message,
                                    std::uintptr_t wparam, std::intptr_t lparam) {
  if (sim::fault("SendDlgItemMessageA")) return 0;
  sim::control& c = dialog_of(dialog)->item(id);
  switch (message) {
    case CB_ADDSTRING:
      c.items.emplace_back(reinterpret_cast<const char*>(lparam));
      return static_cast<std::intptr_t>(c.items.size() - 1);
    case CB_SETCURSEL:
      if (wparam < c.items.size()) {
        c.cursel = static_cast<int>(wparam);
        c.text = c.items[wparam];
        return c.cursel;
      }
      c.cursel = -1;
      c.text.clear();
      return -1;  // CB_ERR, also for -1 itself
    case CB_GETCURSEL:
      return c.cursel;
    case CB_GETCOUNT:
      return static_cast<std::intptr_t>(c.items.size());
    default:
      return 0;
  }
}

// Truncates to size - 1 characters and a terminator: "COM12" with size 4 gives "COM" and answers
// 3. A fault empties the buffer when it has room.
std::uint32_t get_dlg_item_text(window dialog, int id, char* buf, int size) {
  if (sim::fault("GetDlgItemTextA")) {
    if (size > 0) buf[0] = '\0';
    return 0;
  }
  if (size <= 0) return 0;
  const std::string& t = dialog_of(dialog)->item(id).text;
  const std::size_t n = std::min(t.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buf, t.data(), n);
  buf[n] = '\0';
  return static_cast<std::uint32_t>(n);
}

bool set_dlg_item_text(window dialog, int id, const char* text) {
  if (sim::fault("SetDlgItemTextA")) return false;
  dialog_of(dialog)->item(id).text = text;
  return true;
}

bool set_window_text(window w, const char* text) {
  if (sim::fault("SetWindowTextA")) return false;
  dialog_of(w)->caption = text;
  return true;
}

// Stores any state as given; is_dlg_button_checked reads it back.
bool check_dlg_button(window dialog, int id, std::uint32_t state) {
  if (sim::fault("CheckDlgButton")) return false;
  dialog_of(dialog)->item(id).check = state;
  return true;
}

std::uint32_t is_dlg_button_checked(window dialog, int id) {
  if (sim::fault("IsDlgButtonChecked")) return 0;
  return dialog_of(dialog)->item(id).check;
}

// The box is recorded before the script runs, so a script calling message_boxes() finds it; every
// call not failed by a fault answers IDOK.
int message_box(window owner, const char* text, const char* caption, std::uint32_t type) {
  if (sim::fault("MessageBoxA")) return 0;
  const sim::message_box_record box{owner, text, caption, type};
  std::function<void(const sim::message_box_record&)> script;
  {
    guard g(g_lock);
    sim::g_boxes.push_back(box);
    script = sim::g_message_box_script;
  }
  // The box is open while the script runs, as while a user reads it.
  if (script) script(box);
  return IDOK;
}

}  // namespace plat
