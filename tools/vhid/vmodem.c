/* vmodem: the virtual Nubix modem's controller, a Windows console program run
 * in the same Wine prefix as the application under test.
 *
 * It talks to the virtual HID device through its control device: pushes input
 * reports (status reports, received frames cut into data reports) and reads
 * the driver's log of what applications wrote (feature and output reports) and
 * of plug, open and close events. The log outlives each run of this program,
 * so a test can drive a session with several short runs.
 *
 *   vmodem [--inf PATH] [--stop-file PATH] COMMAND [ARGS] [COMMAND [ARGS]] ...
 *
 * Commands run in order; the program stops at the first that fails and exits 1
 * (2 for a usage error). Numbers take C syntax (0x0C, 12).
 *   reset                    forget the log and undelivered input
 *   state                    print the driver's counters
 *   flow free|paced          how pushed input reaches hidclass (see vhid_protocol.h)
 *   mark                     print "mark SEQ", the number the next log record gets
 *   since SEQ                later log commands look only at records from SEQ on
 *   status VERSION FLAGS     push a status report 00 C0 21 00 VERSION FLAGS 00 00 C0
 *   push HEX                 push raw input reports, 8 payload bytes each
 *   inject HEX|-             push a received data frame (payload, "-" for none),
 *                            KISS-encoded with the RMNC check, cut into reports
 *                            padded with C0; prints "inject reports=N"
 *   inject-bad HEX|-         the same with a wrong check
 *   wait-open N MS           wait until N handles are open on the device (Wine's own
 *                            input layer may hold one of them)
 *   wait-reader MS           wait until an application has a read waiting for input
 *   wait-plugged 0|1 MS      wait until the device is absent (0) or present (1)
 *   wait-modes N MS          wait until N feature reports are in the log
 *   stall-out 1|0            1: the modem stops taking output reports, so an
 *                            application's WriteFile stays pending (it may cancel
 *                            it); 0: it takes them again, the held ones first
 *   wait-held N MS           wait until N application writes are held
 *   frames N MS              wait for N data frames written by the application,
 *                            then print every decoded item in order:
 *                              txdelay VALUE | frame HEX | badcheck HEX | other CMD HEX
 *   log                      print the log: SEQ +MS KIND [n=LEN HEX]
 *   modes                    print each feature report: mode HEX (9 bytes)
 *   unplug                   remove the device (as unplugging the USB cable);
 *                            prints "unplugged queued=N", N pushed reports that
 *                            the application had not read and that are lost
 *   replug                   install the device again (INF: --inf, default beside
 *                            this program); returns once its HID interface is there
 *   echo SECONDS             act as a remote station: send every data frame the
 *                            application writes (from the last reset or since on)
 *                            back to it, until SECONDS pass or
 *                            the stop file appears; prints "echo frames=N
 *                            dropped=M", M the answers due while it was unplugged
 *   stream N MS LENGTH       push N data frames of LENGTH bytes, one every MS, each
 *                            with its sequence number in the first four bytes
 *                            (little-endian) and bytes counting up from its low
 *                            byte after them; prints "stamp SEQ MICROSECONDS",
 *                            the realtime clock once a frame's last report is
 *                            pushed, and "stream frames=N"
 *   sleep MS
 *
 * Reports are printed as the application sees them, 9 bytes with the report ID
 * first. Wine's hidclass gives the driver 8 bytes without the ID; a stack that
 * passed the ID along would give 9, and both print the same. */
#include <windows.h>
// windows.h first: winioctl.h needs its types.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winioctl.h>

#include "modem_kiss.h"
#include "vhid_protocol.h"
#include "vhid_setup.h"

#define REPORT_SIZE (1 + VHID_REPORT_BYTES)
#define MAX_FRAME 1024
#define LOG_BATCH 512

static HANDLE control = INVALID_HANDLE_VALUE;
static char inf_path[MAX_PATH];
static const char* stop_file;

