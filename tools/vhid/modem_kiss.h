/* The modem's side of the KISS link: frames the virtual modem sends to the
 * application and the stream it takes apart again. Written independently of the
 * driver's codec so that the two check each other. Pure: no system calls. */
#ifndef MODEM_KISS_H
#define MODEM_KISS_H

#include <stddef.h>
#include <stdint.h>

#define KISS_FEND 0xC0
#define KISS_FESC 0xDB
#define KISS_TFEND 0xDC
#define KISS_TFESC 0xDD
#define KISS_CMD_DATA 0x20
#define KISS_CMD_TXDELAY 0x01

#define RMNC_PRESET 0xDEFD  /* register after the command byte */
#define RMNC_RESIDUE 0x7070 /* register after a good frame's check bytes */

/* Longest unescaped frame body the decoder keeps (command byte included). */
#define MODEM_KISS_MAX_BODY 1024

uint16_t rmnc_table_entry(uint8_t i);
uint16_t rmnc_update(uint16_t crc, uint8_t b);
/* Check of data bytes as the modem appends it: register from the preset. */
uint16_t rmnc_check(const uint8_t* data, size_t n);

/* FEND, 0x20, escaped data, escaped check (high byte first), FEND. out must hold
 * 2 * n + 7 bytes. Returns the encoded length. */
size_t kiss_encode_data(const uint8_t* data, size_t n, uint8_t* out);
/* Like kiss_encode_data with the check's low byte inverted: a frame the
 * application must drop. */
size_t kiss_encode_data_bad_check(const uint8_t* data, size_t n, uint8_t* out);

enum kiss_event_kind {
  KISS_EV_NONE = 0,
  KISS_EV_DATA,      /* data frame, good check: body holds the data without the check */
  KISS_EV_BAD_CHECK, /* data frame whose check fails: body holds all bytes after the command */
  KISS_EV_TXDELAY,   /* TXDELAY parameter frame: value in body[0] */
  KISS_EV_OTHER,     /* any other command, a broken escape or an overlong frame */
};

struct kiss_event {
  enum kiss_event_kind kind;
  uint8_t command;
  size_t length;
  const uint8_t* body;
};

struct kiss_stream {
  uint8_t body[MODEM_KISS_MAX_BODY];
  size_t count;
  int escaped;
  int broken;
};

void kiss_stream_reset(struct kiss_stream* s);
/* Feeds one byte. Returns non-zero when the byte closed a non-empty frame; the
 * event then describes it and stays valid until the next call. */
int kiss_stream_feed(struct kiss_stream* s, uint8_t b, struct kiss_event* ev);

#endif
