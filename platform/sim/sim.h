// Control side of the simulated machine: what tests and the native demo use to
// build a world (registry keys, libraries, files, dialogs), inject faults and
// look at what the driver did. The driver side is platform/platform.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

// One lock guards the whole simulated machine; every change of a waitable
// object is announced on changed().
std::mutex& machine_lock();
std::condition_variable& changed();
using guard = std::unique_lock<std::mutex>;

// Back to an empty machine: no files, libraries, keys' faults, dialogs or
// message boxes. Objects still open stay valid until closed.
void reset();

// ---- fault injection ------------------------------------------------------
// Calls are named as the Win32 function they stand for ("CreateFileA",
// "SetCommState", "RegQueryValueExA", "HidD_SetFeature", ...).
// The nth call from now (1 = the next one) fails with error.
void fail_call(const std::string& function, int nth, std::uint32_t error);
// Every call from now fails with error, until clear_faults().
void fail_always(const std::string& function, std::uint32_t error);
// The calls at these positions from now (1 = the next one) fail with error;
// the others run. Replaces the function's earlier plan.
void fail_calls(const std::string& function, std::vector<int> nths, std::uint32_t error);
void clear_faults();
// Calls made since reset().
int calls(const std::string& function);
// The counts of these calls, a snapshot to compare with a later one.
std::map<std::string, int> call_counts(const std::vector<std::string>& functions);
// Used by the backend: counts the call, holds it when asked (below) and
// answers true (with the last error set) when it is to fail.
bool fault(const char* function);

// Makes the next call of a function ("SetCommState", "ReadFile", ...) or the
// next pass of a pause point ("call_gate::enter") wait inside the sim until
// released, so a test can act while the driver is in the middle of a
// sequence.
void hold_next_call(const std::string& function);
bool wait_call_held(std::uint32_t real_ms);  // true once a call waits there
void release_held_call();

// ---- time -------------------------------------------------------------------
// Sleeps longer than cap_ms really sleep only cap_ms; the rest is added to the
// simulated clock, so a one-second line reset costs no real second.
void set_sleep_cap(std::uint32_t cap_ms);
std::uint64_t now_ms();  // simulated milliseconds since start
// The same for waits with a time-out (WaitForSingleObject and friends): one
// that would time out after more than cap_ms does so after cap_ms, its full
// time added to the simulated clock. 0 (the default) waits as asked.
void set_wait_cap(std::uint32_t cap_ms);

// ---- interleavings -------------------------------------------------------------
// Every system call may pause up to max_us microseconds on entry (and some on
// return), as a preempted thread would: races between the host's threads
// then show in a few hundred repeats instead of once in a blue moon. 0: off.
void set_jitter(std::uint32_t max_us);
void preempt();

// ---- event trace -------------------------------------------------------------
// The simulated devices note what they see ("COM1 CLRRTS", "sleep 1000", ...).
void trace(const std::string& event);
std::vector<std::string> trace_log();
void clear_trace();

// ---- kernel objects ----------------------------------------------------------
struct object {
  virtual ~object() = default;
  // Waitable objects answer whether a wait on them is satisfied now (called
  // with the machine lock held) and consume an auto-reset signal on success.
  virtual bool signalled() { return false; }
  virtual void consume() {}
  virtual void on_close() {}
};

// Registers a new object and answers its handle.
plat::handle add_object(std::unique_ptr<object> obj);
// The object behind a live handle, or null (machine lock held).
object* find_object(plat::handle h);
// The same, kept alive for a call made without the lock (takes the lock).
std::shared_ptr<object> share_object(plat::handle h);
std::size_t open_handle_count();
std::size_t live_thread_count();

// Files and devices behind create_file.
struct file_object : object {
  // Each answers like the Win32 call and sets the last error on failure.
  // Called without the machine lock.
  virtual bool read(void* buffer, std::uint32_t size, std::uint32_t* done, plat::overlapped* ov);
  virtual bool write(const void* buffer, std::uint32_t size, std::uint32_t* done,
                     plat::overlapped* ov);
  virtual bool cancel(plat::overlapped* ov);
};

