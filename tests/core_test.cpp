// SPDX-License-Identifier: Apache-2.0
// The protocol core without any line: value formats and signs through the
// dictionary, names and aliases, blocks, the request codec, and the reply
// parser's verdicts.
//
// Every expected value below (value bytes, frames, check sums, names,
// identifiers) is written out by hand from the protocol's rules and kept in
// these tables as the oracle; none is computed with the code under test.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "dictionary.h"
#include "format.h"
#include "frame.h"
#include "parser.h"

namespace {

using namespace dlt645;
using Bytes = std::vector<uint8_t>;

constexpr Decoded kOk = Decoded::ok;
// A refusal has two grades: not_bcd for a half-byte that is no decimal digit, invalid for decimal
// digits that name no possible date or time. Where a field is both, the tables below expect
// not_bcd, so the digits have to be judged before the calendar.
constexpr Decoded kNotBcd = Decoded::not_bcd;
constexpr Decoded kInvalid = Decoded::invalid;

// "68 56 34" into bytes.
Bytes H(const char* hex) {
  // The digits must stand in whole pairs, with spaces only between pairs. Two characters are taken
  // at a time, so a lone last digit would take the terminator with it and carry c past the end of
  // the string.
  Bytes out;
  for (const char* c = hex; *c != '\0';) {
    if (*c == ' ') {
      ++c;
      continue;
    }
    // stoi in base 16 turns "68" into 104. It throws when the pair does not begin with a hex
    // digit, so such a typing error in a table ends the test instead of giving a wrong byte.
    out.push_back(
        static_cast<uint8_t>(std::stoi(std::string(c, 2), nullptr, 16)));
    c += 2;
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The parentheses matter: they ask for n copies of FE, while braces would be taken as a list of
// the vector's elements.
Bytes WakeUps(int n) { return Bytes(size_t(n), 0xFE); }

// Bytes are compared as text throughout these tests, so that a failed check prints readable hex
// and two sequences of different lengths simply differ. The high half of each byte comes first:
// 0x5C gives "5C". A length of 0 gives an empty string.
std::string Show(const uint8_t* b, int n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0x0F];
  }
  return s;
}
std::string Show(const Bytes& b) { return Show(b.data(), int(b.size())); }

// ---------------------------------------------------------------------------
// Values of the dictionary's identifiers: format, sign and unit of each, and
// what a field of value bytes (offset removed, least significant first as on
// the line) decodes to.

struct ValueCase {
  // The identifier as a number, most significant byte first. On the line its bytes run the other
  // way: 0x02010100 travels as 00 01 01 02 before the offset is added.
  uint32_t di;
  const char* name;
  const char* format;  // as the protocol writes it
  const char* unit;
  // Decides what bit 7 of the top byte means. Signed, 34 12 82 in XX.XXXX is a minus sign and the
  // digits 02 12 34, so -2.1234; unsigned, 80 as the top byte is the digit pair 80.
  bool is_signed;
  Bytes bytes;
  Decoded decoded;
  // For a date this is the weekday, and for a time or a digit string it is 0. On rows that are
  // refused, number and text are not consulted: the loop itself demands 0 and an empty text there.
  double number;
  const char* text;
};

// Each row goes through the dictionary first and the decoder after. The format and the sign rule
// handed to decode_value come from the entry found, not from the row, so a wrong entry in the
// dictionary also shows as a wrong decoded value.
TEST(DictionaryValues, FormatsAndSigns) {
  const ValueCase kCases[] = {
      // Voltages: unsigned, bit 7 of the top byte is a digit.
      {0x02010100, "voltage-a", "XXX.X", "V", false, H("00 23"), kOk, 230.0,
       "230.0"},
      {0x02010200, "voltage-b", "XXX.X", "V", false, H("45 98"), kOk, 984.5,
       "984.5"},
      {0x02010300, "voltage-c", "XXX.X", "V", false, H("00 A0"), kNotBcd, 0,
       ""},
      // Currents: signed.
      {0x02020100, "current-a", "XXX.XXX", "A", true, H("45 23 01"), kOk,
       12.345, "12.345"},
      {0x02020200, "current-b", "XXX.XXX", "A", true, H("00 05 80"), kOk, -0.5,
       "-0.500"},
      {0x02020300, "current-c", "XXX.XXX", "A", true, H("00 00 8A"), kNotBcd, 0,
       ""},
      {0x02800001, "current-neutral", "XXX.XXX", "A", true, H("00 00 80"), kOk,
       0.0, "0.000"},  // negative zero
      // Powers: signed.
      {0x02030000, "power-total", "XX.XXXX", "kW", true, H("34 12 82"), kOk,
       -2.1234, "-2.1234"},
      {0x02040100, "reactive-power-a", "XX.XXXX", "kvar", true, H("00 90 22"),
       kOk, 22.9, "22.9000"},
      {0x02050000, "apparent-power-total", "XX.XXXX", "kVA", true,
       H("99 99 F9"), kOk, -79.9999, "-79.9999"},
      // Power factors: signed.
      {0x02060100, "power-factor-a", "X.XXX", "", true, H("56 09"), kOk, 0.956,
       "0.956"},
      {0x02060000, "power-factor-total", "X.XXX", "", true, H("00 90"), kOk,
       -1.0, "-1.000"},
      // Frequency: unsigned.
      {0x02800002, "frequency", "XX.XX", "Hz", false, H("00 50"), kOk, 50.0,
       "50.00"},
      {0x02800002, "frequency", "XX.XX", "Hz", false, H("99 99"), kOk, 99.99,
       "99.99"},
      // Combined energies: signed.
      {0x00000000, "energy-combined", "XXXXXX.XX", "kWh", true,
       H("67 45 23 01"), kOk, 12345.67, "12345.67"},
      {0x00000003, "energy-combined-prev3", "XXXXXX.XX", "kWh", true,
       H("67 45 23 81"), kOk, -12345.67, "-12345.67"},
      {0x00000001, "energy-combined-prev1", "XXXXXX.XX", "kWh", true,
       H("00 00 00 80"), kOk, 0.0, "0.00"},  // negative zero
      {0x00030000, "energy-reactive1", "XXXXXX.XX", "kvarh", true,
       H("50 00 00 80"), kOk, -0.5, "-0.50"},
      // Forward and reverse energies: unsigned.
      {0x00010000, "energy-forward", "XXXXXX.XX", "kWh", false,
       H("01 00 00 00"), kOk, 0.01, "0.01"},
      {0x00010200, "energy-forward-t2", "XXXXXX.XX", "kWh", false,
       H("00 00 00 80"), kOk, 800000.0, "800000.00"},
      {0x00020101, "energy-reverse-t1-prev1", "XXXXXX.XX", "kWh", false,
       H("00 00 00 99"), kOk, 990000.0, "990000.00"},
      // Demand, then when it was reached: mm hh DD MM YY on the line.
      {0x01010000, "max-demand-forward", "XX.XXXX YYMMDDhhmm", "kW", false,
       H("00 50 12 30 14 21 12 26"), kOk, 12.5, "2026-12-21 14:30"},
      {0x01010000, "max-demand-forward", "XX.XXXX YYMMDDhhmm", "kW", false,
       H("00 50 12 3A 14 21 12 26"), kNotBcd, 0, ""},
      // Date (WW DD MM YY on the line; the number is the weekday), time
      // (ss mm hh), digit strings.
      {0x04000101, "date", "YYMMDDWW", "", false, H("01 21 12 26"), kOk, 1,
       "2026-12-21"},
      {0x04000101, "date", "YYMMDDWW", "", false, H("01 2F 12 26"), kNotBcd, 0,
       ""},
      {0x04000102, "time", "hhmmss", "", false, H("03 02 01"), kOk, 0,
       "01:02:03"},
      {0x04000401, "meter-address", "NNNNNNNNNNNN", "", false,
       H("56 34 12 00 00 00"), kOk, 0, "000000123456"},
      {0x04000402, "meter-number", "NNNNNNNNNNNN", "", false,
       H("90 78 56 34 12 00"), kOk, 0, "001234567890"},
      {0x04000402, "meter-number", "NNNNNNNNNNNN", "", false,
       H("0F 00 00 00 00 00"), kNotBcd, 0, ""},
  };
  // Gathers the format names met in the rows, so that the count at the end fails if a format loses
  // its last row.
  std::set<std::string> formats;
  for (const ValueCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + Show(c.bytes));
    const Entry* e = dictionary_find(c.di);
    // An assertion and not an expectation, because the entry is dereferenced from here on. It ends
    // the whole test, so the rows after a missing entry are not tried.
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, c.name);
    // Pointers are compared, not contents: the search by name and the search by identifier must
    // arrive at the same entry object.
    EXPECT_EQ(dictionary_lookup(c.name), e);
    EXPECT_STREQ(format_info(e->format).name, c.format);
    // decode_value gets a pointer and no length, so the format's byte count has to agree with the
    // number of bytes the row supplies.
    EXPECT_EQ(format_info(e->format).bytes, c.bytes.size());
    EXPECT_STREQ(e->unit, c.unit);
    EXPECT_EQ(e->is_signed, c.is_signed);
    formats.insert(c.format);

