/* The virtual modem's KISS side against the published vectors of the RMNC
 * check, and round trips through its own stream decoder. */
#include "tools/vhid/modem_kiss.h"

#include <stdio.h>
#include <string.h>

/* Counts failed EXPECTs; main returns 1 when any failed. */
static int failures;

/* A failed check does not stop its test: it prints file and line with the message, and the run
   goes on. */
#define EXPECT(cond, ...)                         \
  do {                                            \
    if (!(cond)) {                                \
      failures++;                                 \
      printf("FAIL %s:%d: ", __FILE__, __LINE__); \
      printf(__VA_ARGS__);                        \
      printf("\n");                               \
    }                                             \
  } while (0)

static void test_table_entries(void) {
  static const struct {
    int index;
    uint16_t value;
  } cases[] = {{0, 0x0F87}, {1, 0x1E0E}, {2, 0x2C95}, {128, 0x8B8F}, {255, 0x00FF}};
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    uint16_t got = rmnc_table_entry((uint8_t)cases[i].index);
    EXPECT(got == cases[i].value, "entry %d = %04X, want %04X", cases[i].index, got,
           cases[i].value);
  }
}

static void test_checks_from_initial_value(void) {
  static const struct {
    const char* text;
    uint16_t check;
  } cases[] = {{"abc", 0x431C}, {"123456789", 0x9FB5}};
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    /* Each check starts at 0xFFFF and folds in the text's bytes one at a time. */
    uint16_t crc = 0xFFFF;
    for (const char* p = cases[i].text; *p; p++) crc = rmnc_update(crc, (uint8_t)*p);
    EXPECT(crc == cases[i].check, "check of %s = %04X, want %04X", cases[i].text, crc,
           cases[i].check);
  }
  /* Folding the data command byte into the initial value must give RMNC_PRESET. */
  EXPECT(rmnc_update(0xFFFF, KISS_CMD_DATA) == RMNC_PRESET, "preset after the command byte");
}

static void test_encoded_frames(void) {
  static const struct {
    const char* name;
    uint8_t data[4];
    size_t n;
    uint8_t wire[16];
    size_t wire_n;
    /* When whole is 0, only the first wire_n bytes are compared, and the encoding must be longer
       than wire_n. */
    int whole; /* 0: wire is only the start of the encoding */
  } cases[] = {
      {"abc, escaped high check byte",
       {0x61, 0x62, 0x63},
       3,
       {0xC0, 0x20, 0x61, 0x62, 0x63, 0xDB, 0xDD, 0x54, 0xC0},
       9,
       1},
      {"data bytes that need escaping",
       {0xC0, 0xDB},
       2,
       {0xC0, 0x20, 0xDB, 0xDC, 0xDB, 0xDD},
       6,
       0},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    uint8_t out[32];
    size_t n = kiss_encode_data(cases[i].data, cases[i].n, out);
    /* Escaped data takes two bytes per escaped value: C0 becomes DB DC and DB becomes DB DD, as in
       the second case. */
    int length_ok = cases[i].whole ? n == cases[i].wire_n : n > cases[i].wire_n;
    EXPECT(length_ok && memcmp(out, cases[i].wire, cases[i].wire_n) == 0, "%s", cases[i].name);
  }
}

/* Feeds a byte string and collects the events in a printable form. */
static void decode(const uint8_t* bytes, size_t n, char* out, size_t room) {
  struct kiss_stream s;
  struct kiss_event ev;
  size_t at = 0;
  /* Each event becomes its kind's name followed by ":XX" for each body byte, separated by spaces;
     with no events the string stays empty. */
  out[0] = 0;
  kiss_stream_reset(&s);
  for (size_t i = 0; i < n; i++) {
    if (!kiss_stream_feed(&s, bytes[i], &ev)) continue;
    /* Indexed by ev.kind, so this order must follow the decoder's event kinds. */
    static const char* names[] = {"none", "data", "bad", "txdelay", "other"};
    at += (size_t)snprintf(out + at, room - at, "%s%s", at ? " " : "", names[ev.kind]);
    for (size_t k = 0; k < ev.length; k++)
      at += (size_t)snprintf(out + at, room - at, ":%02X", ev.body[k]);
  }
}

static void test_stream_decoding(void) {
  static const struct {
    const char* name;
    uint8_t bytes[24];
    size_t n;
    const char* events;
  } cases[] = {
      {"txdelay report then abc frame padded with FEND",
       {0xC0, 0x01, 0x19, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0xC0, 0x20, 0x61, 0x62, 0x63, 0xDB, 0xDD,
        0x54, 0xC0, 0xC0},
       18,
       "txdelay:19 data:61:62:63"},
      {"escaped txdelay value", {0xC0, 0x01, 0xDB, 0xDC, 0xC0}, 5, "txdelay:C0"},
      {"spoilt check",
       {0xC0, 0x20, 0x61, 0x62, 0x63, 0xDB, 0xDD, 0x55, 0xC0},
       9,
       "bad:61:62:63:DB:55"},
      {"broken escape loses only its frame",
       {0xC0, 0x20, 0xDB, 0x41, 0xC0, 0x20, 0x61, 0x62, 0x63, 0xDB, 0xDD, 0x54, 0xC0},
       13,
       "other:41 data:61:62:63"},
      {"FESC before FEND at the start does not spoil the next frame",
       {0xDB, 0xC0, 0x20, 0x61, 0x62, 0x63, 0xDB, 0xDD, 0x54, 0xC0},
       10,
       "data:61:62:63"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    char got[256];
    decode(cases[i].bytes, cases[i].n, got, sizeof(got));
    EXPECT(strcmp(got, cases[i].events) == 0, "%s: got \"%s\", want \"%s\"", cases[i].name, got,
           cases[i].events);
  }
}

static void test_round_trip_every_byte_value(void) {
  /* 256 data bytes can each double when escaped. The 7 extra bytes are two FENDs, the command
     byte, and two check bytes that may both be escaped: 1+1+4+1. */
  uint8_t data[256], wire[2 * 256 + 7];
  for (int i = 0; i < 256; i++) data[i] = (uint8_t)i;
  size_t n = kiss_encode_data(data, sizeof(data), wire);
  struct kiss_stream s;
  struct kiss_event ev;
  int events = 0, good = 0;
  kiss_stream_reset(&s);
  for (size_t i = 0; i < n; i++) {
    if (!kiss_stream_feed(&s, wire[i], &ev)) continue;
    events++;
    /* good reflects only the last event, which is enough once events is checked to be 1. */
    good = ev.kind == KISS_EV_DATA && ev.length == 256 && memcmp(ev.body, data, 256) == 0;
  }
  EXPECT(events == 1 && good, "256 byte values survive encoding and decoding");

  /* With the spoilt check, exactly one bad-check event must come; events of other kinds are not
     counted. */
  n = kiss_encode_data_bad_check(data, sizeof(data), wire);
  kiss_stream_reset(&s);
  events = 0;
  for (size_t i = 0; i < n; i++) {
    if (kiss_stream_feed(&s, wire[i], &ev)) events += ev.kind == KISS_EV_BAD_CHECK;
  }
  EXPECT(events == 1, "a spoilt check is reported as such");
}

/* Every test group runs even after failures; the exit status is 0 only when no EXPECT failed. */
int main(void) {
  test_table_entries();
  test_checks_from_initial_value();
  test_encoded_frames();
  test_stream_decoding();
  test_round_trip_every_byte_value();
  if (failures) {
    printf("%d failure(s)\n", failures);
    return 1;
  }
  printf("modem_kiss_test: all passed\n");
  return 0;
}