/* The records read so far, from the cursor on. */
static struct vhid_record* records;
static size_t record_count, record_room;
static unsigned int next_wanted; /* sequence number of the next record to read */
/* Until a reset or since says otherwise, the log is read from its oldest record. */
static BOOL cursor_known;

static void fail(const char* what) { printf("error %s: %lu\n", what, GetLastError()); }

static BOOL open_control(void) {
  if (control != INVALID_HANDLE_VALUE) return TRUE;
  control = CreateFileA(VHID_CONTROL_WIN32_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  return control != INVALID_HANDLE_VALUE;
}

static void close_control(void) {
  if (control != INVALID_HANDLE_VALUE) CloseHandle(control);
  control = INVALID_HANDLE_VALUE;
}

/* One control request, waited for at most timeout_ms; a request still pending
 * then is cancelled and completed before its buffers go away. Sets *timed_out
 * when that happened (the result is then FALSE). */
static BOOL control_request(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                            DWORD* got, DWORD timeout_ms, BOOL* timed_out) {
  if (!open_control()) return FALSE;
  OVERLAPPED ov = {0};
  ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (!ov.hEvent) return FALSE;
  DWORD n = 0;
  if (timed_out) *timed_out = FALSE;
  BOOL ok = DeviceIoControl(control, code, in, in_size, out, out_size, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, timeout_ms) == WAIT_TIMEOUT) {
      CancelIoEx(control, &ov);
      if (timed_out) *timed_out = TRUE;
    }
    ok = GetOverlappedResult(control, &ov, &n, TRUE);
    if (timed_out && *timed_out && ok) *timed_out = FALSE; /* completed meanwhile */
  }
  DWORD error = GetLastError();
  CloseHandle(ov.hEvent);
  SetLastError(error);
  if (got) *got = n;
  return ok;
}

static BOOL query_state(struct vhid_state* s) {
  DWORD got;
  if (!control_request(VHID_IOCTL_GET_STATE, NULL, 0, s, sizeof(*s), &got, INFINITE, NULL))
    return FALSE;
  if (got < sizeof(*s)) {
    /* A driver built from another version of the protocol is still loaded. */
    SetLastError(ERROR_REVISION_MISMATCH);
    return FALSE;
  }
  return TRUE;
}

static BOOL get_state(struct vhid_state* s) {
  if (query_state(s)) return TRUE;
  fail("get state");
  return FALSE;
}

static BOOL push_reports(const unsigned char* payload, size_t reports) {
  DWORD got;
  if (!control_request(VHID_IOCTL_PUSH_INPUT, (void*)payload, (DWORD)(reports * VHID_REPORT_BYTES),
                       NULL, 0, &got, INFINITE, NULL)) {
    fail("push input");
    return FALSE;
  }
  return TRUE;
}

static BOOL keep_record(const struct vhid_record* r) {
  if (record_count == record_room) {
    size_t room = record_room ? record_room * 2 : 1024;
    struct vhid_record* grown = realloc(records, room * sizeof(*records));
    if (!grown) return FALSE;
    records = grown;
    record_room = room;
  }
  records[record_count++] = *r;
  return TRUE;
}

/* Reads the records not yet seen. With wait_ms, waits that long for at least
 * one. Returns FALSE on failure; a time-out is not one. */
static BOOL sync_log(DWORD wait_ms) {
  static unsigned char
      buffer[sizeof(struct vhid_log_header) + LOG_BATCH * sizeof(struct vhid_record)];
  for (;;) {
    struct vhid_state s;
    if (!get_state(&s)) return FALSE;
    if (!cursor_known) {
      next_wanted = s.first_seq;
      cursor_known = TRUE;
    }
    if (next_wanted < s.first_seq) {
      printf("warning: log records before %u are no longer held\n", s.first_seq);
      next_wanted = s.first_seq;
    }
    if (next_wanted >= s.next_seq && !wait_ms) return TRUE;
    DWORD got;
    BOOL timed_out;
    unsigned int from = next_wanted;
    if (!control_request(VHID_IOCTL_READ_LOG, &from, sizeof(from), buffer, sizeof(buffer), &got,
                         wait_ms, &timed_out)) {
      if (timed_out) return TRUE;
      fail("read log");
      return FALSE;
    }
    const struct vhid_log_header* header = (const void*)buffer;
    const struct vhid_record* r = (const void*)(header + 1);
    for (unsigned int i = 0; i < header->count; i++) {
      if (!keep_record(&r[i])) return FALSE;
    }
    next_wanted = header->first_seq + header->count;
    wait_ms = 0; /* something arrived: fetch the rest without waiting */
  }
}

