// SPDX-License-Identifier: Apache-2.0
/* dlt645api.h - read any value of DL/T 645 electricity meters, of the 2007
 * edition of the protocol and of the 1997 edition, side by side.
 *
 * A context stands for one line to meters: a serial device ("/dev/ttyUSB0"),
 * a transparent serial server reached over TCP ("tcp://10.0.0.7:4001"), or
 * a DTU that dials in and carries the bus ("listen://0.0.0.0:9000").
 * It is opened once and used for many exchanges with the meters on that
 * line, each addressed by its 12-digit address.
 *
 *   dlt645_ctx* ctx = dlt645_new("/dev/ttyUSB0");
 *   dlt645_set_baud(ctx, 2400);
 *   if (dlt645_connect(ctx) != DLT645_OK) { ... dlt645_errno(ctx) ... }
 *   dlt645_value v[3];
 *   int n = dlt645_read(ctx, "000000123456", 0x0201FF00, v, 3);  // U A,B,C
 *   if (n > 3) n = 3;  // the block had more members than v holds
 *   for (int i = 0; i < n; ++i)
 *     printf("%s %s %s\n", v[i].name, v[i].text, v[i].unit);
 *   dlt645_free(ctx);
 *
 * What a caller can rely on:
 *   - A value is only ever reported from a reply whose check sum and end
 *     code are right, that comes from the addressed meter (AA address
 *     bytes match any byte) and answers the identifier asked for, with a
 *     field of the identifier's width whose digits are all decimal and
 *     whose dates and times can be. Anything else is an error code; no
 *     number is made up.
 *   - Noise, false starts, frames sent by a master (the echo of our own
 *     request on a two-wire adapter, another master's request) and frames
 *     from other addresses are passed over, and a good reply behind them
 *     is still found. Input left on the line is dropped before each
 *     request; a late reply is never taken for the next one.
 *   - Every exchange ends: within the first-byte timeout when the meter
 *     stays silent, within the byte-gap timeout when it stops in the middle,
 *     at the latest after the exchange bound, whatever the line delivers
 *     (the request's writing included). The calls wait in poll() and use no
 *     CPU while waiting; a signal does not shorten or lengthen a wait,
 *     the cancel descriptor (dlt645_set_cancel_fd) ends it at once.
 *   - The library prints nothing, starts no threads, installs no signal
 *     handlers and has no global state: one context per thread at a time,
 *     contexts independent of each other. A context used from a second
 *     thread while a call is in progress answers DLT645_EBUSY at once
 *     (see there) instead of mixing the two. Descriptors are opened with
 *     O_CLOEXEC (and O_NOCTTY for a serial device).
 *   - Every function that takes a context accepts only one made by
 *     dlt645_new; every pointer argument must be valid unless said
 *     otherwise.
 *
 * Link with -ldlt645api (pkg-config dlt645api; CMake dlt645::api).
 */
#ifndef DLT645API_H
#define DLT645API_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define DLT645API_EXPORT __attribute__((visibility("default")))
#else
#define DLT645API_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's version. 2.0 broke the binary interface of 1.x (see
 * docs/api.md, "ABI 2"); minor versions add and never change. */
#define DLT645API_VERSION_MAJOR 2
#define DLT645API_VERSION_MINOR 0
#define DLT645API_VERSION_PATCH 0
#define DLT645API_VERSION_STRING "2.0.0"

/* Since 2.0. The version of the library loaded at run time, as
 * "MAJOR.MINOR.PATCH" ("2.0.0"): static storage. A program built with a
 * header of an older minor version may compare it with its own
 * DLT645API_VERSION_STRING. */
DLT645API_EXPORT const char* dlt645_version(void);

/* Room to grow. dlt645_value, dlt645_item, dlt645_clock and
 * dlt645_peer_info end in `reserved`, which the library zeroes wherever it
 * fills one of them: a later minor version may give those bytes meaning
 * (a field that reads 0 where older libraries left it), without changing
 * the structures' size or the place of any field. Callers neither read
 * meaning into them nor rely on their values. */
#define DLT645API_RESERVED 8

/* ------------------------------------------------------------------------
 * Errors: 0 is success, every failure a negative code. */