    Value v;
    // A recognisable text is put in beforehand, so that a decoder which refuses the bytes and
    // leaves its output alone is caught by the check for an empty text.
    strcpy(v.text, "untouched");
    ASSERT_EQ(decode_value(e->format, e->is_signed, c.bytes.data(), &v),
              c.decoded);
    // A refused field must still leave a defined result, number 0 and text empty, so a caller that
    // overlooks the verdict sees no half-decoded digits.
    if (c.decoded != kOk) {
      EXPECT_EQ(v.number, 0);
      EXPECT_STREQ(v.text, "");
      continue;
    }
    EXPECT_DOUBLE_EQ(v.number, c.number);
    // EXPECT_DOUBLE_EQ takes -0.0 and 0.0 as equal, so the sign bit is examined separately.
    // Current bytes 00 00 80 carry the minus sign on a zero and must come out as plain 0.0 with
    // the text "0.000".
    EXPECT_EQ(std::signbit(v.number), c.number < 0);  // no negative zero
    EXPECT_STREQ(v.text, c.text);
  }
  // The ten belong to the 2007 identifiers. XXX and MMDDhhmm, which the 1997 identifiers use, have
  // their own test further down.
  EXPECT_EQ(formats.size(), 10u);  // every format
}

// ---------------------------------------------------------------------------
// Dates and times are checked as such: decimal digits that name no day or
// no time of day are invalid. The years are 2000-2099, so 2000 and 2024 are
// leap years. The weekday is 0-6 and is not compared with the date.

TEST(FormatDecode, DatesAndTimesThatCannotBe) {
  const struct {
    const char* what;
    Format format;
    Bytes bytes;  // as on the line, offset removed
    Decoded decoded;
    // The defaults are what a refused field must leave behind, so the refused rows stop after the
    // verdict and still have their number and text checked.
    double number = 0;
    const char* text = "";
  } kCases[] = {
      // WW DD MM YY.
      {"Feb 29 of a leap year", Format::yymmddww, H("04 29 02 24"), kOk, 4,
       "2024-02-29"},
      {"Feb 29 of 2000", Format::yymmddww, H("02 29 02 00"), kOk, 2,
       "2000-02-29"},
      {"Feb 29 of another year", Format::yymmddww, H("00 29 02 26"), kInvalid},
      {"Feb 28", Format::yymmddww, H("06 28 02 26"), kOk, 6, "2026-02-28"},
      {"Feb 30", Format::yymmddww, H("05 30 02 24"), kInvalid},
      {"Apr 30", Format::yymmddww, H("04 30 04 26"), kOk, 4, "2026-04-30"},
      {"Apr 31", Format::yymmddww, H("05 31 04 26"), kInvalid},
      {"Dec 31", Format::yymmddww, H("04 31 12 26"), kOk, 4, "2026-12-31"},
      {"month 0", Format::yymmddww, H("01 01 00 26"), kInvalid},
      {"month 13", Format::yymmddww, H("01 01 13 26"), kInvalid},
      {"day 0", Format::yymmddww, H("01 00 12 26"), kInvalid},
      {"day 32", Format::yymmddww, H("01 32 12 26"), kInvalid},
      {"a wrong weekday is the meter's", Format::yymmddww, H("06 21 12 26"),
       kOk, 6, "2026-12-21"},
      {"weekday 7", Format::yymmddww, H("07 21 12 26"), kInvalid},
      {"not BCD before impossible", Format::yymmddww, H("0A 32 13 26"),
       kNotBcd},
      // ss mm hh.
      {"23:59:59", Format::hhmmss, H("59 59 23"), kOk, 0, "23:59:59"},
      {"midnight", Format::hhmmss, H("00 00 00"), kOk, 0, "00:00:00"},
      {"24:00:00", Format::hhmmss, H("00 00 24"), kInvalid},
      {"12:60:00", Format::hhmmss, H("00 60 12"), kInvalid},
      {"12:00:60", Format::hhmmss, H("60 00 12"), kInvalid},
      {"time not BCD", Format::hhmmss, H("00 0A 12"), kNotBcd},
      // XX.XXXX, then mm hh DD MM YY.
      {"demand none recorded", Format::demand, H("00 00 00 00 00 00 00 00"),
       kOk, 0, ""},
      {"demand zero at a time", Format::demand, H("00 00 00 30 14 21 12 26"),
       kOk, 0, "2026-12-21 14:30"},
      {"demand on Feb 29 at 23:59", Format::demand,
       H("00 50 12 59 23 29 02 24"), kOk, 12.5, "2024-02-29 23:59"},
      {"demand with an all-zero time", Format::demand,
       H("00 50 12 00 00 00 00 00"), kInvalid},
      {"demand zero with an impossible time", Format::demand,
       H("00 00 00 00 00 00 01 26"), kInvalid},
      {"demand on Feb 30", Format::demand, H("00 50 12 30 14 30 02 26"),
       kInvalid},
      {"demand at 24:00", Format::demand, H("00 50 12 00 24 21 12 26"),
       kInvalid},
      {"demand at minute 60", Format::demand, H("00 50 12 60 14 21 12 26"),
       kInvalid},
      {"demand not BCD before impossible", Format::demand,
       H("0A 50 12 00 00 00 00 00"), kNotBcd},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.what) + " " + Show(c.bytes));
    // Ends the test before decode_value could read past a row that was typed too short, since the
    // function is told no length.
    ASSERT_EQ(c.bytes.size(), format_info(c.format).bytes);
    Value v;
    strcpy(v.text, "untouched");
    // Neither -1 nor the text above is expected by a row, so a result that was not written shows
    // on refused rows too. Demand bytes that are all 00 are accepted and must replace both, by 0
    // and an empty text.
    v.number = -1;
    // The sign flag is false for all rows: dates, times and demands have no sign. In the demand 00
    // 50 12 59 23 29 02 24, the first three bytes give 12.5000 and the other five, read from the
    // last back, give 24-02-29 23:59.
    EXPECT_EQ(decode_value(c.format, false, c.bytes.data(), &v), c.decoded);
    EXPECT_DOUBLE_EQ(v.number, c.number);
    EXPECT_STREQ(v.text, c.text);
  }
}

// ---------------------------------------------------------------------------
// Encoding: the text decode_value writes, back into the field.

struct EncodeCase {
  Format format;
  bool is_signed;
  // May be shorter than what decoding writes: "230" is padded to the format's one decimal and
  // comes back as "230.0".
  const char* text;
  Bytes bytes;
  // Kept apart from the text because the trip is not always the identity. "-0.00" is encoded
  // without its sign and returns as 0.0, and a date's number is the weekday that the encoder
  // worked out by itself.
  double number;        // decoded again
  const char* decoded;  // decoded again
};

TEST(FormatEncode, RoundTrips) {
  const EncodeCase kCases[] = {
      {Format::xxx_x, false, "230.0", H("00 23"), 230.0, "230.0"},
      {Format::xxx_x, false, "230", H("00 23"), 230.0, "230.0"},
      {Format::xxx_x, false, "999.9", H("99 99"), 999.9, "999.9"},
      {Format::xxx_xxx, true, "-0.5", H("00 05 80"), -0.5, "-0.500"},
      {Format::xxx_xxx, true, "799.999", H("99 99 79"), 799.999, "799.999"},
      {Format::xx_xxxx, true, "-2.1234", H("34 12 82"), -2.1234, "-2.1234"},
      {Format::x_xxx, true, "0.956", H("56 09"), 0.956, "0.956"},
      {Format::xx_xx, false, "50.00", H("00 50"), 50.0, "50.00"},
      {Format::xxxxxx_xx, false, "999999.99", H("99 99 99 99"), 999999.99,
       "999999.99"},
      {Format::xxxxxx_xx, true, "-0.00", H("00 00 00 00"), 0.0, "0.00"},
      // Weekdays: 2026-12-21 a Monday, 2024-02-29 a Thursday, 2000-01-02 a
      // Sunday (0).
      {Format::yymmddww, false, "2026-12-21", H("01 21 12 26"), 1,
       "2026-12-21"},
      {Format::yymmddww, false, "2024-02-29", H("04 29 02 24"), 4,
       "2024-02-29"},
      {Format::yymmddww, false, "2000-01-02", H("00 02 01 00"), 0,
       "2000-01-02"},
      {Format::yymmddww, false, "2000-02-29", H("02 29 02 00"), 2,
       "2000-02-29"},
      {Format::hhmmss, false, "23:59:59", H("59 59 23"), 0, "23:59:59"},
      {Format::digits12, false, "000000123456", H("56 34 12 00 00 00"), 0,
       "000000123456"},
      {Format::demand, false, "12.5 2026-12-21 14:30",
       H("00 50 12 30 14 21 12 26"), 12.5, "2026-12-21 14:30"},
      // A zero alone: no demand recorded.
      {Format::demand, false, "0", H("00 00 00 00 00 00 00 00"), 0, ""},
      {Format::demand, false, "0.0000", H("00 00 00 00 00 00 00 00"), 0, ""},
  };
  for (const EncodeCase& c : kCases) {
    SCOPED_TRACE(c.text);
    // Eight bytes hold the longest field in the table, the demand: three for the value and five
    // for its time.
    uint8_t out[8];
    // The A in 5A is no decimal digit, so a byte of the field that the encoder failed to write
    // shows up in the comparison and would also be refused by the decoder.
    memset(out, 0x5A, sizeof out);
    ASSERT_TRUE(encode_value(c.format, c.is_signed, c.text, out));
    // Only the field's own bytes are compared. For "-0.5" in XXX.XXX the six digits are 000500, so
    // the bytes are 00 05 00 from the lowest up, and the sign turns the top one into 80: 00 05 80.
    EXPECT_EQ(Show(out, int(c.bytes.size())), Show(c.bytes));
    Value v;
    ASSERT_EQ(decode_value(c.format, c.is_signed, out, &v), kOk);
    EXPECT_DOUBLE_EQ(v.number, c.number);
    EXPECT_STREQ(v.text, c.decoded);
  }
}

