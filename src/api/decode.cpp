// SPDX-License-Identifier: Apache-2.0
// decode.cpp - values from reply bytes with the dictionary: single
// fields, the members of a block, and the dictionary's own exports.

#include <string.h>

#include "context.h"
#include "dictionary.h"
#include "dlt645api.h"
#include "format.h"
#include "internal.h"

using namespace dlt645;
using namespace dlt645::api;

namespace {

void fill_item(const Entry& e, dlt645_item* out) {
  const FormatInfo& f = format_info(e.format);
  memset(out, 0, sizeof *out);
  out->di = e.di;
  out->name = e.name;
  out->format = f.name;
  out->unit = e.unit;
  out->bytes = f.bytes;
  out->decimals = f.decimals;
  out->is_signed = e.is_signed;
  out->kind = static_cast<int>(f.kind);
}

bool edition_from(int edition, Edition* out) {
  if (edition == DLT645_EDITION_2007) {
    *out = Edition::e2007;
  } else if (edition == DLT645_EDITION_1997) {
    *out = Edition::e1997;
  } else {
    return false;
  }
  return true;
}

}  // namespace

namespace dlt645::api {

void value_for(const Entry& e, dlt645_value* v) {
  memset(v, 0, sizeof *v);
  v->di = e.di;
  v->name = e.name;
  v->unit = e.unit;
  v->decimals = format_info(e.format).decimals;
  v->kind = static_cast<int>(format_info(e.format).kind);
}

void value_error(dlt645_value* v, int code, int meter_error, int sys_errno) {
  v->error = code;
  v->meter_error = meter_error;
  v->sys_errno = sys_errno;
  v->number = 0;
  v->text[0] = '\0';
}

void decode_field(const Entry& e, const uint8_t* bytes, dlt645_value* v) {
  value_for(e, v);
  Value decoded;
  const Decoded d = decode_value(e.format, e.is_signed, bytes, &decoded);
  if (d != Decoded::ok) {
    value_error(v, d == Decoded::not_bcd ? DLT645_ENOTBCD : DLT645_EVALUE, 0,
                0);
    return;
  }
  v->number = decoded.number;
  memcpy(v->text, decoded.text, sizeof v->text);
}

// Decodes ctx->assembled as the block's members: every member the
// dictionary knows, up to max; those the reply did not hold get
// DLT645_EABSENT, whole fields after the known ones (a meter with more
// tariffs) are left. Returns how many members the block has (more than
// max when they did not all fit), or DLT645_EFRAME when the fields are not
// whole.
int decode_block(dlt645_ctx* ctx, uint32_t block, dlt645_value* out, int max) {
  const Entry* members[kMaxMembers];
  int known = block_members(block, members, kMaxMembers, ctx->op.edition);
  if (known == 0) return DLT645_EUNKNOWN;
  if (known > kMaxMembers) known = kMaxMembers;
  const int width = format_info(members[0]->format).bytes;
  const int len = ctx->assembled_len;
  if (len == 0 || len % width != 0) return DLT645_EFRAME;
  const int got = len / width;
  const int count = known < max ? known : max;
  for (int i = 0; i < count; ++i) {
    if (i < got) {
      decode_field(*members[i], ctx->assembled + i * width, &out[i]);
    } else {
      value_for(*members[i], &out[i]);
      value_error(&out[i], DLT645_EABSENT, 0, 0);
    }
  }
  return known;
}

// A single identifier's field: exactly its width, or the meter's format is
// not ours and its digits would mean something else.
int decode_single(dlt645_ctx* ctx, const Entry& e, dlt645_value* out) {
  if (ctx->assembled_len != format_info(e.format).bytes) return DLT645_EFRAME;
  decode_field(e, ctx->assembled, out);
  return DLT645_OK;
}

}  // namespace dlt645::api

extern "C" {

size_t dlt645_dictionary_size(void) {
  return dlt645_edition_dictionary_size(DLT645_EDITION_2007);
}

int dlt645_dictionary_item(size_t index, dlt645_item* out) {
  return dlt645_edition_dictionary_item(DLT645_EDITION_2007, index, out);
}

int dlt645_lookup(const char* name, dlt645_item* out) {
  return dlt645_edition_lookup(DLT645_EDITION_2007, name, out);
}

int dlt645_alias(size_t index, const char** name, uint32_t* di) {
  if (name == nullptr || di == nullptr || index >= size_t(alias_count()))
    return DLT645_EARG;
  *name = alias_at(int(index)).name;
  *di = alias_at(int(index)).di;
  return DLT645_OK;
}

int dlt645_is_block(uint32_t di) {
  return dlt645_edition_is_block(DLT645_EDITION_2007, di);
}

size_t dlt645_edition_dictionary_size(int edition) {
  Edition ed;
  return edition_from(edition, &ed) ? size_t(dictionary_size(ed)) : 0;
}

int dlt645_edition_dictionary_item(int edition, size_t index,
                                   dlt645_item* out) {
  Edition ed;
  if (!edition_from(edition, &ed) || out == nullptr ||
      index >= size_t(dictionary_size(ed)))
    return DLT645_EARG;
  fill_item(dictionary_at(int(index), ed), out);
  return DLT645_OK;
}

int dlt645_edition_lookup(int edition, const char* name, dlt645_item* out) {
  Edition ed;
  if (!edition_from(edition, &ed) || name == nullptr || out == nullptr)
    return DLT645_EARG;
  const Entry* e = dictionary_lookup(name, ed);
  if (e == nullptr) return DLT645_EUNKNOWN;
  fill_item(*e, out);
  return DLT645_OK;
}

int dlt645_edition_is_block(int edition, uint32_t di) {
  Edition ed;
  return edition_from(edition, &ed) && di_is_block(di, ed) ? 1 : 0;
}

}  // extern "C"
