// SPDX-License-Identifier: Apache-2.0
// dlt645.h - read one measured value from a DL/T 645-2007 electricity meter.
//
// The library exports a single function, readItem645. Each call opens the
// serial device, configures it for 8 data bits, even parity and one stop bit
// at the requested speed, sends one read-data request, takes the reply apart,
// closes the device and returns the value as a float.
//
// Items and units (the meter's format in brackets; power comes in kW and
// kvar and is returned in W and var):
//   1  combined active energy, total, current period  kWh   (XXXXXX.XX)
//   2  phase A current                                A     (XXX.XXX)
//   3  phase A voltage                                V     (XXX.X)
//   4  phase A active power, instantaneous            W     (XX.XXXX)
//   5  phase A power factor                           none  (X.XXX)
//   6  grid frequency                                 Hz    (XX.XX)
//   7  phase A reactive power, instantaneous          var   (XX.XXXX)
// Energy, current, power, power factor and frequency carry the sign the
// meter sends (bit 7 of the most significant value byte). The voltage
// converts three bytes of its two-byte field: it has a sign only where a
// meter sends a non-standard three-byte field. The value is computed in double
// precision and returned in single precision (79999999 hundredths of a kWh come
// back as 800000.0).
//
// Arguments:
//   item     1 to 7 as above.
//   baud     1200, 2400, 4800, 9600, 115200 or 460800 bit/s; any other value
//            configures 2400 bit/s.
//   address  the meter address as 12 hexadecimal characters, most
//            significant byte first ("000000123456"); upper or lower case.
//            AAAAAAAAAAAA is the wildcard address that any single meter on
//            the line answers. Only the first 12 characters are read, and
//            only their number is checked: a character that is not
//            hexadecimal is taken as it comes.
//   device   the path of the serial device node ("/dev/ttyS1").
//   Both strings are only read; no pointer to them is kept.
//
// Result: the value, or -1.0f on any failure. A genuine reading of exactly
// -1.0 (a power factor of -1.000, for instance) cannot be told apart from a
// failure.
//
// What a caller can rely on:
//   - Every failure returns -1.0f. The reason is written to standard error
//     as text in Chinese (UTF-8), except for two silent failures: an item
//     outside 1 to 7 (the device is still opened and closed, nothing is sent)
//     and a reply of the addressed meter that is not a normal, final answer
//     (an abnormal reply or one that announces follow-up frames).
//   - An address shorter than 12 characters, or a null address or device,
//     fails with a message before any device is opened (the address message
//     stands for this length check).
//   - A value is returned only from a reply whose check sum is correct,
//     whose echoed data identifier is the one requested, whose address
//     matches the requested one (bytes given as AA in the request match any
//     byte) and whose value field holds decimal digits only. A frame that
//     does not answer this question is read whole and passed over, and the
//     search goes on: a late answer to another identifier, a frame from
//     another address whatever its control code, a frame sent by a master
//     (the echo of our own request on a two-wire RS-485 adapter, another
//     master's request). Input left on the line is dropped when the port is
//     opened; a stale frame that arrives after that with the same address
//     and identifier cannot be told apart from the answer.
//   - The call waits without using the CPU. It fails once the meter has
//     been silent for more than 510 ms (counted from the moment the request
//     has left the port), at once when the device hangs up or reports end of
//     input, and in any case no call lasts longer than 3 seconds, whatever
//     the line delivers or the device does. The 20-byte request is written
//     without blocking and its leaving the port is awaited within that
//     bound (183 ms of line time at 1200 bit/s); a device that does not
//     take it in time fails with "发送数据帧失败: Connection timed out", or
//     with the short-write message when part of it went out.
//   - The device is opened with O_NOCTTY and O_CLOEXEC (it never becomes the
//     controlling terminal, and it is not inherited across exec) and is
//     closed again before the call returns, on every path. The line settings
//     applied (raw mode, 8E1, the speed) stay on the device afterwards.
//   - Every call writes one attribution line to standard output,
//     "by www.example.com@2023.3\r\n " (without a flush of its own; standard
//     output is flushed when reply bytes arrive).
//
// Threads: calls on different devices may run at the same time from
// different threads; the library's few buffers are per thread. Two calls
// must not use the same device at the same time. The library starts no
// threads, installs no signal handlers and needs no initialisation.
//
// A signal that interrupts the wait does not end it early; the limits above
// still hold.
#ifndef DLT645_H
#define DLT645_H

#define DLT645_API __attribute__((visibility("default")))

DLT645_API float readItem645(int item, int baud, char* address, char* device);

#endif