// Opens a name; answers null with *error set when it does not know the name.
using file_opener = std::function<std::unique_ptr<file_object>(
    const std::string& name, std::uint32_t access, std::uint32_t flags, std::uint32_t* error)>;
void add_file_opener(const std::string& tag, file_opener opener);
void remove_file_opener(const std::string& tag);

// Overlapped I/O: a pending operation is marked in the record; completing it
// fills in the count and error and signals the record's event.
void io_mark_pending(plat::overlapped* ov);
void io_complete(plat::overlapped* ov, std::uint32_t error, std::uint32_t bytes);  // lock held
// An overlapped call that fails at once: the record's event stays reset (it
// was reset as the call began) and the record is not written (lock held).
void io_fail_at_once(plat::overlapped* ov);

// ---- registry -----------------------------------------------------------------
struct reg_value {
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};
// A key as the host opens it; pass its address as the settings key.
struct registry_key {
  std::map<std::string, reg_value> values;  // names kept in lower case
  std::vector<std::string> write_log;       // value names in the order written
  bool valid = true;                        // false: every call fails with 6

  void set_dword(const std::string& name, std::uint32_t v);
  void set_raw(const std::string& name, std::uint32_t type, std::vector<std::uint8_t> data);
  bool get_dword(const std::string& name, std::uint32_t* v) const;
  bool has(const std::string& name) const;
};

// ---- libraries ------------------------------------------------------------------
std::string system_directory();  // "C:\\windows\\system32"
// Makes a library loadable by its full path, with the named entry points.
void install_library(const std::string& path, std::map<std::string, void*> procs);
void remove_library(const std::string& path);
std::size_t loaded_library_count();

// ---- dialogs and message boxes --------------------------------------------------
struct control {
  std::string text;
  std::vector<std::string> items;  // combo box list
  int cursel = -1;                 // combo box selection
  std::uint32_t check = 0;         // button state
};

class dialog {
 public:
  dialog(plat::dialog_proc proc, plat::window parent, int template_id);
  int template_id() const { return template_id_; }
  plat::window parent() const { return parent_; }
  std::string caption;
  std::map<int, control> controls;
  control& item(int id) { return controls[id]; }
  // User actions: each sends what the dialog manager would.
  void select(int combo_id, int index);          // pick a list entry
  void type(int edit_id, const std::string& s);  // replace an edit field's text
  void click_radio(int id, const std::vector<int>& group);
  void press(int button_id);  // WM_COMMAND with the button's id
  // The title bar's close box (or Alt+F4): WM_CLOSE, which the dialog
  // manager turns into Cancel unless the dialog procedure takes it itself.
  void close_box();
  bool ended() const { return ended_; }
  // The dialog left the keyboard focus to the dialog manager (WM_INITDIALOG
  // answered nonzero), which puts it on the first field.
  bool default_focus() const { return default_focus_; }
  std::intptr_t result() const { return result_; }

  // used by the backend
  std::intptr_t send(std::uint32_t msg, std::uintptr_t wp, std::intptr_t lp);
  void init(std::intptr_t param) { default_focus_ = send(plat::WM_INITDIALOG, 0, param) != 0; }
  void end(std::intptr_t r) {
    ended_ = true;
    result_ = r;
  }

 private:
  plat::dialog_proc proc_;
  plat::window parent_;
  int template_id_;
  bool ended_ = false;
  bool default_focus_ = false;
  std::intptr_t result_ = 0;
};

// What the "user" does with the next dialogs. Without a script a dialog is
// cancelled at once; when the script returns without ending it, Cancel is
// pressed. A dialog that Cancel does not end either would never return: the
// modal call answers DIALOG_LEFT_OPEN instead, a value no dialog ends with.
constexpr std::intptr_t DIALOG_LEFT_OPEN = -2;
void set_dialog_script(std::function<void(dialog&)> script);

struct message_box_record {
  plat::window owner;
  std::string text;
  std::string caption;
  std::uint32_t type;
};
std::vector<message_box_record> message_boxes();
// Runs while each later message box is open, on the thread that shows it,
// before the box is closed with OK.
void set_message_box_script(std::function<void(const message_box_record&)> script);

}  // namespace sim