enum dlt645_error {
  DLT645_OK = 0,
  DLT645_EARG = -1,      /* a bad argument: address, identifier, setting */
  DLT645_ETIMEOUT = -2,  /* no reply within the first-byte timeout */
  DLT645_EGAP = -3,      /* silence between bytes past the byte-gap timeout */
  DLT645_EBOUND = -4,    /* the exchange bound passed (line never quiet, or
                            a device that does not take the request) */
  DLT645_ECHECKSUM = -5, /* a frame with a wrong check sum */
  DLT645_EFRAME = -6,    /* a frame that cannot be taken apart, or a value
                            field of the wrong width */
  DLT645_EABNORMAL = -7, /* the meter refused: see the meter's error byte */
  DLT645_EHANGUP = -8,   /* the device or the connection is gone */
  DLT645_EIO = -9,       /* a system call failed: see dlt645_errno() */
  DLT645_ENOTBCD = -10,  /* a value digit that is not decimal */
  DLT645_ENOTCONN = -11, /* not connected (or no longer: after a hang-up) */
  DLT645_EUNKNOWN = -12, /* an identifier the dictionary does not hold */
  DLT645_ERS485 = -13,   /* the port has no kernel RS-485 mode */
  /* Since 1.1: */
  DLT645_EVALUE = -14,   /* a date or time that cannot be (month 13, the
                            30th of February, 24:00:00) */
  DLT645_ENOTOURS = -15, /* frames heard, none from the addressed meter
                            (other meters, replies to other questions) */
  DLT645_ENOHOST = -16,  /* the host name of tcp://HOST:PORT does not
                            resolve */
  DLT645_EPORT = -17,    /* tcp:// without a port, or one outside 1 to
                            65535 */
  DLT645_EABSENT = -18,  /* a member of a block that the meter's block
                            reply did not hold */
  DLT645_ESILENT = -19,  /* not asked: the meter has stayed silent on this
                            identifier; asked again every 16th list read */
  /* Since 1.2: */
  DLT645_ENOPEER = -20, /* listen://: no DTU connected, or its connection
                           went away during the exchange */
  /* Since 1.3: */
  DLT645_ECANCELED = -21, /* the context's cancel descriptor was readable
                             (see dlt645_set_cancel_fd) */
  /* Since 2.0: */
  DLT645_EBUSY = -22,       /* the context is in use: a call on another thread
                               has not returned yet, or an operation started
                               with dlt645_start_... is in progress */
  DLT645_EINPROGRESS = -23, /* the operation goes on: drive it with
                               dlt645_advance */
  DLT645_EBABBLE = -24,     /* the line never fell quiet: it sent far more than
                               any reply, faster than it was read, and no reply
                               of the addressed meter was among it */
  DLT645_ECHAIN = -25,      /* follow-up frames past the longest record the
                               dictionary knows: a chain without end */
  DLT645_ECOLLISION = -26   /* replies of several meters: a request to the
                               wildcard drew more than one, or a scan met
                               replies to every address of a range */
};

/* A sentence for a code: "timeout: no reply", "silence between bytes". */
DLT645API_EXPORT const char* dlt645_strerror(int code);
/* A short stable name for a code, for logs, labels and JSON: "timeout",
 * "gap", "bound", "check-sum", "bad-frame", "abnormal", "hang-up", "io",
 * "not-bcd", "not-connected", "unknown", "rs485", "argument", "bad-date",
 * "not-ours", "host", "port", "absent", "silent", "no-peer", "canceled",
 * "busy", "in-progress", "babbling", "endless-chain", "collision";
 * "ok" for 0. */
DLT645API_EXPORT const char* dlt645_error_name(int code);
/* Since 2.0: the meter's error byte (meter_error, dlt645_meter_error) of
 * an abnormal reply that carried none (a data length of 0): not a byte
 * with no bit set. */
#define DLT645_NO_ERROR_BYTE (-1)
/* The meter's error byte of an abnormal reply, decoded: "no requested
 * data", "password wrong or not authorised", "other error", ...; for a
 * byte with several bits set, the text of the first in that order
 * (dlt645_describe names them all); "no error byte came" for
 * DLT645_NO_ERROR_BYTE. */
DLT645API_EXPORT const char* dlt645_meter_error_text(int error_byte);
/* The whole reason in one line into buf (always terminated): the code's
 * sentence, with every bit of the meter's error byte and the byte itself
 * for DLT645_EABNORMAL ("abnormal reply: no requested data, password
 * wrong or not authorised (error byte 0x06)"; "abnormal reply: no error
 * byte came" for DLT645_NO_ERROR_BYTE) and the system's text for
 * DLT645_EIO. Returns buf. */
DLT645API_EXPORT char* dlt645_describe(int code, int meter_error, int sys_errno,
                                       char* buf, size_t len);

/* ------------------------------------------------------------------------
 * The dictionary: every identifier the library can decode. */

enum dlt645_kind {
  DLT645_NUMBER = 0, /* number (and text: the number with its decimals) */
  DLT645_TEXT = 1,   /* text: a date "2026-12-21" (number: the weekday,
                        0 = Sunday), a time "01:02:03", 12 digits */
  DLT645_DEMAND = 2  /* number (kW) and text: when it was reached,
                        "2026-12-21 01:02"; "" and 0 when the meter has
                        none recorded (an all-zero record) */
};

typedef struct {
  uint32_t di;        /* DI3 DI2 DI1 DI0, DI3 in the top byte: 0x02010100 */
  const char* name;   /* "voltage-a"; stable */
  const char* format; /* as the standard writes it: "XXX.X" */
  const char* unit;   /* "V"; "" for none */
  int bytes;          /* width of the field on the line */
  int decimals;       /* digits after the point */
  int is_signed;      /* bit 7 of the most significant byte is a sign */
  int kind;           /* enum dlt645_kind */
  uint32_t reserved[DLT645API_RESERVED]; /* zero; see DLT645API_RESERVED */
} dlt645_item;

/* Entries in identifier order, 0 to dlt645_dictionary_size() - 1. */
DLT645API_EXPORT size_t dlt645_dictionary_size(void);
DLT645API_EXPORT int dlt645_dictionary_item(size_t index, dlt645_item* out);
/* By name ("voltage-b"), by one of the seven names of the compatibility
 * library ("voltage" is voltage-a), or by 8 hexadecimal digits DI3 first
 * ("02010200"). DLT645_OK, or DLT645_EUNKNOWN. */
DLT645API_EXPORT int dlt645_lookup(const char* name, dlt645_item* out);
/* The seven names of the compatibility library, in its item order (index
 * 0 is item 1, energy): *name and *di of one. DLT645_OK, or DLT645_EARG
 * past the last. */
DLT645API_EXPORT int dlt645_alias(size_t index, const char** name,
                                  uint32_t* di);
/* An identifier with FF in DI1 or DI0 that reads a family of the
 * dictionary in one exchange (0x0201FF00: voltage A, B, C): 1, else 0. */
DLT645API_EXPORT int dlt645_is_block(uint32_t di);

