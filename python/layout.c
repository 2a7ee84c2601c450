// SPDX-License-Identifier: Apache-2.0
// dlt645-layout: the layout of the structures of dlt645api.h as this
// compiler makes it for its target, for python/tests/test_layout.py to
// hold the ctypes declarations against. One line each:
//   type C_TYPE SIZE ALIGNMENT     (by the ctypes name of the C type)
//   struct NAME SIZE ALIGNMENT
//   field NAME.MEMBER OFFSET SIZE
#include <stddef.h>
#include <stdio.h>

#include "dlt645api.h"

#define TYPE(ctype, c) \
  printf("type %s %zu %zu\n", ctype, sizeof(c), _Alignof(c))
#define STRUCT(s) printf("struct %s %zu %zu\n", #s, sizeof(s), _Alignof(s))
#define FIELD(s, m) \
  printf("field %s.%s %zu %zu\n", #s, #m, offsetof(s, m), sizeof(((s*)0)->m))

int main(void) {
  TYPE("c_uint32", uint32_t);
  TYPE("c_int", int);
  TYPE("c_ulong", unsigned long);
  TYPE("c_double", double);
  TYPE("c_char", char);
  TYPE("c_char_p", const char*);

  STRUCT(dlt645_value);
  FIELD(dlt645_value, di);
  FIELD(dlt645_value, name);
  FIELD(dlt645_value, unit);
  FIELD(dlt645_value, decimals);
  FIELD(dlt645_value, kind);
  FIELD(dlt645_value, number);
  FIELD(dlt645_value, text);
  FIELD(dlt645_value, error);
  FIELD(dlt645_value, meter_error);
  FIELD(dlt645_value, sys_errno);
  FIELD(dlt645_value, reserved);

  STRUCT(dlt645_item);
  FIELD(dlt645_item, di);
  FIELD(dlt645_item, name);
  FIELD(dlt645_item, format);
  FIELD(dlt645_item, unit);
  FIELD(dlt645_item, bytes);
  FIELD(dlt645_item, decimals);
  FIELD(dlt645_item, is_signed);
  FIELD(dlt645_item, kind);
  FIELD(dlt645_item, reserved);

  STRUCT(dlt645_clock);
  FIELD(dlt645_clock, year);
  FIELD(dlt645_clock, month);
  FIELD(dlt645_clock, day);
  FIELD(dlt645_clock, weekday);
  FIELD(dlt645_clock, hour);
  FIELD(dlt645_clock, minute);
  FIELD(dlt645_clock, second);
  FIELD(dlt645_clock, read_at);
  FIELD(dlt645_clock, reserved);

  STRUCT(dlt645_peer_info);
  FIELD(dlt645_peer_info, connected);
  FIELD(dlt645_peer_info, peer);
  FIELD(dlt645_peer_info, since);
  FIELD(dlt645_peer_info, accepted);
  FIELD(dlt645_peer_info, refused);
  FIELD(dlt645_peer_info, refused_peer);
  FIELD(dlt645_peer_info, not_allowed);
  FIELD(dlt645_peer_info, held_off);
  FIELD(dlt645_peer_info, takeovers);
  FIELD(dlt645_peer_info, reserved);
  return 0;
}