static const char* kind_name(unsigned char kind) {
  switch (kind) {
    case VHID_REC_OUTPUT:
      return "output";
    case VHID_REC_FEATURE:
      return "feature";
    case VHID_REC_SET_OUTPUT:
      return "setoutput";
    case VHID_REC_STARTED:
      return "started";
    case VHID_REC_REMOVED:
      return "removed";
    case VHID_REC_OPEN:
      return "open";
    case VHID_REC_CLOSE:
      return "close";
    default:
      return "unknown";
  }
}

static BOOL carries_report(const struct vhid_record* r) {
  return r->kind == VHID_REC_OUTPUT || r->kind == VHID_REC_FEATURE ||
         r->kind == VHID_REC_SET_OUTPUT;
}

/* The report as the application wrote it, report ID first. */
static void app_report(const struct vhid_record* r, unsigned char out[REPORT_SIZE]) {
  memset(out, 0, REPORT_SIZE);
  if (r->length >= REPORT_SIZE && r->data[0] == r->report_id) {
    memcpy(out, r->data, REPORT_SIZE);
  } else {
    out[0] = r->report_id;
    memcpy(out + 1, r->data, r->length < VHID_REPORT_BYTES ? r->length : VHID_REPORT_BYTES);
  }
}

static void print_hex_spaced(const unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; i++) printf("%s%02X", i ? " " : "", b[i]);
}

static void print_hex_compact(const unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; i++) printf("%02X", b[i]);
}

static int parse_hex(const char* text, unsigned char* out, size_t room) {
  size_t n = 0;
  if (!strcmp(text, "-")) return 0;
  while (*text) {
    if (*text == ' ' || *text == ':') {
      text++;
      continue;
    }
    char pair[3] = {text[0], text[1], 0};
    char* end;
    if (!text[1] || n >= room) return -1;
    out[n++] = (unsigned char)strtoul(pair, &end, 16);
    if (*end) return -1;
    text += 2;
  }
  return (int)n;
}

static BOOL parse_number(const char* text, unsigned long* value) {
  char* end;
  *value = strtoul(text, &end, 0);
  return *text && !*end;
}

/* Decodes the application's output stream, as the modem's KISS receiver sees
 * it: the payload bytes of every output report in order, from the cursor on. A
 * removal powers the modem down, so a frame cut by it is lost. */
struct frame_scan {
  struct kiss_stream stream;
  size_t next_record;
  int data_frames;
};

typedef void (*kiss_handler)(const struct kiss_event* ev, void* context);

static void scan_frames(struct frame_scan* scan, kiss_handler handle, void* context) {
  for (; scan->next_record < record_count; scan->next_record++) {
    const struct vhid_record* r = &records[scan->next_record];
    if (r->kind == VHID_REC_REMOVED || r->kind == VHID_REC_STARTED) {
      kiss_stream_reset(&scan->stream);
      continue;
    }
    if (r->kind != VHID_REC_OUTPUT && r->kind != VHID_REC_SET_OUTPUT) continue;
    unsigned char report[REPORT_SIZE];
    app_report(r, report);
    for (int i = 1; i < REPORT_SIZE; i++) {
      struct kiss_event ev;
      if (!kiss_stream_feed(&scan->stream, report[i], &ev)) continue;
      if (ev.kind == KISS_EV_DATA) scan->data_frames++;
      if (handle) handle(&ev, context);
    }
  }
}