/* ------------------------------------------------------------------------
 * A line and its settings.
 *
 * Busy contexts. Every function that uses or changes a context's line or
 * settings (connecting and closing, reads, scans, waits, every setter)
 * takes the context for the length of the call; one called meanwhile from
 * another thread (or from the context's own trace or scan callback) does
 * nothing and returns DLT645_EBUSY at once, a read with out[0] (and a list
 * read with every out[i]) saying so too. So do they all, setters included,
 * from the moment an operation is started (dlt645_start_...) until it
 * ends: a started operation goes on with the settings it began with, and
 * they change between operations only. The getters, dlt645_errno,
 * dlt645_meter_error, dlt645_exchanges and dlt645_peer only read and do
 * not take it: from another thread, they may see a value from before or
 * after a change in progress. EBUSY is a programming error to be fixed (one
 * context per thread at a time), not a state to wait out in a loop. */

typedef struct dlt645_ctx dlt645_ctx;

/* A context for "/dev/..." (any path) or "tcp://HOST:PORT" (HOST a name,
 * an IPv4 address or [an IPv6 address]). Nothing is opened yet. NULL with
 * errno EINVAL for a NULL or empty device, ENOMEM without memory. */
DLT645API_EXPORT dlt645_ctx* dlt645_new(const char* device);
/* Closes the line and frees the context. NULL is allowed. */
DLT645API_EXPORT void dlt645_free(dlt645_ctx* ctx);

/* The limits of the settings, as the setters below check them (since
 * 2.0), for a program that checks what its user gives before setting it
 * and names the range in its message. Each stands beside its setter. */

/* Serial line settings, taken at the next dlt645_connect. Speed 1200,
 * 2400 (the default), 4800, 9600, 19200, 38400, 57600, 115200, 230400 or
 * 460800 bit/s; parity 'E' (the default), 'O' or 'N'; always 8 data bits
 * and 1 stop bit. DLT645_EARG for another value. */
DLT645API_EXPORT int dlt645_set_baud(dlt645_ctx* ctx, int baud);
DLT645API_EXPORT int dlt645_set_parity(dlt645_ctx* ctx, char parity);
/* Kernel RS-485 mode (TIOCSRS485): RTS on while sending, with the delays
 * before and after sending in ms (0 to DLT645_MAX_RS485_DELAY_MS). Off by
 * default; most USB adapters switch direction themselves. With it on,
 * dlt645_connect fails with DLT645_ERS485 on a port whose driver lacks the
 * mode. */
#define DLT645_MAX_RS485_DELAY_MS 1000
DLT645API_EXPORT int dlt645_set_rs485(dlt645_ctx* ctx, int enable,
                                      int delay_before_ms, int delay_after_ms);
/* Since 2.0: the settings as they stand (the defaults on a new context).
 * dlt645_get_rs485 returns enable and writes the delays where the
 * pointers are not NULL. */
DLT645API_EXPORT int dlt645_get_baud(const dlt645_ctx* ctx);
DLT645API_EXPORT char dlt645_get_parity(const dlt645_ctx* ctx);
DLT645API_EXPORT int dlt645_get_rs485(const dlt645_ctx* ctx,
                                      int* delay_before_ms,
                                      int* delay_after_ms);

/* Timeouts of every exchange, in ms: to the first byte after the request
 * has left (default 500), between bytes (default 500), and the bound of
 * the whole exchange, the request's writing included. Each from 1 to
 * DLT645_MAX_TIMEOUT_MS (60000); the bound no shorter than the other two,
 * or (and the default) DLT645_BOUND_AUTO: then each exchange's bound is
 * what the slowest lawful exchange takes, the quiet line before the
 * request, the request's line time, the first byte within its timeout and
 * every byte of the reply expected (the longest frame where its length is
 * not known) within the byte gap, at most DLT645_MAX_TIMEOUT_MS: a slow
 * meter whose every byte keeps within the gap is never cut, however long
 * its whole reply takes. */
#define DLT645_BOUND_AUTO 0
#define DLT645_MAX_TIMEOUT_MS 60000
DLT645API_EXPORT int dlt645_set_timeouts(dlt645_ctx* ctx, int first_byte_ms,
                                         int byte_gap_ms, int exchange_ms);
/* The TCP connect timeout in ms (default 3000, 1 to DLT645_MAX_TIMEOUT_MS). */
DLT645API_EXPORT int dlt645_set_connect_timeout(dlt645_ctx* ctx, int ms);
/* Wake-up bytes 0xFE sent before each request: 0 to DLT645_MAX_PREAMBLE
 * (default 4). */
#define DLT645_MAX_PREAMBLE 4
DLT645API_EXPORT int dlt645_set_preamble(dlt645_ctx* ctx, int count);
/* Since 2.0: as set. dlt645_get_timeouts writes where the pointers are
 * not NULL. */
DLT645API_EXPORT void dlt645_get_timeouts(const dlt645_ctx* ctx,
                                          int* first_byte_ms, int* byte_gap_ms,
                                          int* exchange_ms);
DLT645API_EXPORT int dlt645_get_connect_timeout(const dlt645_ctx* ctx);
DLT645API_EXPORT int dlt645_get_preamble(const dlt645_ctx* ctx);

/* Called with every frame sent (sent = 1, from the first wake-up byte) and
 * received (sent = 0, from its start byte; also frames passed over, and a
 * frame cut short as far as it came), on the calling thread, during the
 * call (for a started operation, in dlt645_advance: the trace set when it
 * was started). NULL turns it off. DLT645_OK, or DLT645_EBUSY (since 2.0
 * it returns a code). */
