/* Installs or removes the virtual HID device in the current Wine prefix.
 *   vhid_install plug [INF]   (default INF: flexvhid.inf beside this program)
 *   vhid_install unplug
 *   vhid_install query        (prints "registered" or "absent", and "present"
 *                             when the HID interface is there)
 * plug returns once the HID interface is present, or fails after 10 s. */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "vhid_setup.h"

static void default_inf(char* path, DWORD size) {
  DWORD n = GetModuleFileNameA(NULL, path, size);
  char* slash = n && n < size ? strrchr(path, '\\') : NULL;
  if (slash && (size_t)(slash - path) + 14 < size) {
    strcpy(slash + 1, "flexvhid.inf");
  } else {
    snprintf(path, size, "flexvhid.inf");
  }
}

int main(int argc, char** argv) {
  /* Plain \n line ends: the output is read by shell scripts. */
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc >= 2 && !strcmp(argv[1], "plug")) {
    char inf[MAX_PATH];
    if (argc >= 3) {
      snprintf(inf, sizeof(inf), "%s", argv[2]);
    } else {
      default_inf(inf, sizeof(inf));
    }
    if (!vhid_plug(inf, 10000)) {
      printf("plug failed error=%lu\n", GetLastError());
      return 1;
    }
    printf("plugged\n");
    return 0;
  }
  if (argc == 2 && !strcmp(argv[1], "unplug")) {
    if (!vhid_unplug()) {
      printf("unplug failed error=%lu\n", GetLastError());
      return 1;
    }
    printf("unplugged\n");
    return 0;
  }
  if (argc == 2 && !strcmp(argv[1], "query")) {
    printf("%s%s\n", vhid_registered() ? "registered" : "absent",
           vhid_interface_present() ? " present" : "");
    return 0;
  }
  fprintf(stderr, "usage: vhid_install plug [INF] | unplug | query\n");
  return 2;
}