static void print_event(const struct kiss_event* ev, void* context) {
  (void)context;
  switch (ev->kind) {
    case KISS_EV_TXDELAY:
      printf("txdelay %u\n", ev->body[0]);
      return;
    case KISS_EV_DATA:
      printf("frame ");
      break;
    case KISS_EV_BAD_CHECK:
      printf("badcheck ");
      break;
    default:
      printf("other %02X ", ev->command);
      break;
  }
  print_hex_compact(ev->body, ev->length);
  if (!ev->length) printf("-");
  printf("\n");
}

/* Returns the number of reports pushed, 0 on failure. */
static size_t inject(const unsigned char* payload, size_t n, BOOL spoil) {
  static unsigned char wire[2 * MAX_FRAME + 7 + VHID_REPORT_BYTES];
  size_t len =
      spoil ? kiss_encode_data_bad_check(payload, n, wire) : kiss_encode_data(payload, n, wire);
  size_t reports = (len + VHID_REPORT_BYTES - 1) / VHID_REPORT_BYTES;
  memset(wire + len, KISS_FEND, reports * VHID_REPORT_BYTES - len);
  return push_reports(wire, reports) ? reports : 0;
}

/* Microseconds since 1970 by the realtime clock, which under Wine is the Linux
 * one: the stamps compare with the application's. */
static double realtime_us(void) {
  typedef VOID(WINAPI * precise_fn)(LPFILETIME);
  static precise_fn precise;
  static BOOL looked;
  if (!looked) {
    precise = (precise_fn)(void (*)(void))GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                         "GetSystemTimePreciseAsFileTime");
    looked = TRUE;
  }
  FILETIME f;
  if (precise) {
    precise(&f);
  } else {
    GetSystemTimeAsFileTime(&f);
  }
  unsigned long long t = ((unsigned long long)f.dwHighDateTime << 32) | f.dwLowDateTime;
  return (double)(t - 116444736000000000ULL) / 10.0;
}

/* The remote station: every data frame from the application goes back to it. */
struct echo_context {
  int echoed;
  int dropped; /* answers due while the modem was unplugged */
  BOOL failed;
};

static void echo_event(const struct kiss_event* ev, void* context) {
  struct echo_context* echo = context;
  if (ev->kind != KISS_EV_DATA || echo->failed) return;
  if (inject(ev->body, ev->length, FALSE)) {
    echo->echoed++;
  } else if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
    echo->dropped++;
  } else {
    echo->failed = TRUE;
  }
}

static BOOL stop_requested(void) {
  return stop_file && GetFileAttributesA(stop_file) != INVALID_FILE_ATTRIBUTES;
}

static BOOL wait_state(BOOL (*done)(const struct vhid_state*, unsigned long), unsigned long arg,
                       DWORD timeout_ms) {
  DWORD start = GetTickCount();
  for (;;) {
    struct vhid_state s;
    if (query_state(&s) && done(&s, arg)) return TRUE;
    if (GetTickCount() - start >= timeout_ms) return FALSE;
    /* The control device is gone while the driver is not loaded: try again. */
    if (control == INVALID_HANDLE_VALUE)
      Sleep(20);
    else
      Sleep(5);
  }
}

static BOOL enough_open(const struct vhid_state* s, unsigned long n) {
  return s->open_handles >= n;
}
static BOOL enough_reading(const struct vhid_state* s, unsigned long n) {
  return s->handles_reading >= n;
}
static BOOL plugged_is(const struct vhid_state* s, unsigned long p) { return s->plugged == p; }
static BOOL enough_held(const struct vhid_state* s, unsigned long n) { return s->writes_held >= n; }

static int count_kind(unsigned char kind) {
  int n = 0;
  for (size_t i = 0; i < record_count; i++) n += records[i].kind == kind;
  return n;
}

static void usage(void) {
  fprintf(stderr,
          "usage: vmodem [--inf PATH] [--stop-file PATH] COMMAND [ARGS] ...\n"
          "commands: reset state flow mark since status push inject inject-bad stream wait-open\n"
          "          wait-reader wait-plugged wait-modes frames log modes unplug replug\n"
          "          echo sleep\n");
}