typedef void (*dlt645_trace_fn)(void* user, int sent,
                                const unsigned char* frame, size_t len);
DLT645API_EXPORT int dlt645_set_trace(dlt645_ctx* ctx, dlt645_trace_fn fn,
                                      void* user);
/* Since 2.0: the function set (NULL for none), and its user pointer into
 * *user where user is not NULL. */
DLT645API_EXPORT dlt645_trace_fn dlt645_get_trace(const dlt645_ctx* ctx,
                                                  void** user);

/* Opens the line: the serial device in raw mode with the settings above,
 * or the TCP connection within the connect timeout. DLT645_OK; DLT645_EIO
 * (dlt645_errno: ENOENT, ENOTTY, ECONNREFUSED, ...), DLT645_ETIMEOUT (TCP),
 * DLT645_ENOHOST (a host name that does not resolve), DLT645_EPORT (no
 * port, or one outside 1 to 65535), DLT645_EARG (a tcp:// text that is
 * not HOST:PORT), DLT645_ERS485. A context already connected is closed
 * and opened again. */
DLT645API_EXPORT int dlt645_connect(dlt645_ctx* ctx);
/* Closes the line; dlt645_connect may open it again. DLT645_OK, or
 * DLT645_EBUSY with the line left open (since 2.0 it returns a code). */
DLT645API_EXPORT int dlt645_close(dlt645_ctx* ctx);
DLT645API_EXPORT int dlt645_is_connected(const dlt645_ctx* ctx);
/* The errno of the last DLT645_EIO of this context. */
DLT645API_EXPORT int dlt645_errno(const dlt645_ctx* ctx);
/* The meter's error byte of the last DLT645_EABNORMAL of this context. */
DLT645API_EXPORT int dlt645_meter_error(const dlt645_ctx* ctx);

/* ------------------------------------------------------------------------
 * Reading. An address is 12 hexadecimal digits, most significant byte
 * first ("000000123456"), each byte in decimal digits or AA, which any
 * meter answers for that byte: AAAAAAAAAAAA is answered by every meter on
 * the line (use it where there is one), AAAAAAAAAA56 by the meters whose
 * address ends in 56. The broadcast address 999999999999, which no meter
 * answers, and bytes that are neither decimal nor AA are refused with
 * DLT645_EARG before anything is sent. After DLT645_EHANGUP the line is
 * closed and every read fails with DLT645_ENOTCONN until dlt645_connect.
 *
 * Every exchange waits for the reply of the addressed meter to the
 * question asked: bytes that do not begin a frame, a false start (a 0x68
 * that begins none, a frame with a wrong check sum or end code) and
 * frames that answer something else are passed over, and the search goes
 * on from the byte after a false start within the same limits. A wrong
 * check sum or end code is reported (DLT645_ECHECKSUM, DLT645_EFRAME)
 * only when no good reply followed before the line fell silent; frames of
 * other meters alone give DLT645_ENOTOURS. After an exchange that got no
 * reply, the next request that a late reply could seem to answer (to the
 * same meter, or through AA bytes) goes out once the line has been quiet
 * for the byte-gap timeout (within that exchange's bound), and what
 * arrived meanwhile is dropped: a late reply is never taken for the next
 * one. */

typedef struct {
  uint32_t di;      /* the identifier */
  const char* name; /* its dictionary name; static storage */
  const char* unit; /* "" for none; static storage */
  int decimals;
  int kind;        /* enum dlt645_kind */
  double number;   /* see enum dlt645_kind */
  char text[32];   /* see enum dlt645_kind; "" on an error, except (since
                      2.1) DLT645_ENOTOURS: the address of the meter whose
                      frame came instead ("000000000002"), where one did */
  int error;       /* DLT645_OK, or why this value could not be read */
  int meter_error; /* the meter's error byte, for DLT645_EABNORMAL */
  int sys_errno;   /* errno, for DLT645_EIO */
  uint32_t reserved[DLT645API_RESERVED]; /* zero; see DLT645API_RESERVED */
} dlt645_value;

/* Reads one identifier of the dictionary, or a block of them, following
 * the meter's follow-up frames until the last one. Writes the value (a
 * block: every member the dictionary knows, in order; a member whose
 * digits are not decimal, whose date cannot be, or that the reply did not
 * hold has its own error: DLT645_ENOTBCD, DLT645_EVALUE, DLT645_EABSENT;
 * whole fields after the known members, a meter with more tariffs, are
 * ignored) into out[0 .. max-1].
 *
 * Returns the number of values the identifier has: 1 for a single one,
 * the block's member count for a block, or an error code.
 *
 *   !!! Since 2.0, as snprintf: when a block has more members than max,
 *   !!! the first max are written and the return is the full count, ABOVE
 *   !!! max. Loop to min(n, max), and call again with room for n values
 *   !!! to have them all.
 *
 * Whenever max >= 1 (and out is not NULL), out[0].error holds the result:
 * DLT645_OK or the value's own error, or the code returned (a bad
 * argument, DLT645_ENOTCONN, a line error, DLT645_EBUSY, ...) with the
 * meter's error byte for DLT645_EABNORMAL and errno for DLT645_EIO; di is
 * the identifier asked for, name its dictionary name ("" for a block or an
 * identifier the dictionary lacks). */
DLT645API_EXPORT int dlt645_read(dlt645_ctx* ctx, const char* address,
                                 uint32_t di, dlt645_value* out, size_t max);