TEST(FormatEncode, RefusesWhatDoesNotFit) {
  const struct {
    Format format;
    bool is_signed;
    const char* text;
  } kCases[] = {
      {Format::xxx_x, false, "230.05"},    // too many decimals
      {Format::xxx_x, false, "1000.0"},    // too large
      {Format::xxx_x, false, "-1.0"},      // negative, unsigned
      {Format::xxx_xxx, true, "800.000"},  // top digit 8 is the sign bit
      {Format::xxx_xxx, true, "-800"},     // the same, negative
      {Format::x_xxx, true, "8.000"},      // the same, two bytes
      {Format::xxxxxx_xx, false, "1000000.00"},
      // Too large once scaled to the decimals, beyond 64 bits.
      {Format::xx_xx, false, "922337203685477581"},
      {Format::xx_xxxx, true, "182622766329724561"},
      {Format::xxx_x, false, ""},
      {Format::xxx_x, false, "-"},
      {Format::xxx_x, false, "12a"},
      {Format::xxx_x, false, "1.2.3"},
      {Format::yymmddww, false, "2026-13-01"},
      {Format::yymmddww, false, "2026-00-01"},
      {Format::yymmddww, false, "2026-12-00"},
      {Format::yymmddww, false, "2026-12-32"},
      {Format::yymmddww, false, "2026-02-29"},  // not a leap year
      {Format::yymmddww, false, "2024-02-30"},
      {Format::yymmddww, false, "2026-04-31"},
      {Format::yymmddww, false, "1999-12-31"},
      {Format::yymmddww, false, "2026-12-21x"},
      {Format::hhmmss, false, "24:00:00"},
      {Format::hhmmss, false, "12:60:00"},
      {Format::hhmmss, false, "12:00:60"},
      {Format::hhmmss, false, "1:02:03"},
      {Format::digits12, false, "12345678901"},
      {Format::digits12, false, "00000012345A"},
      {Format::demand, false, "12.5000"},  // no time, and not zero
      {Format::demand, false, "0 "},
      {Format::demand, false, ""},
      {Format::demand, false, "123.0000 2026-12-21 14:30"},
      {Format::demand, false, "12.5 2026-12-21 24:00"},
      {Format::demand, false, "12.5 2026-12-21 12:60"},
      {Format::demand, false, "12.5 2026-02-29 10:00"},
      {Format::demand, false, "0 2000-00-00 00:00"},
  };
  // The two very long numbers are chosen for what a 64-bit product would wrap to:
  // 922337203685477581 times 100 leaves 20, and 182622766329724561 times 10000 leaves 16. Both
  // remainders would fit their fields, so the overflow has to be noticed before or during the
  // scaling, not by looking at the result.
  for (const auto& c : kCases) {
    uint8_t out[8];
    // Only the refusal is tested. What the encoder may have written to the buffer by then is not
    // examined, and callers should not rely on it.
    EXPECT_FALSE(encode_value(c.format, c.is_signed, c.text, out)) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Names.

TEST(DictionaryNames, StableNames) {
  // In the energy names the identifier can be followed byte by byte: energy-reactive2-t4-prev12 is
  // 0004040C, with 04 for the kind, 04 for the tariff and 0C, which is 12, for the settlement
  // period.
  const struct {
    const char* name;
    uint32_t di;
  } kCases[] = {
      {"voltage-b", 0x02010200},
      {"energy-forward-t2", 0x00010200},
      {"energy-combined-prev3", 0x00000003},
      {"energy-reverse-t1-prev1", 0x00020101},
      {"energy-reactive2-t4-prev12", 0x0004040C},
      {"power-total", 0x02030000},
      {"power-factor-c", 0x02060300},
      {"current-neutral", 0x02800001},
      {"frequency", 0x02800002},
      {"max-demand-forward", 0x01010000},
      {"date", 0x04000101},
      {"time", 0x04000102},
      {"meter-number", 0x04000402},
  };
  for (const auto& c : kCases) {
    const Entry* e = dictionary_lookup(c.name);
    // The table is a promise to whoever stores these names: renaming an entry, or moving a name to
    // another identifier, has to fail here.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->di, c.di) << c.name;
  }
}

TEST(DictionaryNames, LegacyAliases) {
  // The compatibility reader's items 1 to 7, in order.
  const struct {
    // The position in the table counts as much as the name, since alias_at is asked by index and
    // row i must be the reader's item i + 1.
    const char* name;
    uint32_t di;
  } kAliases[] = {
      {"energy", 0x00000000},         {"current", 0x02020100},
      {"voltage", 0x02010100},        {"power", 0x02030100},
      {"power-factor", 0x02060100},   {"frequency", 0x02800002},
      {"reactive-power", 0x02040100},
  };
  // Asserted before the loop so that alias_at is not asked for an index beyond its table, and so
  // that an eighth alias cannot be added unnoticed.
  ASSERT_EQ(alias_count(), 7);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(kAliases[i].name);
    EXPECT_STREQ(alias_at(i).name, kAliases[i].name);
    EXPECT_EQ(alias_at(i).di, kAliases[i].di);
    // Finding the alias by position is not enough: the general lookup must resolve the short name
    // as well, to the entry for the same identifier.
    const Entry* e = dictionary_lookup(kAliases[i].name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->di, kAliases[i].di);
  }
}

TEST(DictionaryNames, LookupByIdentifierAndUnknownNames) {
  const struct {
    // A text is a name or exactly eight hex digits. Digits may be in either case, names may not:
    // "Voltage-A" is unknown. "0x020101" has the right length but fails on its x, and seven or
    // nine digits are refused.
    const char* text;
    bool found;
    uint32_t di;
  } kCases[] = {
      {"02010200", true, 0x02010200},
      {"0004040c", true, 0x0004040C},
      {"0004040C", true, 0x0004040C},
      {"00000000", true, 0x00000000},
      {"0201FF00", false, 0},  // a block, not an entry
      {"02080100", false, 0},
      {"0201010", false, 0},
      {"020101000", false, 0},
      {"0x020101", false, 0},
      {"voltage-d", false, 0},
      {"Voltage-A", false, 0},
      {" voltage-a", false, 0},
      {"energy-forward-t5", false, 0},
      {"energy-forward-prev13", false, 0},
      {"", false, 0},
  };
  for (const auto& c : kCases) {
    const Entry* e = dictionary_lookup(c.text);
    // Comparing the two conditions covers both kinds of row, and an entry found where none is
    // expected fails as well as a missing one.
    ASSERT_EQ(e != nullptr, c.found) << c.text;
    if (e != nullptr) {
      EXPECT_EQ(e->di, c.di) << c.text;
    }
  }
  // Null is answered like an unknown name.
  EXPECT_EQ(dictionary_lookup(nullptr), nullptr);

  uint32_t di = 0;
  // di_from_text only reads digits and does not ask the dictionary, so it accepts the block
  // 0201FF00 that the lookup above refuses. Its length and digit rules are as strict: seven digits
  // fail, and so does a G.
  EXPECT_TRUE(di_from_text("0201ff00", &di));
  EXPECT_EQ(di, 0x0201FF00u);
  EXPECT_FALSE(di_from_text("0201FF0", &di));
  EXPECT_FALSE(di_from_text("0201FF0G", &di));
  // Eight digits and the terminator. The text always has its leading zeros and is in capitals,
  // whichever case was read.
  char text[9];
  di_to_text(0x0201FF0A, text);
  EXPECT_STREQ(text, "0201FF0A");
}

TEST(DictionaryTable, UniqueNamesInIdentifierOrder) {
  const int n = dictionary_size();
  std::cout << "dictionary size: " << n << " entries\n";
  // Puts the count into the test report as well, where it can be read without searching the
  // output.
  RecordProperty("dictionary_size", n);
  // 5 energy kinds x (total + 4 tariffs) x (current + 12 previous
  // settlements) = 325, 1 demand, 27 instantaneous quantities (3 voltages,
  // 3 currents, 4 x 4 powers and power factors, 3 phase angles, neutral
  // current, frequency), 4 parameters.
  EXPECT_EQ(n, 357);
  std::set<std::string> names;
  for (int i = 0; i < n; ++i) {
    const Entry& e = dictionary_at(i);
    SCOPED_TRACE(e.name);
    // insert reports false in `second` when the name is already there, which would make the lookup
    // by name ambiguous.
    EXPECT_TRUE(names.insert(e.name).second);
    ASSERT_GT(strlen(e.name), 0u);
    // The permitted characters exclude capitals, spaces and underscores, so a name can be typed in
    // one way only.
    for (const char* c = e.name; *c != '\0'; ++c)
      EXPECT_TRUE((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
                  *c == '-');
    if (i > 0) {
      // Strictly smaller, so this proves the order and the absence of duplicate identifiers in one
      // step.
      EXPECT_LT(dictionary_at(i - 1).di, e.di);
    }
    // Entries must be returned by address, not as copies: both searches have to lead back to the
    // very element of the table being visited.
    EXPECT_EQ(dictionary_find(e.di), &e);
    EXPECT_EQ(dictionary_lookup(e.name), &e);
  }
  // An alias that is also a name means the same identifier.
  for (int i = 0; i < alias_count(); ++i) {
    const Entry* e = dictionary_lookup(alias_at(i).name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->di, alias_at(i).di);
  }
}

// ---------------------------------------------------------------------------
// Blocks.

TEST(DictionaryBlocks, MembersInReplyOrder) {
  const struct {
    // FF stands in place of the part that varies. In 0002FF03 it replaces the tariff while the
    // period stays 3, and in 000000FF it replaces the period while the tariff stays 0, the total.
    uint32_t block;
    std::vector<std::string> members;
  } kCases[] = {
      {0x0201FF00, {"voltage-a", "voltage-b", "voltage-c"}},
      {0x0203FF00, {"power-total", "power-a", "power-b", "power-c"}},
      {0x0207FF00, {"phase-angle-a", "phase-angle-b", "phase-angle-c"}},
      {0x0001FF00,
       {"energy-forward", "energy-forward-t1", "energy-forward-t2",
        "energy-forward-t3", "energy-forward-t4"}},
      {0x0002FF03,
       {"energy-reverse-prev3", "energy-reverse-t1-prev3",
        "energy-reverse-t2-prev3", "energy-reverse-t3-prev3",
        "energy-reverse-t4-prev3"}},
      {0x000000FF,
       {"energy-combined", "energy-combined-prev1", "energy-combined-prev2",
        "energy-combined-prev3", "energy-combined-prev4",
        "energy-combined-prev5", "energy-combined-prev6",
        "energy-combined-prev7", "energy-combined-prev8",
        "energy-combined-prev9", "energy-combined-prev10",
        "energy-combined-prev11", "energy-combined-prev12"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.members[0]);
    EXPECT_TRUE(di_is_block(c.block));
    // Room for more than the longest family here, the 13 periods of an energy, so no row is cut
    // short.
    const Entry* out[20] = {};
    const int n = block_members(c.block, out, 20);
    // Must hold before the loop, which uses n to index the row's list as well as the output.
    ASSERT_EQ(n, int(c.members.size()));
    // The order is tested along with the names: a block reply carries its values one after the
    // other, so a member out of place would give its value to another quantity.
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i]->name, c.members[i]);
  }
  // At most `max` written, the count is still the whole family's.
  const Entry* sentinel = &dictionary_at(0);
  // The third slot lies just beyond the limit of 2 passed below. It holds a known pointer so that
  // a write past the limit can be seen.
  const Entry* out[3] = {nullptr, nullptr, sentinel};
  // Returning 13 for two written lets a caller see that its array was too small: the result is
  // larger than the limit it passed.
  EXPECT_EQ(block_members(0x000000FF, out, 2), 13);
  EXPECT_STREQ(out[1]->name, "energy-combined-prev1");
  EXPECT_EQ(out[2], sentinel);
}

TEST(DictionaryBlocks, NotBlocks) {
  // Near misses, for the most part: FF in the right place but with a family, period or phase byte
  // that does not go with it, or FF in two places at once. An ordinary identifier is among them.
  const uint32_t kCases[] = {
      0x0280FF00, 0x0280FF01, 0x0280FF02, 0x028000FF,  // neutral, frequency
      0x0208FF00,                                      // unknown family
      0x0201FF01,                                      // DI0 not 00
      0x0005FF00,                                      // unknown energy kind
      0x0001FF0D,                                      // 13th settlement
      0x0001FFFF, 0x01FF0000, 0x040001FF, 0x02010100, 0xFFFFFFFF,
  };
  for (uint32_t di : kCases) {
    // Both functions must agree. If one accepted an identifier that the other refused, a caller
    // could ask for a block and then have no members to give the values to.
    EXPECT_FALSE(di_is_block(di)) << std::hex << di;
    const Entry* out[4];
    EXPECT_EQ(block_members(di, out, 4), 0) << std::hex << di;
  }
}

// The opposite direction of block_members: from one quantity to the blocks that contain it. An
// energy belongs to two, one over the tariffs and one over the periods; a phase quantity belongs
// to one; a single quantity or an unknown identifier to none.
TEST(DictionaryBlocks, BlocksOf) {
  const struct {
    uint32_t di;
    std::vector<uint32_t> blocks;  // in increasing order
  } kCases[] = {
      {0x00010200, {0x000102FF, 0x0001FF00}},  // over periods, over tariffs
      {0x0000000C, {0x000000FF, 0x0000FF0C}},
      {0x02010100, {0x0201FF00}},
      {0x02030000, {0x0203FF00}},
      {0x02800002, {}},
      {0x02800001, {}},
      {0x01010000, {}},
      {0x04000101, {}},
      {0x02080100, {}},  // unknown
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.di);
    uint32_t out[4] = {};
    const int n = blocks_of(c.di, out, 4);
    // Also keeps the range built from `out` below within the four slots.
    ASSERT_EQ(n, int(c.blocks.size()));
    std::vector<uint32_t> got(out, out + n);
    // Sorted so that the test does not tie blocks_of to an order. For 00010200 the result is
    // 000102FF before 0001FF00, because 02 is less than FF in the second lowest byte.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.blocks);
  }
}