/* Runs the command at argv[*i], advancing *i past its arguments. Returns 0, 1
 * for a failure, 2 for a usage error. */
static int run_command(int argc, char** argv, int* i) {
  const char* cmd = argv[(*i)++];
  int left = argc - *i;
  char** arg = argv + *i;
  unsigned long a = 0, b = 0;

#define NEED(n)                                               \
  do {                                                        \
    if (left < (n)) {                                         \
      fprintf(stderr, "%s needs %d argument(s)\n", cmd, (n)); \
      return 2;                                               \
    }                                                         \
    *i += (n);                                                \
  } while (0)

  if (!strcmp(cmd, "reset")) {
    DWORD got;
    if (!control_request(VHID_IOCTL_RESET, NULL, 0, NULL, 0, &got, INFINITE, NULL)) {
      fail("reset");
      return 1;
    }
    struct vhid_state s;
    if (!get_state(&s)) return 1;
    next_wanted = s.next_seq;
    cursor_known = TRUE;
    record_count = 0;
    return 0;
  }
  if (!strcmp(cmd, "state")) {
    struct vhid_state s;
    if (!get_state(&s)) return 1;
    printf(
        "state plugged=%u open=%u opens=%u reading=%u app_reads=%u queued=%u given=%u "
        "hid_read=%u flow=%s next_seq=%u starts=%u out_stalled=%u held=%u cancelled=%u\n",
        s.plugged, s.open_handles, s.opens_total, s.handles_reading, s.app_reads, s.inputs_queued,
        s.inputs_given, s.hid_read_waiting, s.flow == VHID_FLOW_PACED ? "paced" : "free",
        s.next_seq, s.starts, s.out_stalled, s.writes_held, s.writes_cancelled);
    return 0;
  }
  if (!strcmp(cmd, "flow")) {
    NEED(1);
    unsigned int mode;
    if (!strcmp(arg[0], "free")) {
      mode = VHID_FLOW_FREE;
    } else if (!strcmp(arg[0], "paced")) {
      mode = VHID_FLOW_PACED;
    } else {
      return 2;
    }
    DWORD got;
    if (!control_request(VHID_IOCTL_SET_FLOW, &mode, sizeof(mode), NULL, 0, &got, INFINITE, NULL)) {
      fail("set flow");
      return 1;
    }
    return 0;
  }
  if (!strcmp(cmd, "mark")) {
    struct vhid_state s;
    if (!get_state(&s)) return 1;
    printf("mark %u\n", s.next_seq);
    return 0;
  }
  if (!strcmp(cmd, "since")) {
    NEED(1);
    if (!parse_number(arg[0], &a)) return 2;
    next_wanted = (unsigned int)a;
    cursor_known = TRUE;
    record_count = 0;
    return 0;
  }
  if (!strcmp(cmd, "status")) {
    NEED(2);
    if (!parse_number(arg[0], &a) || !parse_number(arg[1], &b) || a > 255 || b > 255) return 2;
    unsigned char report[VHID_REPORT_BYTES] = {0xC0, 0x21, 0x00, (unsigned char)a, (unsigned char)b,
                                               0x00, 0x00, 0xC0};
    return push_reports(report, 1) ? 0 : 1;
  }
  if (!strcmp(cmd, "push")) {
    NEED(1);
    static unsigned char payload[VHID_REPORT_BYTES * 256];
    int n = parse_hex(arg[0], payload, sizeof(payload));
    if (n <= 0 || n % VHID_REPORT_BYTES) {
      fprintf(stderr, "push needs a multiple of %d hex bytes\n", VHID_REPORT_BYTES);
      return 2;
    }
    return push_reports(payload, (size_t)n / VHID_REPORT_BYTES) ? 0 : 1;
  }
  if (!strcmp(cmd, "inject") || !strcmp(cmd, "inject-bad")) {
    NEED(1);
    static unsigned char payload[MAX_FRAME];
    int n = parse_hex(arg[0], payload, sizeof(payload));
    if (n < 0) return 2;
    size_t reports = inject(payload, (size_t)n, !strcmp(cmd, "inject-bad"));
    if (!reports) return 1;
    printf("%s reports=%u\n", cmd, (unsigned int)reports);
    return 0;
  }
  if (!strcmp(cmd, "wait-open") || !strcmp(cmd, "wait-plugged")) {
    NEED(2);
    if (!parse_number(arg[0], &a) || !parse_number(arg[1], &b)) return 2;
    BOOL open_wait = !strcmp(cmd, "wait-open");
    if (wait_state(open_wait ? enough_open : plugged_is, a, (DWORD)b)) return 0;
    printf("timeout %s %lu\n", cmd, a);
    return 1;
  }
  if (!strcmp(cmd, "wait-reader")) {
    NEED(1);
    if (!parse_number(arg[0], &a)) return 2;
    if (wait_state(enough_reading, 1, (DWORD)a)) return 0;
    printf("timeout wait-reader\n");
    return 1;
  }
  if (!strcmp(cmd, "stall-out")) {
    NEED(1);
    if (!parse_number(arg[0], &a) || a > 1) return 2;
    unsigned int stall = (unsigned int)a;
    DWORD got;
    if (!control_request(VHID_IOCTL_STALL_OUT, &stall, sizeof(stall), NULL, 0, &got, INFINITE,
                         NULL)) {
      fail("stall-out");
      return 1;
    }
    return 0;
  }
  if (!strcmp(cmd, "wait-held")) {
    NEED(2);
    if (!parse_number(arg[0], &a) || !parse_number(arg[1], &b)) return 2;
    if (wait_state(enough_held, a, (DWORD)b)) return 0;
    printf("timeout wait-held %lu\n", a);
    return 1;
  }
  if (!strcmp(cmd, "wait-modes") || !strcmp(cmd, "frames")) {
    NEED(2);
    if (!parse_number(arg[0], &a) || !parse_number(arg[1], &b)) return 2;
    BOOL modes = !strcmp(cmd, "wait-modes");
    DWORD start = GetTickCount();
    struct frame_scan scan = {0};
    kiss_stream_reset(&scan.stream);
    for (;;) {
      DWORD spent = GetTickCount() - start;
      if (!sync_log(spent < b ? (DWORD)b - spent : 0)) return 1;
      scan_frames(&scan, NULL, NULL);
      int have = modes ? count_kind(VHID_REC_FEATURE) : scan.data_frames;
      if ((unsigned long)have >= a) break;
      if (GetTickCount() - start >= b) {
        if (!modes) {
          struct frame_scan all = {0};
          kiss_stream_reset(&all.stream);
          scan_frames(&all, print_event, NULL);
        }
        printf("timeout %s: %d of %lu\n", cmd, have, a);
        return 1;
      }
    }
    if (!modes) {
      struct frame_scan all = {0};
      kiss_stream_reset(&all.stream);
      scan_frames(&all, print_event, NULL);
    }
    return 0;
  }
  if (!strcmp(cmd, "log") || !strcmp(cmd, "modes")) {
    if (!sync_log(0)) return 1;
    BOOL modes = !strcmp(cmd, "modes");
    unsigned int t0 = record_count ? records[0].time_ms : 0;
    for (size_t k = 0; k < record_count; k++) {
      const struct vhid_record* r = &records[k];
      unsigned char report[REPORT_SIZE];
      if (modes) {
        if (r->kind != VHID_REC_FEATURE) continue;
        app_report(r, report);
        printf("mode ");
        print_hex_spaced(report, REPORT_SIZE);
        printf("\n");
        continue;
      }
      printf("%u +%u %s", r->seq, r->time_ms - t0, kind_name(r->kind));
      if (carries_report(r)) {
        app_report(r, report);
        printf(" n=%u ", r->length);
        print_hex_spaced(report, REPORT_SIZE);
      }
      printf("\n");
    }
    return 0;
  }
  if (!strcmp(cmd, "unplug")) {
    struct vhid_state s;
    BOOL known = query_state(&s);
    if (!vhid_unplug()) {
      fail("unplug");
      return 1;
    }
    /* Input the application had not read yet goes with the modem. */
    if (known) printf("unplugged queued=%u\n", s.inputs_queued);
    return 0;
  }
  if (!strcmp(cmd, "replug")) {
    if (!vhid_plug(inf_path, 10000)) {
      fail("replug");
      return 1;
    }
    return 0;
  }
  if (!strcmp(cmd, "echo")) {
    NEED(1);
    if (!parse_number(arg[0], &a)) return 2;
    DWORD start = GetTickCount();
    struct echo_context echo = {0};
    struct frame_scan scan = {0};
    kiss_stream_reset(&scan.stream);
    while (GetTickCount() - start < a * 1000 && !stop_requested() && !echo.failed) {
      if (!sync_log(100)) return 1;
      scan_frames(&scan, echo_event, &echo);
    }
    printf("echo frames=%d dropped=%d\n", echo.echoed, echo.dropped);
    return echo.failed ? 1 : 0;
  }
  if (!strcmp(cmd, "stream")) {
    NEED(3);
    unsigned long length = 0;
    if (!parse_number(arg[0], &a) || !parse_number(arg[1], &b) || !parse_number(arg[2], &length) ||
        length < 4 || length > MAX_FRAME)
      return 2;
    static unsigned char payload[MAX_FRAME];
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (unsigned long k = 0; k < a; k++) {
      for (;;) {
        QueryPerformanceCounter(&now);
        double ms = (double)(now.QuadPart - start.QuadPart) * 1000.0 / (double)frequency.QuadPart;
        if (ms >= (double)(k * b)) break;
        Sleep((DWORD)((double)(k * b) - ms) + 1);
      }
      for (unsigned long i = 0; i < length; i++)
        payload[i] = i < 4 ? (unsigned char)(k >> (8 * i)) : (unsigned char)(k + i);
      if (!inject(payload, length, FALSE)) return 1;
      printf("stamp %lu %.0f\n", k, realtime_us());
    }
    printf("stream frames=%lu\n", a);
    return 0;
  }
  if (!strcmp(cmd, "sleep")) {
    NEED(1);
    if (!parse_number(arg[0], &a)) return 2;
    Sleep((DWORD)a);
    return 0;
  }
#undef NEED
  fprintf(stderr, "unknown command %s\n", cmd);
  return 2;
}

