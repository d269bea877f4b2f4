/*
 * Runs the modem controller as a child process and collects what it prints. modem_start creates a
 * temporary file that deletes itself on close and hands it to the child as inheritable stdout and
 * stderr. It then launches the program set by modem_set_program with the given arguments.
 * modem_finish waits for that child, rereads the file from its start, and either returns the text
 * or prints it. modem does both in one call; a run begun with modem_start alone goes on beside the
 * caller until it is passed to modem_finish.
 */
#include "tests/wine_vhid/modem_controller.h"

#include <cstdio>
#include <vector>

namespace {
const char* program = nullptr;
}

void modem_set_program(const char* path) { program = path; }

bool modem_start(const std::string& args, modem_run* run) {
  run->args = args;
  char folder[MAX_PATH], name[MAX_PATH];
  if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "vhm", 0, name) == 0) {
    std::printf("error=no file for the output of vmodem %s: %lu\n", args.c_str(), GetLastError());
    return false;
  }
  // The handle must be inheritable, and CreateProcessA below passes TRUE for inheritance, or the
  // child would have nowhere to write.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // CREATE_ALWAYS truncates the file GetTempFileNameA just made; delete-on-close removes it once
  // this handle and the child's copy are both closed.
  run->output = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                            CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (run->output == INVALID_HANDLE_VALUE) return false;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = run->output;
  si.hStdError = run->output;
  // program must have been set before the first run; quoting keeps a path with spaces whole.
  const std::string line = std::string("\"") + program + "\" " + args;
  // CreateProcessA may write into its command line, so it gets a writable copy.
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back('\0');
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &run->process)) {
    std::printf("error=vmodem %s: CreateProcess failed with %lu\n", args.c_str(), GetLastError());
    CloseHandle(run->output);
    run->output = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

int modem_finish(modem_run* run, std::string* output) {
  WaitForSingleObject(run->process.hProcess, INFINITE);
  // Stays 1 if the exit code cannot be read, so such a run counts as failed.
  DWORD status = 1;
  GetExitCodeProcess(run->process.hProcess, &status);
  CloseHandle(run->process.hProcess);
  CloseHandle(run->process.hThread);
  std::string text;
  // The inherited handle shares its file position with the child, whose writes left it at the end.
  SetFilePointer(run->output, 0, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(run->output, buffer, sizeof buffer, &got, nullptr) && got != 0)
    text.append(buffer, got);
  CloseHandle(run->output);
  run->output = INVALID_HANDLE_VALUE;
  if (output != nullptr) {
    *output = text;
  } else {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string l = text.substr(at, end - at);
      // Drops the CR of CRLF line ends.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      std::printf("modem: %s\n", l.c_str());
      at = end + 1;
    }
  }
  if (status != 0) std::printf("error=vmodem %s: exit status %lu\n", run->args.c_str(), status);
  return static_cast<int>(status);
}

int modem(const std::string& args, std::string* output) {
  modem_run run;
  // -1 marks a run that never started, apart from any exit status.
  return modem_start(args, &run) ? modem_finish(&run, output) : -1;
}
