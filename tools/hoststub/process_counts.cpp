/*
 * Counts this process's threads from a Toolhelp snapshot, finds its open handles by probing handle
 * values in steps of 4, and names a handle's object type through ntdll's NtQueryObject.
 * process_handle_count is simply the length of the list process_handles builds, so both count the
 * same way.
 */
#include "tools/hoststub/process_counts.h"

#include <tlhelp32.h>

unsigned process_thread_count() {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  unsigned n = 0;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  // A thread snapshot holds the threads of every process, so each is filtered by owner ID.
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te))
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

std::vector<std::uintptr_t> process_handles() {
  // Handle values are multiples of 4 and both Wine and Windows hand out the
  // lowest free one, so a long run of free values means the table has ended.
  constexpr unsigned FREE_RUN_END = 4096;
  std::vector<std::uintptr_t> found;
  unsigned free_run = 0;
  // With handles at 4, 8 and 20 only, the loop probes up to 20 + 4096 × 4 = 16404 and returns
  // three values.
  for (std::uintptr_t value = 4; free_run < FREE_RUN_END; value += 4) {
    DWORD flags;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      found.push_back(value);
      free_run = 0;
    } else {
      ++free_run;
    }
  }
  return found;
}

unsigned process_handle_count() { return static_cast<unsigned>(process_handles().size()); }

std::string handle_type_name(std::uintptr_t value) {
  // NtQueryObject's ObjectTypeInformation (2): a UNICODE_STRING first.
  using query_fn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<query_fn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  struct unicode_string {
    USHORT length, maximum;
    const wchar_t* text;
  };
  alignas(8) BYTE buffer[1024];
  // NtQueryObject answers a status of 0 on success; any other status, or a missing export, yields
  // "?".
  if (query == nullptr ||
      query(reinterpret_cast<HANDLE>(value), 2, buffer, sizeof buffer, nullptr) != 0)
    return "?";
  const auto* name = reinterpret_cast<const unicode_string*>(buffer);
  std::string s;
  // length counts bytes, hence the halving; each UTF-16 unit is cut to its low byte, which keeps
  // ASCII type names intact.
  for (USHORT i = 0; i < name->length / 2; ++i) s += static_cast<char>(name->text[i]);
  return s;
}
