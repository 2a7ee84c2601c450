// SPDX-License-Identifier: Apache-2.0
/* read_values DEVICE ADDRESS NAME...: reads the named values (dictionary
 * names such as voltage-a, energy-forward or frequency) of one meter with
 * as few exchanges as it allows, and prints one line per value. DEVICE is a
 * serial device or tcp://HOST:PORT. A demand prints as its value, its unit
 * and when it was reached ("max-demand-forward 4.1250 kW at 2026-12-01
 * 18:45"). Exit status 0 when every value was read. */
#include <stdio.h>
#include <stdlib.h>

#include "dlt645api.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: read_values DEVICE ADDRESS NAME...\n");
    return 2;
  }
  const size_t n = (size_t)(argc - 3);
  uint32_t* dis = calloc(n, sizeof *dis);
  dlt645_value* values = calloc(n, sizeof *values);
  if (dis == NULL || values == NULL) return 1;
  for (size_t i = 0; i < n; ++i) {
    dlt645_item item;
    if (dlt645_lookup(argv[3 + i], &item) != DLT645_OK) {
      fprintf(stderr, "read_values: unknown value: %s\n", argv[3 + i]);
      return 2;
    }
    dis[i] = item.di;
  }

  dlt645_ctx* ctx = dlt645_new(argv[1]);
  if (ctx == NULL) return 1;
  char why[128];
  int rc = dlt645_connect(ctx);
  if (rc != DLT645_OK) {
    fprintf(stderr, "read_values: %s: %s\n", argv[1],
            dlt645_describe(rc, 0, dlt645_errno(ctx), why, sizeof why));
    dlt645_free(ctx);
    return 1;
  }
  rc = dlt645_read_list(ctx, argv[2], dis, n, values);
  if (rc < 0) /* the address, or the line */
    fprintf(stderr, "read_values: %s: %s\n", argv[2],
            dlt645_describe(rc, 0, dlt645_errno(ctx), why, sizeof why));
  int status = rc == (int)n ? 0 : 1;
  for (size_t i = 0; rc >= 0 && i < n; ++i) {
    const dlt645_value* v = &values[i];
    if (v->error != DLT645_OK) {
      fprintf(stderr, "read_values: %s: %s\n", argv[3 + i],
              dlt645_describe(v->error, v->meter_error, v->sys_errno, why,
                              sizeof why));
      continue;
    }
    if (v->kind == DLT645_DEMAND) {
      /* number: the demand; text: when, "" when none is recorded */
      printf("%s %.*f %s%s%s\n", argv[3 + i], v->decimals, v->number, v->unit,
             v->text[0] ? " at " : " (none recorded)", v->text);
    } else {
      printf("%s %s%s%s\n", argv[3 + i], v->text, v->unit[0] ? " " : "",
             v->unit);
    }
  }
  dlt645_free(ctx);
  free(dis);
  free(values);
  return status;
}
