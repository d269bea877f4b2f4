// Reads a binary's version resource the way Explorer's Properties > Details
// does and prints it as name=value lines for check_version.sh.
#include <windows.h>

#include <cstdio>
#include <vector>

// Takes exactly one file path and prints name=value lines on stdout; it exits 1 on wrong usage, 2
// when the resource or its translation cannot be read (after an error= line carrying
// GetLastError's code), and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version_reader FILE\n");
    return 1;
  }
  DWORD ignored = 0;
  // A size of 0 means the file has no version resource or could not be read; the second argument
  // is not used afterwards.
  DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  if (size == 0) {
    std::printf("error=GetFileVersionInfoSizeA %lu\n", GetLastError());
    return 2;
  }
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(argv[1], 0, size, info.data())) {
    std::printf("error=GetFileVersionInfoA %lu\n", GetLastError());
    return 2;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root block "\\" is the fixed-size record; the length check keeps a short block from being
  // read, and a missing one only skips these lines.
  if (VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len) &&
      len >= sizeof(*fixed)) {
    std::printf("signature=0x%08lX\n", fixed->dwSignature);
    // Each 32-bit word holds two 16-bit parts, high first: MS 0x00010002 and LS 0x00030004 print
    // 1.2.3.4.
    std::printf("file_version=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
    std::printf("product_version=%u.%u.%u.%u\n", HIWORD(fixed->dwProductVersionMS),
                LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
                LOWORD(fixed->dwProductVersionLS));
    std::printf("file_type=%lu\n", fixed->dwFileType);
  }
  // The strings are found through the translation the resource announces,
  // as Windows finds them.
  struct translation {
    WORD language, codepage;
  }* tr = nullptr;
  // Only the first translation entry is used; without one no string can be looked up, so the run
  // fails.
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr),
                      &len) ||
      len < sizeof(*tr)) {
    std::printf("error=no translation\n");
    return 2;
  }
  // Four hex digits each, e.g. language 0x0409 and codepage 0x04b0 print 040904b0, the same key
  // the string paths below use.
  std::printf("translation=%04x%04x\n", tr->language, tr->codepage);
  const char* names[] = {"FileDescription",  "FileVersion", "InternalName",
                         "OriginalFilename", "ProductName", "ProductVersion"};
  for (const char* name : names) {
    char path[128];
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", tr->language, tr->codepage,
                  name);
    char* value = nullptr;
    // A string the resource lacks prints nothing rather than an empty value.
    if (VerQueryValueA(info.data(), path, reinterpret_cast<void**>(&value), &len) && value)
      std::printf("%s=%s\n", name, value);
  }
  return 0;
}