/* Reads n identifiers of the dictionary (not blocks) of one meter with as
 * few exchanges as the meter allows, and every value it can:
 *   - Members of one block are read in one exchange. Where the meter
 *     refuses a block (an abnormal reply, a reply we cannot take apart) or
 *     stays silent on it, they are read one by one, and the context
 *     remembers that for the meter.
 *   - Silence is one identifier's until proven the meter's: a request that
 *     draws no reply (or frames of others only) is followed by the next
 *     one of the list, and if that draws none either, by the last
 *     identifier the meter answered (in this call or an earlier one; for a
 *     meter never heard, the next of the list). An answer proves the
 *     silence was the identifiers'. One proven silent in 2 list reads in a
 *     row (a lost request is not a missing value) is remembered for the
 *     meter and not asked again until its 16th list read after
 *     (DLT645_ESILENT meanwhile; silent again then, it stays so), so a
 *     meter that lacks one costs no timeout per cycle after the second,
 *     and one that gains it is read again. When that too draws nothing, the
 *     meter is silent: the values not yet read get DLT645_ETIMEOUT without
 *     exchanges, and nothing is remembered. A dead meter thus costs at
 *     most 3 timeouts per call, each after the request's retries (see
 *     dlt645_set_retries: 6 exchanges with the default retry).
 *   - Once the line fails (hang-up, I/O error, the exchange bound), the
 *     values not yet read get that error without further exchanges.
 * out[i] is the value of dis[i] or its error. What a context remembers is
 * bounded: 1024 meters (beyond, the one read longest ago is forgotten),
 * and per meter 256 identifiers (every block family of the dictionary
 * fits; beyond, the oldest silent one is forgotten first). Returns how
 * many values were read, or DLT645_EARG for a bad address,
 * DLT645_ENOTCONN, or DLT645_EBUSY (every out[i] too). */
DLT645API_EXPORT int dlt645_read_list(dlt645_ctx* ctx, const char* address,
                                      const uint32_t* dis, size_t n,
                                      dlt645_value* out);

/* Reads the address of the single meter on the line (a request to the
 * wildcard address) into address, len bytes: 12 digits and a zero, so len
 * at least 13 (DLT645_EARG for less, nothing sent). It listens for the
 * whole first-byte timeout after the request, however soon the reply
 * comes: DLT645_ECOLLISION (since 2.0) when more than one meter answered
 * (a second reply within that time, or a reply whose frame and value name
 * different addresses), a garbled frame's code when replies arrived at
 * once. DLT645_OK or an error code; address is untouched on an error.
 * Since 2.0 with len.
 *
 * The wildcard on a shared line. Every meter answers the wildcard address
 * (and an abbreviated one that fits it), all at once: on RS-485 their
 * bytes arrive ANDed together. Mostly that is a frame with a wrong check
 * sum, but it can be a frame with a right one whose value none of the
 * meters holds; no check can tell it from a real reply. Read by the
 * wildcard only on a line with one meter; elsewhere learn the address
 * (this function, which reports the collisions it can see, or dlt645_scan)
 * and read by it. */
DLT645API_EXPORT int dlt645_read_address(dlt645_ctx* ctx, char* address,
                                         size_t len);

/* Since 1.1. DLT645_OK for an address a read may go to (see above),
 * DLT645_EARG for another text. Nothing is sent. */
DLT645API_EXPORT int dlt645_check_address(const char* address);

/* Since 1.1. Finds every meter on a multi-drop line (probes are not
 * retried: most of them meet silence). One read-address
 * request to the wildcard first; where several meters answer (their
 * replies collide: garbage, a wrong check sum, a frame that does not
 * survive a check, or more than one reply within the probe's wait), a
 * search by abbreviated addresses follows: the lowest address byte over
 * 00 to 99 with the higher bytes AA, one byte further down wherever
 * replies collide again, down to the last byte. A probe asks for the
 * communication address (0x04000401); its reply is taken from the meter
 * its frame names, refused or not, and every address found is confirmed
 * by what the meter answers at that exact address (its address, its
 * refusal, or where it is silent on that, the read-address function)
 * before it is reported. A probe listens for its whole wait, however soon
 * a reply comes. The wait is the first-byte timeout; left at its default
 * on a serial line, it is derived from the speed instead: 36 ms for a
 * meter's turnaround and an adapter's latency, and one character's time
 * (41 ms at 2400 bit/s, 38 ms at 9600), the byte gap no longer than that.
 * The callback hears of each event as it happens, with the address (the
 * probe's, the range's for DLT645_SCAN_GAVE_UP, the meter's for
 * DLT645_SCAN_FOUND). Returns how many meters were found, or an error code
 * when the line fails, and DLT645_ECOLLISION when every value of an
 * address byte drew replies that were not one meter's (a meter that
 * answers every address, say): the scan ends there. A collision that
 * happens to form one meter's frame exactly (every byte of one reply bit
 * for bit within the other's) cannot be told from that meter alone. To
 * end a scan early (once enough meters are found), make the cancel
 * descriptor readable from the callback: it returns DLT645_ECANCELED. */
enum dlt645_scan_event {
  DLT645_SCAN_PROBE = 0,     /* a request to `address` goes out */
  DLT645_SCAN_COLLISION = 1, /* replies to `address` collided: searching the
                                next byte down (none at a whole address:
                                meters sharing it) */
  DLT645_SCAN_FOUND = 2,     /* a meter, confirmed, at `address` */
  DLT645_SCAN_GAVE_UP = 3    /* since 2.0: every address of the range
                                `address` drew replies that were not one
                                meter's: the scan ends (DLT645_ECOLLISION) */
};
typedef void (*dlt645_scan_fn)(void* user, int event, const char* address);
DLT645API_EXPORT int dlt645_scan(dlt645_ctx* ctx, dlt645_scan_fn fn,
                                 void* user);

