/* read_values DEVICE ADDRESS NAME...: reads the named values (dictionary
 * names such as voltage-a, energy-forward or frequency) of one meter with
 * as few exchanges as it allows, and prints one line per value. DEVICE is a
 * serial device or tcp://HOST:PORT. */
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
  int status = rc == (int)n ? 0 : 1;
  for (size_t i = 0; rc >= 0 && i < n; ++i) {
    const dlt645_value* v = &values[i];
    if (v->error != DLT645_OK) {
      fprintf(stderr, "read_values: %s: %s\n", argv[3 + i],
              dlt645_describe(v->error, v->meter_error, v->sys_errno, why,
                              sizeof why));
      continue;
    }
    printf("%s %s%s%s\n", argv[3 + i], v->text, v->unit[0] ? " " : "",
           v->unit);
  }
  dlt645_free(ctx);
  free(dis);
  free(values);
  return status;
}
