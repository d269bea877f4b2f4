/*
 * Builds and takes apart the modem's KISS frames. encode wraps data in FEND, the data command, the
 * escaped bytes and an escaped two-byte check. kiss_stream_feed unescapes incoming bytes into a
 * fixed buffer and, at each closing FEND, has classify sort the frame. A stream must be reset
 * before its first byte, and feed resets it after every frame.
 */
#include "modem_kiss.h"

uint16_t rmnc_table_entry(uint8_t i) {
  uint16_t c = i;
  for (int round = 0; round < 8; round++) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0x8408) : c >> 1;
  return c ^ 0x0F87;
}

uint16_t rmnc_update(uint16_t crc, uint8_t b) {
  return (uint16_t)(((crc << 8) & 0xFFFF) ^ rmnc_table_entry((uint8_t)((crc >> 8) ^ b)));
}

uint16_t rmnc_check(const uint8_t* data, size_t n) {
  uint16_t crc = RMNC_PRESET;
  for (size_t i = 0; i < n; i++) crc = rmnc_update(crc, data[i]);
  return crc;
}

static size_t put_escaped(uint8_t* out, size_t at, uint8_t b) {
  if (b == KISS_FEND) {
    out[at++] = KISS_FESC;
    out[at++] = KISS_TFEND;
  } else if (b == KISS_FESC) {
    out[at++] = KISS_FESC;
    out[at++] = KISS_TFESC;
  } else {
    out[at++] = b;
  }
  return at;
}

static size_t encode(const uint8_t* data, size_t n, uint8_t* out, uint16_t spoil) {
  /* A spoil of 0 leaves the check as it is, and 0x00FF inverts its low byte. */
  uint16_t check = rmnc_check(data, n) ^ spoil;
  size_t at = 0;
  out[at++] = KISS_FEND;
  out[at++] = KISS_CMD_DATA;
  for (size_t i = 0; i < n; i++) at = put_escaped(out, at, data[i]);
  at = put_escaped(out, at, (uint8_t)(check >> 8));
  at = put_escaped(out, at, (uint8_t)check);
  out[at++] = KISS_FEND;
  return at;
}

size_t kiss_encode_data(const uint8_t* data, size_t n, uint8_t* out) {
  return encode(data, n, out, 0);
}

size_t kiss_encode_data_bad_check(const uint8_t* data, size_t n, uint8_t* out) {
  return encode(data, n, out, 0x00FF);
}

void kiss_stream_reset(struct kiss_stream* s) {
  s->count = 0;
  s->escaped = 0;
  s->broken = 0;
}

static void classify(const struct kiss_stream* s, struct kiss_event* ev) {
  ev->command = s->body[0];
  ev->body = s->body + 1;
  ev->length = s->count - 1;
  if (s->broken) {
    ev->kind = KISS_EV_OTHER;
  } else if (ev->command == KISS_CMD_TXDELAY && ev->length == 1) {
    ev->kind = KISS_EV_TXDELAY;
  } else if (ev->command == KISS_CMD_DATA && ev->length >= 2) {
    uint16_t crc = RMNC_PRESET;
    /* The register runs over the data and its two check bytes, so a good frame leaves it at the
       residue without a separate comparison. */
    for (size_t i = 0; i < ev->length; i++) crc = rmnc_update(crc, ev->body[i]);
    if (crc == RMNC_RESIDUE) {
      ev->kind = KISS_EV_DATA;
      ev->length -= 2;
    } else {
      ev->kind = KISS_EV_BAD_CHECK;
    }
  } else {
    ev->kind = KISS_EV_OTHER;
  }
}

int kiss_stream_feed(struct kiss_stream* s, uint8_t b, struct kiss_event* ev) {
  if (b == KISS_FEND) {
    int closed = s->count > 0;
    /* An FESC just before FEND leaves the escape unfinished, so the frame is broken. */
    if (s->escaped) s->broken = 1;
    /* Back-to-back FENDs give an empty frame, which produces no event. */
    if (closed) classify(s, ev);
    kiss_stream_reset(s);
    return closed;
  }
  if (s->escaped) {
    s->escaped = 0;
    if (b == KISS_TFEND) {
      b = KISS_FEND;
    } else if (b == KISS_TFESC) {
      b = KISS_FESC;
    } else {
      /* The byte is still stored; being broken only makes the event OTHER. */
      s->broken = 1;
    }
  } else if (b == KISS_FESC) {
    s->escaped = 1;
    return 0;
  }
  if (s->count < MODEM_KISS_MAX_BODY) {
    s->body[s->count++] = b;
  } else {
    s->broken = 1;
  }
  return 0;
}