/* ------------------------------------------------------------------------
 * Since 1.2: editions, pacing and retries, meter clocks, DTUs that dial in.
 *
 * Editions. A 1997 meter speaks the same frames as a 2007 one (address,
 * 0x33 offset, check sum, wake-up bytes, 8E1) with other functions (read
 * 0x01, answered 0x81, 0xA1 with a follow-up frame, 0xC1 abnormal; 0x02
 * fetches the follow-up) and two-byte identifiers (DI1 DI0; 0xB611 is
 * voltage A). Its dictionary has its own identifiers and formats under the
 * names both editions share where the quantity exists ("voltage-a" is
 * 0x02010100 in 2007 and 0xB611 in 1997, "XXX.X" against "XXX"); in
 * 1997 "max-demand-forward" is the number alone (kW) and
 * "max-demand-forward-time" its time. Hexadecimal names are 8 digits in
 * 2007, 4 in 1997. A context reads in one edition at a time, 2007 until
 * dlt645_set_edition says otherwise; to read a mixed bus through one
 * context, set the edition before each meter's reads (what a list read
 * remembers of a meter is kept by address, whatever the edition). The
 * 1997 edition has no read-address function: there dlt645_read_address
 * and dlt645_scan read the date (0xC010) and take the address from the
 * reply's frame. */

enum dlt645_edition { DLT645_EDITION_1997 = 1997, DLT645_EDITION_2007 = 2007 };

/* The dictionary of an edition: as dlt645_dictionary_size,
 * dlt645_dictionary_item, dlt645_lookup and dlt645_is_block (which are
 * those of 2007). DLT645_EARG (or 0) for another edition. */
DLT645API_EXPORT size_t dlt645_edition_dictionary_size(int edition);
DLT645API_EXPORT int dlt645_edition_dictionary_item(int edition, size_t index,
                                                    dlt645_item* out);
DLT645API_EXPORT int dlt645_edition_lookup(int edition, const char* name,
                                           dlt645_item* out);
DLT645API_EXPORT int dlt645_edition_is_block(int edition, uint32_t di);

/* The edition of the requests this context sends from now on, and of the
 * identifiers its reads take and report. DLT645_EARG for another value. */
DLT645API_EXPORT int dlt645_set_edition(dlt645_ctx* ctx, int edition);
DLT645API_EXPORT int dlt645_get_edition(const dlt645_ctx* ctx);

/* Pacing: the line is quiet at least `ms` between the end of a reply (or
 * of the last silence) and the next request, 0 to DLT645_MAX_PAUSE_MS
 * (10000). By default (DLT645_PAUSE_AUTO) no pause before a 2007 request
 * and DLT645_AUTO_PAUSE_1997_MS (100 ms) before a 1997 one, as older
 * meters drop a request that comes too soon. */
#define DLT645_PAUSE_AUTO (-1)
#define DLT645_MAX_PAUSE_MS 10000
#define DLT645_AUTO_PAUSE_1997_MS 100
DLT645API_EXPORT int dlt645_set_pause(dlt645_ctx* ctx, int ms);
DLT645API_EXPORT int dlt645_get_pause(const dlt645_ctx* ctx);

/* Retries: a request that drew no reply at all (DLT645_ETIMEOUT, or
 * DLT645_ENOTOURS: frames of others only) is sent again up to `count`
 * times, 0 to DLT645_MAX_RETRIES (default 1), each with its own timeouts,
 * before its read fails. An abnormal reply, a frame cut short or garbled,
 * and a line error are never retried. Every attempt counts in
 * dlt645_exchanges. */
#define DLT645_MAX_RETRIES 5
DLT645API_EXPORT int dlt645_set_retries(dlt645_ctx* ctx, int count);
DLT645API_EXPORT int dlt645_get_retries(const dlt645_ctx* ctx);

/* A meter's clock as the meter reads it (its local time), and when it
 * was read. */
typedef struct {
  int year;    /* 2000 to 2099 */
  int month;   /* 1 to 12 */
  int day;     /* 1 to 31 */
  int weekday; /* 0 (Sunday) to 6, as the meter keeps it */
  int hour, minute, second;
  /* CLOCK_REALTIME, in seconds since the epoch, at the midpoint of the
   * exchange that read the time of day: the meter's clock stood between
   * hh:mm:ss and one second later then. */
  double read_at;
  uint32_t reserved[DLT645API_RESERVED]; /* zero; see DLT645API_RESERVED */
} dlt645_clock;

/* Reads a meter's date and time (2007: 0x04000101 and 0x04000102; 1997:
 * 0xC010 and 0xC011), the date read again when the time is within the
 * first seconds of a day. DLT645_OK, or the code of the read that failed
 * (DLT645_EVALUE for a date or time that cannot be). */
DLT645API_EXPORT int dlt645_read_clock(dlt645_ctx* ctx, const char* address,
                                       dlt645_clock* out);

/* Broadcast time setting: function 0x08 to 999999999999 with `when` (the
 * fields tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec, as the
 * meters' local time; years 2000 to 2099), no reply awaited; the same
 * frame for both editions. Meters usually take it only within a bounded
 * correction per day. The frame is sent once, within the exchange bound,
 * after the pause; dlt645_exchanges counts it. DLT645_OK, DLT645_EARG for
 * a time outside those years, or a line error. */
struct tm;
DLT645API_EXPORT int dlt645_broadcast_time(dlt645_ctx* ctx,
                                           const struct tm* when);