// The 1997 edition: its own identifiers and formats under the names of
// 2007, its own blocks, and identifiers of one edition never found in the
// other.
TEST(Dictionary1997, NamesFormatsAndBlocks) {
  // The edition is an extra last argument, and calls that leave it out get the 2007 tables. The
  // checks below without k97 depend on that.
  constexpr Edition k97 = Edition::e1997;
  const struct {
    const char* name;
    uint32_t di;  // 0: not in 1997
    const char* format;
  } kNames[] = {
      {"voltage-a", 0xB611, "XXX"},
      {"B612", 0xB612, "XXX"},
      {"b613", 0xB613, "XXX"},
      {"voltage", 0xB611, "XXX"},  // a legacy name, the same quantity
      {"current-a", 0xB621, "XX.XX"},
      {"power-total", 0xB630, "XX.XXXX"},
      {"reactive-power-c", 0xB643, "XX.XX"},
      {"power-factor-total", 0xB650, "X.XXX"},
      {"energy-forward", 0x9010, "XXXXXX.XX"},
      {"energy-reverse-t4", 0x9024, "XXXXXX.XX"},
      {"max-demand-forward", 0xA010, "XX.XXXX"},
      {"max-demand-forward-time", 0xB010, "MMDDhhmm"},
      {"date", 0xC010, "YYMMDDWW"},
      {"time", 0xC011, "hhmmss"},
      {"meter-number", 0xC032, "NNNNNNNNNNNN"},
      {"energy", 0, ""},     // combined energy: 2007 only
      {"frequency", 0, ""},  // not in the table
      {"02010100", 0, ""},   // 2007 digits
      {"B61F", 0, ""},       // a block, not an entry
      {"B6110", 0, ""},
  };
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.name);
    const Entry* e = dictionary_lookup(c.name, k97);
    // An identifier of 0 marks a name that must not be found, so the test compares two conditions
    // and leaves the loop early for such rows.
    ASSERT_EQ(e != nullptr, c.di != 0);
    if (e == nullptr) continue;
    EXPECT_EQ(e->di, c.di);
    EXPECT_STREQ(format_info(e->format).name, c.format);
    EXPECT_EQ(dictionary_find(c.di, k97), e);
  }
  // The same call with k97 found this identifier in the loop above. The tables stay apart: an
  // identifier of one edition is not looked for in the other by way of a fallback.
  EXPECT_EQ(dictionary_find(0xB611), nullptr);  // not a 2007 identifier
  EXPECT_EQ(dictionary_lookup("voltage-a")->di, 0x02010100u);
  // Large enough for eight digits, though this edition writes four: the same buffer size serves
  // both.
  char text[9];
  di_to_text(0xB61F, text, k97);
  EXPECT_STREQ(text, "B61F");

  const struct {
    uint32_t block;
    std::vector<std::string> members;
  } kBlocks[] = {
      {0xB61F, {"voltage-a", "voltage-b", "voltage-c"}},
      {0xB63F, {"power-total", "power-a", "power-b", "power-c"}},
      {0x901F,
       {"energy-forward", "energy-forward-t1", "energy-forward-t2",
        "energy-forward-t3", "energy-forward-t4"}},
  };
  for (const auto& c : kBlocks) {
    SCOPED_TRACE(c.members[0]);
    EXPECT_TRUE(di_is_block(c.block, k97));
    // Without the edition the same number must not pass for a block, since B61F read as a 2007
    // identifier is 0000B61F.
    EXPECT_FALSE(di_is_block(c.block));
    const Entry* out[8] = {};
    const int n = block_members(c.block, out, 8, k97);
    ASSERT_EQ(n, int(c.members.size()));
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i]->name, c.members[i]);
  }
  uint32_t blocks[2] = {};
  // Here the digit that varies is the last one: B622 gives the single block B62F. Unlike a 2007
  // energy, no second block over periods exists for it.
  ASSERT_EQ(blocks_of(0xB622, blocks, 2, k97), 1);
  EXPECT_EQ(blocks[0], 0xB62Fu);
  EXPECT_EQ(blocks_of(0xC010, blocks, 2, k97), 0);
  // Putting F in the last place does not make a block by itself: the date's group C01 is not read
  // as one.
  EXPECT_FALSE(di_is_block(0xC01F, k97));
}