int main(int argc, char** argv) {
  /* Plain \n line ends: the output is read by shell scripts. */
  _setmode(_fileno(stdout), _O_BINARY);
  setvbuf(stdout, NULL, _IOLBF, 0);
  int i = 1;
  for (; i + 1 < argc && !strncmp(argv[i], "--", 2); i += 2) {
    if (!strcmp(argv[i], "--inf")) {
      snprintf(inf_path, sizeof(inf_path), "%s", argv[i + 1]);
    } else if (!strcmp(argv[i], "--stop-file")) {
      stop_file = argv[i + 1];
    } else {
      usage();
      return 2;
    }
  }
  if (!inf_path[0]) {
    DWORD n = GetModuleFileNameA(NULL, inf_path, sizeof(inf_path));
    char* slash = n && n < sizeof(inf_path) ? strrchr(inf_path, '\\') : NULL;
    if (slash && (size_t)(slash - inf_path) + 14 < sizeof(inf_path)) {
      strcpy(slash + 1, "flexvhid.inf");
    } else {
      snprintf(inf_path, sizeof(inf_path), "flexvhid.inf");
    }
  }
  if (i >= argc) {
    usage();
    return 2;
  }
  int status = 0;
  while (i < argc && status == 0) status = run_command(argc, argv, &i);
  if (status == 2) usage();
  close_control();
  free(records);
  return status;
}