/* DTUs that dial in. For "listen://HOST:PORT" (HOST an address to listen
 * on, a name, or [an IPv6 address]; 0.0.0.0 for every IPv4 interface;
 * PORT 1 to 65535), dlt645_connect listens there (DLT645_EIO with
 * dlt645_errno EADDRINUSE for a port taken), and the line is the one
 * accepted connection: a DTU that connects (and, where a registration text
 * is set, sends it first) becomes the line, replacing the one before,
 * which is closed (a DTU keeps one connection; a new one means the old is
 * dead). Connections are taken before each read's first request and
 * before any request that follows one that failed, between operations on
 * a context an event loop drives (its descriptor watches the listener),
 * and in dlt645_wait_peer; without one, a read fails at once with
 * DLT645_ENOPEER, nothing sent, and
 * a connection that goes away makes the exchange DLT645_ENOPEER too, the
 * context staying connected (listening) for the next DTU. */

/* The text a DTU sends first on each connection (up to
 * DLT645_MAX_PEER_TEXT, 64 bytes, no NUL); what it sends with it is
 * dropped. A connection that sends anything else, or not all of it within
 * 10 s, is closed and counted as refused; at most 8 wait at once, and
 * one more closes the oldest (refused too). NULL or "" for none (the
 * default): every connection is taken at once. Taken at the next
 * dlt645_connect. DLT645_OK, or DLT645_EARG for a longer text. */
#define DLT645_MAX_PEER_TEXT 64
DLT645API_EXPORT int dlt645_set_registration(dlt645_ctx* ctx, const char* text);
/* Since 2.0: the registration text as set ("" for none), in the
 * context's storage until the next dlt645_set_registration or
 * dlt645_free. */
DLT645API_EXPORT const char* dlt645_get_registration(const dlt645_ctx* ctx);
/* The text a DTU sends between exchanges to keep its connection (up to
 * DLT645_MAX_PEER_TEXT bytes, no NUL): dropped wherever it stands between
 * frames, also while a reply is awaited (it is no reply's first byte),
 * never taken for a meter's bytes; a frame's bytes are never matched
 * against it. NULL or "" for none (the default). Taken at the next
 * dlt645_connect. DLT645_OK, or DLT645_EARG for a longer text. */
DLT645API_EXPORT int dlt645_set_heartbeat(dlt645_ctx* ctx, const char* text);
/* Since 2.0: the heartbeat text as set, as dlt645_get_registration. */
DLT645API_EXPORT const char* dlt645_get_heartbeat(const dlt645_ctx* ctx);

/* Since 2.0. The peers a listen:// context takes: addresses and networks,
 * IPv4 or IPv6, "ADDRESS" or "ADDRESS/PREFIX" ("192.0.2.7",
 * "10.0.0.0/8", "2001:db8::/32"), separated by commas or spaces, at most
 * DLT645_MAX_ALLOW_FROM (16) of them in DLT645_MAX_ALLOW_FROM_TEXT (1024)
 * bytes of text. A connection from any other address is closed as it is
 * accepted, before its registration, and counted
 * (dlt645_peer_info.not_allowed). A registration text is an identifier,
 * not a secret: this is the rule that keeps strangers off the bus. NULL
 * or "" for any peer (the default). Taken at the next dlt645_connect.
 * DLT645_OK, or DLT645_EARG for a text that is not such a list. */
#define DLT645_MAX_ALLOW_FROM 16
#define DLT645_MAX_ALLOW_FROM_TEXT 1024
DLT645API_EXPORT int dlt645_set_allow_from(dlt645_ctx* ctx, const char* list);
/* Since 2.0: the list as set ("" for any peer), in the context's storage
 * until the next dlt645_set_allow_from or dlt645_free. */
DLT645API_EXPORT const char* dlt645_get_allow_from(const dlt645_ctx* ctx);

/* Waits up to timeout_ms (0 to DLT645_MAX_WAIT_PEER_MS, an hour; 0 only
 * takes what is waiting) for a DTU's connection to be the line, taking
 * connections and registrations as they come: DLT645_OK (at once when
 * there is one), DLT645_ETIMEOUT, DLT645_ECANCELED (since 1.3, see
 * dlt645_set_cancel_fd), DLT645_ENOTCONN (not listening), or DLT645_EARG
 * (not a listen:// context, or a timeout outside the range). */
#define DLT645_MAX_WAIT_PEER_MS 3600000
DLT645API_EXPORT int dlt645_wait_peer(dlt645_ctx* ctx, int timeout_ms);

typedef struct {
  int connected;          /* a DTU's connection is the line */
  char peer[64];          /* its address, "192.0.2.7:40112", "[::1]:5000" */
  double since;           /* CLOCK_REALTIME seconds when it became the line */
  unsigned long accepted; /* connections that became the line */
  unsigned long refused;  /* connections closed for their registration */
  char refused_peer[64];  /* the address of the last one closed unused,
                             for any of the reasons counted here */
  /* Since 2.0: connections closed at accept for an address outside
   * dlt645_set_allow_from's list (not_allowed); connections held off
   * (held_off): closed because, while another address held the line,
   * their address came for it less than its hold after its last try (2 s
   * at first, doubling with each try within it to 64 s, 2 s again after
   * 64 s away), so that a peer redialling in a loop cannot keep the DTU
   * off its bus, while the DTU pushed off once dials back and is taken
   * (and one dialling again from its own address always is); and
   * takeovers: connections from another address that replaced a line
   * whose last request had been answered (that line was not dead). */
  uint32_t not_allowed;
  uint32_t held_off;
  uint32_t takeovers;
  uint32_t reserved[DLT645API_RESERVED - 3]; /* zero; see DLT645API_RESERVED */
} dlt645_peer_info;