TEST(Format1997, VoltsAndTimesOfTheYear) {
  const struct {
    // XXX holds whole volts in two bytes, so 31 02 is 0231, or 231. MMDDhhmm has no year: 29
    // February is accepted because some year has it, while 30 February is refused.
    Format format;
    Bytes bytes;  // as on the line, offset removed
    Decoded decoded;
    double number;
    const char* text;
  } kCases[] = {
      {Format::xxx, H("00 01"), Decoded::ok, 100, "100"},  // the capture
      {Format::xxx, H("31 02"), Decoded::ok, 231, "231"},
      {Format::xxx, H("00 00"), Decoded::ok, 0, "0"},
      {Format::xxx, H("3A 02"), Decoded::not_bcd, 0, ""},
      // mm hh DD MM on the line.
      {Format::mmddhhmm, H("45 18 21 12"), Decoded::ok, 0, "12-21 18:45"},
      {Format::mmddhhmm, H("00 00 29 02"), Decoded::ok, 0, "02-29 00:00"},
      {Format::mmddhhmm, H("00 00 00 00"), Decoded::ok, 0, ""},  // none
      {Format::mmddhhmm, H("00 00 30 02"), Decoded::invalid, 0, ""},
      {Format::mmddhhmm, H("00 24 01 01"), Decoded::invalid, 0, ""},
      {Format::mmddhhmm, H("00 00 01 13"), Decoded::invalid, 0, ""},
      {Format::mmddhhmm, H("0A 00 01 01"), Decoded::not_bcd, 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Show(c.bytes));
    Value v;
    ASSERT_EQ(decode_value(c.format, false, c.bytes.data(), &v), c.decoded);
    EXPECT_EQ(v.number, c.number);
    EXPECT_STREQ(v.text, c.text);
    // A refused field has no text to encode, so only the accepted rows go on to the way back.
    if (c.decoded != Decoded::ok) continue;
    uint8_t back[4] = {};
    // The row of four zero bytes decodes to an empty text, and that empty text must encode to four
    // zero bytes again. The demand format differs: there an empty text is refused and "0" stands
    // for none recorded.
    ASSERT_TRUE(encode_value(c.format, false, c.text, back));
    EXPECT_EQ(Show(back, int(c.bytes.size())), Show(c.bytes));
  }
  uint8_t out[4];
  // A decimal is refused and not rounded to 231, as the format has no place for it.
  EXPECT_FALSE(encode_value(Format::xxx, false, "231.4", out));
  EXPECT_FALSE(encode_value(Format::mmddhhmm, false, "02-30 00:00", out));
}

// ---------------------------------------------------------------------------
// Requests and addresses.

TEST(CoreFrame, BuildRequest) {
  // Addresses are in line order, lowest byte first: 56 34 12 00 00 00 is meter 000000123456.
  const uint8_t kMeter[kAddrLen] = {0x56, 0x34, 0x12, 0x00, 0x00, 0x00};
  const uint8_t kAll[kAddrLen] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  const uint8_t k1997[kAddrLen] = {0x03, 0, 0, 0, 0, 0};
  const uint8_t kEvery[kAddrLen] = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99};
  const struct {
    const char* what;
    const uint8_t* addr;
    uint8_t control;
    // Each byte gets 0x33 added on its way into the frame: 00 01 01 02 becomes 33 34 34 35.
    Bytes data;  // values, before the offset
    int preamble;
    Bytes frame;
  } kCases[] = {
      {"read voltage A", kMeter, 0x11, H("00 01 01 02"), 4,
       H("FE FE FE FE 68 56 34 12 00 00 00 68 11 04 33 34 34 35 51 16")},
      {"read follow-up 2 of 0001FF00", kMeter, 0x12, H("00 FF 01 00 02"), 0,
       H("68 56 34 12 00 00 00 68 12 05 33 32 34 33 35 84 16")},
      {"read address",
       kAll,
       0x13,
       {},
       4,
       H("FE FE FE FE 68 AA AA AA AA AA AA 68 13 00 DF 16")},
      {"1997: read voltage A (B611) of 000000000003", k1997, 0x01, H("11 B6"),
       0, H("68 03 00 00 00 00 00 68 01 02 44 E9 03 16")},
      {"broadcast time 2026-12-21 09:30:00", kEvery, 0x08,
       H("00 30 09 21 12 26"), 0,
       H("68 99 99 99 99 99 99 68 08 06 33 63 3C 54 45 59 38 16")},
  };
  // The check sum counts from the first 68 and leaves the wake-up bytes out. For the voltage
  // request the bytes 68 to 35 add up to 0x251, and the low byte, 51, is sent before the end code
  // 16.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    uint8_t out[kMaxRequestLen];
    const int n = build_request(c.addr, c.control, c.data.data(),
                                int(c.data.size()), c.preamble, out);
    EXPECT_EQ(Show(out, n), Show(c.frame));
  }
  uint8_t out[kMaxRequestLen];
  const uint8_t seven[7] = {};
  // Refusal is a length of 0. Six data bytes and four wake-ups are accepted above, so seven and
  // five are each one too many, and a negative count is refused for either.
  EXPECT_EQ(build_request(kMeter, 0x11, seven, 7, 4, out), 0);
  EXPECT_EQ(build_request(kMeter, 0x11, seven, -1, 4, out), 0);
  EXPECT_EQ(build_request(kMeter, 0x11, seven, 4, 5, out), 0);
  EXPECT_EQ(build_request(kMeter, 0x11, seven, 4, -1, out), 0);
}

TEST(CoreFrame, AddressText) {
  const struct {
    const char* text;
    // The text is written from the highest byte and the line carries the lowest first, so
    // "ab0000c0ffee" becomes EE FF C0 00 00 AB. Hex letters are accepted, which the wildcard
    // address of A's needs.
    Bytes line;  // empty: refused
    const char* back;
  } kCases[] = {
      {"000000123456", H("56 34 12 00 00 00"), "000000123456"},
      {"AAAAAAAAAAAA", H("AA AA AA AA AA AA"), "AAAAAAAAAAAA"},
      {"ab0000c0ffee", H("EE FF C0 00 00 AB"), "AB0000C0FFEE"},
      {"00000012345", {}, nullptr},
      {"0000001234567", {}, nullptr},
      {"00000012345G", {}, nullptr},
      {"", {}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Six different values, so that a refusal which had already written part of the address would
    // show.
    uint8_t addr[kAddrLen] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(address_from_text(c.text, addr), !c.line.empty());
    if (c.line.empty()) {
      EXPECT_EQ(Show(addr, kAddrLen), "01 02 03 04 05 06");  // untouched
      continue;
    }
    EXPECT_EQ(Show(addr, kAddrLen), Show(c.line));
    // Two characters for each byte and the terminator, 13 in all. Capitals come back whatever the
    // case that went in.
    char back[2 * kAddrLen + 1];
    address_to_text(addr, back);
    EXPECT_STREQ(back, c.back);
  }
  uint8_t addr[kAddrLen];
  EXPECT_FALSE(address_from_text(nullptr, addr));
}

// ---------------------------------------------------------------------------
// The reply parser, fed from frames written out by hand. The meter is
// 000000123456 (56 34 12 00 00 00 on the line); voltage A is DI 02010100
// (00 01 01 02 on the line, 33 34 34 35 with the offset).

// Our own request, as a two-wire adapter echoes it.
const char kRequest[] = "68 56 34 12 00 00 00 68 11 04 33 34 34 35 51 16";
// Voltage A 230.0 V: a normal reply, one with follow-up frames, one to
// function 0x12, one from meter 000000123457.
const char kVoltage[] = "68 56 34 12 00 00 00 68 91 06 33 34 34 35 33 56 5C 16";
// The control byte tells the replies apart. The reply to 0x11 is 91, which adds 80; 20 more says
// that frames follow and gives B1; 40 instead marks an abnormal reply, D1. The check sum moves by
// the same amount, so 5C becomes 7C here.
const char kVoltageMore[] =
    "68 56 34 12 00 00 00 68 B1 06 33 34 34 35 33 56 7C 16";
const char kVoltage92[] =
    "68 56 34 12 00 00 00 68 92 06 33 34 34 35 33 56 5D 16";
const char kVoltageOther[] =
    "68 57 34 12 00 00 00 68 91 06 33 34 34 35 33 56 5D 16";
// A read follow-up reply, more to come: DI, value, SEQ 02.
const char kFollowUp[] =
    "68 56 34 12 00 00 00 68 B2 07 33 34 34 35 33 56 35 B3 16";
// Abnormal replies (error 02, no such data): ours, another meter's.
const char kAbnormal[] = "68 56 34 12 00 00 00 68 D1 01 35 73 16";
const char kAbnormalOther[] = "68 57 34 12 00 00 00 68 D1 01 35 74 16";
// Current A (DI 02020100) 5.000 A: a reply to another question.
const char kCurrent[] =
    "68 56 34 12 00 00 00 68 91 07 33 34 35 35 33 33 38 73 16";
// Read address: the request, our meter's reply, another meter's reply.
const char kAddressRequest[] = "68 AA AA AA AA AA AA 68 13 00 DF 16";
// An address reply carries the address twice: plain in the header, and in the data with the
// offset, where 56 34 12 is 89 67 45.
const char kAddressReply[] =
    "68 56 34 12 00 00 00 68 93 06 89 67 45 33 33 33 D3 16";
const char kAddressOther[] =
    "68 57 34 12 00 00 00 68 93 06 8A 67 45 33 33 33 D5 16";

// The lengths bound the DATA field, with the echoed identifier counted in. hunt_on and check_end
// are left off here, so a plain question gives the strict behaviour and Hunting has to ask for the
// other.
Question Ask(const char* addr, uint8_t function, bool has_di, int min_len,
             int max_len = 116, bool match_function = true) {
  Question q = {};
  const Bytes a = H(addr);
  memcpy(q.addr, a.data(), kAddrLen);
  q.function = function;
  q.match_function = match_function;
  // A length of 0 tells the parser to expect no echoed identifier. The bytes copied below then
  // play no part, and the reply's values begin at the first data byte.
  q.di_len = has_di ? kDiLen : 0;
  const uint8_t di[kDiLen] = {0x00, 0x01, 0x01, 0x02};  // voltage A
  memcpy(q.di, di, kDiLen);
  q.max_data_len = max_len;
  q.min_data_len = min_len;
  return q;
}

const char kMeter[] = "56 34 12 00 00 00";
const char kAll[] = "AA AA AA AA AA AA";
// The wildcard works byte by byte: the three low bytes must be 56 34 12, and the AA bytes accept
// what the meter sends.
const char kHalf[] = "56 34 12 AA AA AA";

Question VoltageQuestion() { return Ask(kMeter, kReadData, true, 4); }

// The question as the public API asks it: hunting on after a false start,
// the end code examined.
Question Hunting(Question q) {
  // The question was passed by value, so the caller's stays as it was and one question can be used
  // in both ways.
  q.hunt_on = true;
  q.check_end = true;
  return q;
}

// Feeds `in` from `*at` one byte at a time (or in pieces of uneven sizes
// that fall across the fields, or all that is left at once) until the
// parser says something other than `more` or the input ends.
enum class Pieces { bytes, uneven, whole };
RxStatus Feed(ReplyParser* p, const Bytes& in, size_t* at,
              Pieces pieces = Pieces::bytes) {
  // None of the pieces ends where a whole header would, so fields get split. An 18-byte frame
  // arrives as 2, 7, 3 and then 6 bytes, the fourth piece of 11 being cut to what is left.
  static constexpr size_t kUneven[] = {2, 7, 3, 11, 5, 17};
  constexpr size_t kKinds = sizeof kUneven / sizeof kUneven[0];
  RxStatus s = RxStatus::more;
  for (size_t piece = 0; s == RxStatus::more && *at < in.size(); ++piece) {
    const size_t left = in.size() - *at;
    const size_t n = pieces == Pieces::whole ? left
                     : pieces == Pieces::uneven
                         ? std::min(kUneven[piece % kKinds], left)
                         : 1;
    // The parser may stop inside a piece once it has a verdict. The position advances by what it
    // used and not by what it was offered, so the next call to Feed starts with the first byte it
    // has not seen.
    int used = 0;
    s = reply_feed(p, in.data() + *at, int(n), &used);
    EXPECT_LE(size_t(used), n);
    // `more` with bytes unused would be a trap: a caller that waits for the line at that point
    // would leave input lying there.
    if (s == RxStatus::more) {
      EXPECT_EQ(size_t(used), n) << "more, with bytes left";
    }
    *at += size_t(used);
  }
  return s;
}

// The parser's frame is exactly the last frame_len bytes consumed.
void ExpectFrameIsTail(const ReplyParser& p, const Bytes& in, size_t at) {
  // Guards the subtraction below: a frame longer than the input consumed would point before the
  // buffer. Wake-up bytes and noise ahead of the frame are consumed but must not be part of it.
  ASSERT_LE(size_t(p.frame_len), at);
  EXPECT_EQ(Show(p.frame, p.frame_len),
            Show(in.data() + at - p.frame_len, p.frame_len));
}

TEST(ParserReplies, Accepted) {
  const struct {
    const char* what;
    Question q;
    Bytes in;
    ReplyKind kind;
    int error_byte;
    Bytes data;    // DATA with the offset removed
    // Empty for an abnormal reply, whose only data is its error byte. The sequence number of a
    // follow-up reply is not taken off: it stays as the last byte.
    Bytes values;  // after the echoed identifier
  } kCases[] = {
      {"normal reply", VoltageQuestion(), Cat({WakeUps(4), H(kVoltage)}),
       ReplyKind::normal, 0, H("00 01 01 02 00 23"), H("00 23")},
      {"no wake-up bytes", VoltageQuestion(), H(kVoltage), ReplyKind::normal, 0,
       H("00 01 01 02 00 23"), H("00 23")},
      {"eight wake-ups, noise between", VoltageQuestion(),
       Cat({WakeUps(5), H("00 11"), WakeUps(3), H(kVoltage)}),
       ReplyKind::normal, 0, H("00 01 01 02 00 23"), H("00 23")},
      {"more frames follow (B1)", VoltageQuestion(), H(kVoltageMore),
       ReplyKind::follow_up, 0, H("00 01 01 02 00 23"), H("00 23")},
      {"read follow-up, more to come (B2), SEQ last",
       Ask(kMeter, kReadFollowUp, true, 5, 200), H(kFollowUp),
       ReplyKind::follow_up, 0, H("00 01 01 02 00 23 02"), H("00 23 02")},
      {"abnormal (D1), below the minimum",
       Ask(kMeter, kReadData, true, 6),
       H(kAbnormal),
       ReplyKind::abnormal,
       0x02,
       H("02"),
       {}},
      {"abnormal (D1) without its error byte",
       Ask(kMeter, kReadData, true, 6),
       H("68 56 34 12 00 00 00 68 D1 00 3D 16"),
       ReplyKind::abnormal,
       kNoErrorByte,
       {},
       {}},
      {"wildcard: answered with the meter's address", Ask(kAll, 0x11, true, 4),
       H(kVoltageOther), ReplyKind::normal, 0, H("00 01 01 02 00 23"),
       H("00 23")},
      {"wildcard: abnormal from any address",
       Ask(kAll, 0x11, true, 4),
       H(kAbnormalOther),
       ReplyKind::abnormal,
       0x02,
       H("02"),
       {}},
      {"half wildcard", Ask(kHalf, 0x11, true, 4), H(kVoltage),
       ReplyKind::normal, 0, H("00 01 01 02 00 23"), H("00 23")},
      {"function not examined (92)", Ask(kMeter, 0x11, true, 4, 116, false),
       H(kVoltage92), ReplyKind::normal, 0, H("00 01 01 02 00 23"), H("00 23")},
      {"read-address reply (93)", Ask(kAll, kReadAddress, false, 6),
       Cat({WakeUps(2), H(kAddressReply)}), ReplyKind::normal, 0,
       H("56 34 12 00 00 00"), H("56 34 12 00 00 00")},
  };
  for (const auto& c : kCases) {
    // A serial port may deliver a reply in any pieces, so every row must give the same result
    // however its bytes are divided.
    for (Pieces pieces : {Pieces::bytes, Pieces::uneven, Pieces::whole}) {
      SCOPED_TRACE(std::string(c.what) + " fed as " +
                   std::to_string(int(pieces)));
      ReplyParser p;
      reply_begin(&p, c.q);
      size_t at = 0;
      ASSERT_EQ(Feed(&p, c.in, &at, pieces), RxStatus::done);
      EXPECT_EQ(at, c.in.size());
      ExpectFrameIsTail(p, c.in, at);
      // The 12 bytes around the data are the two starts, six of address, control, length, check
      // sum and end code.
      EXPECT_EQ(p.frame_len, 12 + int(c.data.size()));
      EXPECT_EQ(p.kind, c.kind);
      EXPECT_EQ(p.error_byte, c.error_byte);
      EXPECT_EQ(Show(p.data, p.data_len), Show(c.data));
      EXPECT_EQ(Show(reply_values(&p), reply_values_len(&p)), Show(c.values));
    }
  }
}

TEST(ParserReplies, PassedOverThenTheReply) {
  const struct {
    const char* what;
    Question q;
    Bytes other;  // passed over
    // It has to be accepted by the same parser without another reply_begin: passing over a frame
    // must leave the parser ready for the next one and the question unchanged.
    Bytes reply;  // then accepted
  } kCases[] = {
      {"echo of our request", VoltageQuestion(), Cat({WakeUps(4), H(kRequest)}),
       Cat({WakeUps(4), H(kVoltage)})},
      {"another meter's reply", VoltageQuestion(), H(kVoltageOther),
       H(kVoltage)},
      {"another meter's abnormal reply", VoltageQuestion(), H(kAbnormalOther),
       H(kVoltage)},
      {"another meter's address reply, function not examined",
       Ask(kMeter, kReadAddress, false, 6, 116, false), H(kAddressOther),
       H(kAddressReply)},
      {"a reply to another identifier", VoltageQuestion(), H(kCurrent),
       H(kVoltage)},
      {"a reply to another function (92)", VoltageQuestion(), H(kVoltage92),
       H(kVoltage)},
      {"an address reply (93) when reading data",
       Ask(kMeter, kReadData, false, 2), H(kAddressReply), H(kVoltage)},
      {"read-address request, L = 0", Ask(kAll, kReadAddress, false, 6),
       Cat({WakeUps(4), H(kAddressRequest)}), H(kAddressReply)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Bytes in = Cat({c.other, c.reply});
    ReplyParser p;
    reply_begin(&p, c.q);
    size_t at = 0;
    // A well-formed frame that does not answer the question is reported once, at its last byte, so
    // that the caller can log it before feeding on.
    ASSERT_EQ(Feed(&p, in, &at), RxStatus::skipped);
    EXPECT_EQ(at, c.other.size());
    ExpectFrameIsTail(p, in, at);
    // The length byte of the frame kept must describe it in full. The read-address request has L =
    // 0 and so is 12 bytes long.
    EXPECT_EQ(p.frame_len, 12 + p.frame[kFrameLengthAt]);
    EXPECT_EQ(p.data_len, p.frame[kFrameLengthAt]);
    ASSERT_EQ(Feed(&p, in, &at), RxStatus::done);
    EXPECT_EQ(at, in.size());
    ExpectFrameIsTail(p, in, at);
    EXPECT_EQ(p.frame_len, 12 + p.frame[kFrameLengthAt]);
  }
}

TEST(ParserReplies, Failures) {
  Bytes bad_sum = H(kVoltage);
  // Byte 16 of the 18 is the check sum, 5C in the correct frame.
  bad_sum[16] = 0x5D;
  const struct {
    const char* what;
    Question q;
    Bytes in;
    // A failure is reported at the byte that proves it: the wrong second start at byte 8, an
    // impossible length at byte 10 without waiting for the data, and a wrong sum at byte 17,
    // before the end code.
    size_t used;  // bytes consumed when it fails
    RxFailure failure;
    // The offending value, whose meaning depends on the failure: a count of wake-ups, the byte
    // found, or a length. `computed` goes with a wrong check sum and is 0 for the rest.
    int found;
    int computed;
  } kCases[] = {
      {"nine wake-ups", VoltageQuestion(), WakeUps(9), 9, RxFailure::wake_ups,
       9, 0},
      {"noise does not reset the count", VoltageQuestion(),
       Cat({WakeUps(4), H("00"), WakeUps(5), H(kVoltage)}), 10,
       RxFailure::wake_ups, 9, 0},
      {"second start", VoltageQuestion(), H("68 56 34 12 00 00 00 69 91"), 8,
       RxFailure::second_start, 0x69, 0},
      {"normal reply below the minimum", VoltageQuestion(),
       H("68 56 34 12 00 00 00 68 91 02 33 56 88 16"), 10,
       RxFailure::short_data, 2, 0},
      {"above the maximum", VoltageQuestion(),
       Cat({H("68 56 34 12 00 00 00 68 91 75"), Bytes(117, 0x33)}), 10,
       RxFailure::long_data, 117, 0},
      {"above 200, a larger maximum is cut to 200",
       Ask(kMeter, kReadData, true, 4, 255),
       Cat({H("68 56 34 12 00 00 00 68 91 C9"), Bytes(201, 0x33)}), 10,
       RxFailure::long_data, 201, 0},
      {"check sum", VoltageQuestion(), bad_sum, 17, RxFailure::check_sum, 0x5D,
       0x5C},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ReplyParser p;
    reply_begin(&p, c.q);
    size_t at = 0;
    ASSERT_EQ(Feed(&p, c.in, &at), RxStatus::failed);
    EXPECT_EQ(at, c.used);
    EXPECT_EQ(p.failure, c.failure);
    EXPECT_EQ(p.found, c.found);
    EXPECT_EQ(p.computed, c.computed);
  }

  // A length at the maximum is taken.
  ReplyParser p;
  reply_begin(&p, Ask(kMeter, kReadData, true, 4, 116));
  // 0x74 is 116, exactly the maximum, where 0x75 above was refused. No data follows, so the parser
  // waits, and what it says it awaits is the data alone, without the check sum and the end code.
  const Bytes head = H("68 56 34 12 00 00 00 68 91 74");
  size_t at = 0;
  EXPECT_EQ(Feed(&p, head, &at), RxStatus::more);
  EXPECT_EQ(reply_awaits(&p), 116);
}

// What a hunting parser makes of `in`: every verdict it gives, and, once
// the input is used up, what it finds when the line falls silent (the
// frame in progress given up and searched again).
struct Hunt {
  std::vector<RxStatus> verdicts;
  std::vector<RxFailure> rejected;  // why, for each false start
  bool done = false;
  Bytes frame;     // the frame it took as the reply
  // Set together with `frame` and not initialised otherwise, so it may be read only when `done` is
  // true.
  long frame_pos;  // where that frame began in `in`
};

Hunt HuntThrough(const Question& q, const Bytes& in, Pieces pieces) {
  Hunt h;
  ReplyParser p;
  reply_begin(&p, q);
  size_t at = 0;
  // Records a verdict at once, because the parser goes on with the same fields: the reason for a
  // rejection would be replaced by that of the next one.
  auto note = [&](RxStatus s) {
    h.verdicts.push_back(s);
    if (s == RxStatus::rejected) h.rejected.push_back(p.failure);
    if (s == RxStatus::done) {
      h.done = true;
      h.frame.assign(p.frame, p.frame + p.frame_len);
      h.frame_pos = p.frame_pos;
    }
  };
  // After a false start the parser still holds bytes that it must search again. Once the input is
  // used up, feeding nothing lets it go through those, which is why the loop also runs on
  // reply_holds.
  while (!h.done && (at < in.size() || reply_holds(&p))) {
    int used = 0;
    const RxStatus s = at < in.size() ? Feed(&p, in, &at, pieces)
                                      : reply_feed(&p, nullptr, 0, &used);
    if (s != RxStatus::more) note(s);
  }
  // Stands for the silence on the line. A false header announcing 0x70, or 112, data bytes
  // swallows the 18-byte reply behind it and waits for more; giving that frame up lets the search
  // resume one start later and reach the reply. Each cut may uncover another unfinished frame,
  // hence the outer loop.
  while (!h.done && reply_cut(&p)) {
    for (;;) {
      int used = 0;
      const RxStatus s = reply_feed(&p, nullptr, 0, &used);
      if (s == RxStatus::more) break;
      note(s);
      if (h.done) break;
    }
  }
  return h;
}

TEST(ParserHuntsOn, AGoodReplyBehindJunkIsFound) {
  Bytes bad_sum = H(kVoltage);
  bad_sum[16] = 0x5D;
  Bytes bad_end = H(kVoltage);
  bad_end[17] = 0x17;
  // As a header the text fails at its eighth byte, where the second 68 is due and an 'a' stands.
  const Bytes heartbeat = {'h', 'e', 'a', 'r', 't', 'b', 'e', 'a', 't'};
  const struct {
    const char* what;
    Bytes junk;       // before the reply
    RxFailure first;  // the first false start, if any
  } kCases[] = {
      {"a stray 0x68", H("68"), RxFailure::second_start},
      {"a heartbeat text (h is 0x68)", heartbeat, RxFailure::second_start},
      {"a header without its second start", H("68 56 34 12 00 00 00 00 91 06"),
       RxFailure::second_start},
      {"a frame with a wrong check sum", bad_sum, RxFailure::check_sum},
      {"a frame with a wrong end code", bad_end, RxFailure::end_code},
      {"a header with an impossible length", H("68 56 34 12 00 00 00 68 91 F0"),
       RxFailure::long_data},
      {"the reply begun and begun again",
       H("68 56 34 12 00 00 00 68 91 06 33 34"), RxFailure::check_sum},
      {"a header whose length swallows the reply",
       H("68 56 34 12 00 00 00 68 91 70"), RxFailure::second_start},
      {"nine wake-up bytes", WakeUps(9), RxFailure::none},
      {"all of them",
       Cat({H("68"), WakeUps(9), heartbeat, bad_sum, H("68 00"), bad_end,
            WakeUps(4)}),
       RxFailure::second_start},
  };
  for (const auto& c : kCases) {
    // In the row where the reply begins twice, the first header takes 33 34 and the next four
    // bytes, 68 56 34 12, as its six data bytes. They sum to 6E, but the byte in the check sum's
    // place is 00. The true start is among the bytes already taken, so they have to be searched
    // again.
    const Bytes in = Cat({c.junk, H(kVoltage)});
    for (Pieces pieces : {Pieces::bytes, Pieces::uneven, Pieces::whole}) {
      SCOPED_TRACE(std::string(c.what) + " fed as " +
                   std::to_string(int(pieces)));
      const Hunt h = HuntThrough(Hunting(VoltageQuestion()), in, pieces);
      ASSERT_TRUE(h.done);
      EXPECT_EQ(Show(h.frame), Show(H(kVoltage)));
      // The position counts from the start of the input, junk included, even when the reply was
      // found only by going back over held bytes.
      EXPECT_EQ(h.frame_pos, long(c.junk.size()));
      if (c.first == RxFailure::none) {
        // Nine wake-ups fail a strict question, as the test of failures shows. While hunting they
        // are no false start and leave no rejection.
        EXPECT_TRUE(h.rejected.empty());
      } else {
        ASSERT_FALSE(h.rejected.empty());
        EXPECT_EQ(h.rejected[0], c.first);
      }
    }
  }
}

TEST(ParserHuntsOn, RepliesThatCollided) {
  // Two meters answering the wildcard at once: on RS-485 the driven zeros
  // win, their bytes AND together.
  auto collide = [](const Bytes& a, const Bytes& b) {
    Bytes both(a.size());
    // Both frames must be equally long, and they are taken to start at the same instant, bit upon
    // bit.
    for (size_t i = 0; i < a.size(); ++i) both[i] = uint8_t(a[i] & b[i]);
    return both;
  };
  // Meter 000000123461's reply: 61 & 56 is 40, and the sums disagree.
  Bytes other = H("68 61 34 12 00 00 00 68 91 06 33 34 34 35 33 56 00 16");
  // The sum is computed over the 16 bytes before it and comes to 67. On the line it meets 5C and
  // gives 44, while the collided bytes, with 40 in place of 56, add up to 46: that mismatch is
  // what the first row expects.
  other[16] = check_sum(other.data(), 16);
  // Meter 000000123457's reply holds every bit of 000000123456's: the
  // collision is 000000123456's frame exactly, which no check can tell.
  const struct {
    const char* what;
    Bytes line;
    bool done;
  } kCases[] = {
      {"a broken frame", collide(H(kVoltage), other), false},
      {"one meter's frame, bit for bit", collide(H(kVoltage), H(kVoltageOther)),
       true},
  };
  for (const auto& c : kCases) {
    for (Pieces pieces : {Pieces::bytes, Pieces::whole}) {
      SCOPED_TRACE(c.what);
      const Hunt h =
          HuntThrough(Hunting(Ask(kAll, 0x11, true, 4)), c.line, pieces);
      EXPECT_EQ(h.done, c.done);
      if (c.done) {
        EXPECT_EQ(Show(h.frame), Show(H(kVoltage)));
      } else {
        ASSERT_FALSE(h.rejected.empty());
        EXPECT_EQ(h.rejected[0], RxFailure::check_sum);
      }
    }
  }
}

TEST(ParserHuntsOn, OnlyWhereTheQuestionSaysSo) {
  // Without hunting on, a false start ends the reception and the end code
  // is not examined.
  Bytes bad_end = H(kVoltage);
  bad_end[17] = 0x17;
  ReplyParser p;
  reply_begin(&p, VoltageQuestion());
  size_t at = 0;
  // The end code is consumed, as the last byte of the frame, but 17 in its place does not matter
  // to a question without check_end.
  EXPECT_EQ(Feed(&p, bad_end, &at), RxStatus::done);
  reply_begin(&p, VoltageQuestion());
  at = 0;
  const Bytes stray = Cat({H("68"), H(kVoltage)});
  // The stray 68 is taken as the start, so the byte seven places on is the last address byte of
  // the true frame, 00, and not a second start. The good reply behind it is lost to a question
  // that does not hunt.
  EXPECT_EQ(Feed(&p, stray, &at), RxStatus::failed);
  EXPECT_EQ(p.failure, RxFailure::second_start);
  // With no hunting there is nothing to search again, so a caller may call reply_cut on silence
  // without asking which kind of question it was.
  EXPECT_FALSE(reply_cut(&p));

  // Hunting on, junk alone leaves its most telling false start for the
  // verdict, and frames of other meters are counted.
  Bytes bad_sum = H(kVoltage);
  bad_sum[16] = 0x5D;
  // The order is deliberate: lesser false starts lie on both sides of the wrong check sum. 68 00
  // fails at its second start before it, and the second 68 of the broken frame fails in the same
  // way after it.
  const Bytes junk = Cat({H("68 00"), bad_sum, H(kVoltageOther), H("68 01")});
  reply_begin(&p, Hunting(VoltageQuestion()));
  at = 0;
  // Verdicts are ignored here, as the test reads the parser's totals afterwards. Feed returns at
  // each verdict, so the loop calls it again until the input and the held bytes are used up.
  while (at < junk.size() || reply_holds(&p)) {
    int used = 0;
    if (at < junk.size())
      Feed(&p, junk, &at, Pieces::whole);
    else
      reply_feed(&p, nullptr, 0, &used);
  }
  // What remains at the end is 68 01, which does not begin a frame from 56 34 12 00 00 00.
  EXPECT_TRUE(reply_in_our_frame(&p) == false);
  while (reply_cut(&p)) {
    int used = 0;
    // The body is empty because the feeding itself does the work: it goes on until the parser has
    // no further verdict on the bytes it holds.
    while (reply_feed(&p, nullptr, 0, &used) != RxStatus::more) {
    }
  }
  // A wrong check sum says more than a missing second start, since a whole frame had to arrive for
  // it, so a later and lesser failure must not replace it. The found and computed sums are kept
  // along with it.
  EXPECT_EQ(p.worst, RxFailure::check_sum);
  EXPECT_EQ(p.worst_found, 0x5D);
  EXPECT_EQ(p.worst_computed, 0x5C);
  EXPECT_EQ(p.others, 1);
  EXPECT_TRUE(reply_heard_noise(&p));

  // A reply of ours cut short is known as ours.
  reply_begin(&p, Hunting(VoltageQuestion()));
  // The header is complete and names our meter, but only one of six data bytes came. That is
  // enough for a caller to tell a reply broken off from silence or from another meter's traffic.
  const Bytes cut = H("68 56 34 12 00 00 00 68 91 06 33");
  at = 0;
  EXPECT_EQ(Feed(&p, cut, &at, Pieces::whole), RxStatus::more);
  EXPECT_TRUE(reply_in_our_frame(&p));
}

}  // namespace