/* The state of a listen:// context's line as it was last seen (a DTU gone
 * is found at the next read or wait), counted from the last
 * dlt645_connect; all zero while the context is not connected. peer stays
 * that of the last DTU after it has gone. DLT645_OK, or DLT645_EARG for
 * another kind of context (or a NULL out). */
DLT645API_EXPORT int dlt645_peer(const dlt645_ctx* ctx, dlt645_peer_info* out);

/* Exchanges made by this context since it was made: requests sent. 64
 * bits wide since 2.0, so that it does not wrap on a 32-bit system. */
DLT645API_EXPORT uint64_t dlt645_exchanges(const dlt645_ctx* ctx);

/* ------------------------------------------------------------------------
 * Since 1.3: cutting waits short.
 *
 * A descriptor the caller owns (an eventfd, the read end of a pipe) that
 * the context polls beside its line in every wait: the TCP connect, a
 * request's writing, the pause and the quiet line before a request, the
 * reply, the waits of a listen:// line and dlt645_wait_peer. While it is
 * readable, a call that would wait returns DLT645_ECANCELED at once (a
 * request in progress is abandoned: the next one waits for a quiet line,
 * as after a timeout), and a read or broadcast that has not begun sends
 * nothing; a list read gives the values not yet read DLT645_ECANCELED
 * without exchanges. The library never reads, writes or closes it: the
 * caller makes it readable from any thread or from a signal handler
 * (write() is async-signal-safe), and drains it to use the context
 * again; the context stays connected. One descriptor may serve many
 * contexts, and an event loop may poll it as well. -1 (the default) for
 * none. Set it as the other settings, on the thread that uses the
 * context. DLT645_OK, or DLT645_EARG for a descriptor that is not open
 * (or below -1). */
DLT645API_EXPORT int dlt645_set_cancel_fd(dlt645_ctx* ctx, int fd);
/* The descriptor set, or -1. */
DLT645API_EXPORT int dlt645_get_cancel_fd(const dlt645_ctx* ctx);

/* ------------------------------------------------------------------------
 * Since 2.0: operations an event loop drives.
 *
 * Each operation below may be started instead of called: it does what it
 * can at once and returns DLT645_EINPROGRESS when it has to wait, or
 * ends at once with the result the blocking call returns (DLT645_EBUSY
 * while another operation of the context is in progress). The caller
 * then watches the context's descriptor (dlt645_get_fd, readable when
 * there is work) and its timeout (dlt645_get_timeout), and calls
 * dlt645_advance when either comes, until that returns something else
 * than DLT645_EINPROGRESS: the operation's result, its outputs written.
 * The output buffers and identifier lists passed must stay valid until
 * then. The blocking calls are these operations, run to their end: both
 * ways behave alike, cancel descriptor included.
 *
 *   if (dlt645_start_read(ctx, addr, di, &v, 1) == DLT645_EINPROGRESS) {
 *     struct pollfd p = {dlt645_get_fd(ctx), POLLIN, 0};
 *     int rc;
 *     do poll(&p, 1, dlt645_get_timeout(ctx));
 *     while ((rc = dlt645_advance(ctx)) == DLT645_EINPROGRESS);
 *   }
 */
DLT645API_EXPORT int dlt645_start_connect(dlt645_ctx* ctx);
DLT645API_EXPORT int dlt645_start_read(dlt645_ctx* ctx, const char* address,
                                       uint32_t di, dlt645_value* out,
                                       size_t max);
DLT645API_EXPORT int dlt645_start_read_list(dlt645_ctx* ctx,
                                            const char* address,
                                            const uint32_t* dis, size_t n,
                                            dlt645_value* out);
DLT645API_EXPORT int dlt645_start_read_clock(dlt645_ctx* ctx,
                                             const char* address,
                                             dlt645_clock* out);
DLT645API_EXPORT int dlt645_start_broadcast_time(dlt645_ctx* ctx,
                                                 const struct tm* when);
DLT645API_EXPORT int dlt645_start_wait_peer(dlt645_ctx* ctx, int timeout_ms);

/* An epoll descriptor of the context's own, the same from dlt645_new to
 * dlt645_free (which closes it; never close it yourself), readable
 * (POLLIN) when dlt645_advance has work. It holds what the operation in
 * progress waits for: the line (for input, or for room to write), a TCP
 * connect's completion, a listen:// listener and the connections still to
 * register, the cancel descriptor. Between operations it holds nothing,
 * so stray input on an idle line wakes no one, except on a connected
 * listen:// context, whose listener (and registrations) it keeps, so that
 * DTUs are taken between operations. Resolving a tcp:// host name at
 * dlt645_start_connect may block in the resolver; an address never does. */
DLT645API_EXPORT int dlt645_get_fd(const dlt645_ctx* ctx);
/* Milliseconds until dlt645_advance is due without an event, rounded up
 * (once that many have passed, it is), 0 for at once, -1 for none. */
DLT645API_EXPORT int dlt645_get_timeout(const dlt645_ctx* ctx);
/* Does what can be done now, never waiting: DLT645_EINPROGRESS, or the
 * operation's result. With no operation in progress it takes DTUs that
 * have dialled in (listen://) and returns DLT645_OK. */
DLT645API_EXPORT int dlt645_advance(dlt645_ctx* ctx);
/* Ends the operation in progress now: nothing more is sent, and the next
 * request waits for a quiet line, as after a timeout. Its outputs may be
 * partly written. Nothing for a context without one. */
DLT645API_EXPORT void dlt645_abandon(dlt645_ctx* ctx);

#ifdef __cplusplus
}
#endif

#endif
