// SPDX-License-Identifier: Apache-2.0
#include "plan.h"

#include <stdlib.h>
#include <string.h>

#include "dictionary.h"

namespace dlt645 {

// ---------------------------------------------------------------------------
// What a context remembers of its meters.

namespace {

bool grow(void** items, int* cap, int want, size_t size, int most) {
  if (*cap >= want) return true;
  int next = *cap > 0 ? *cap * 2 : 8;
  if (next > most) next = most;
  if (next < want) return false;
  void* bigger = realloc(*items, size_t(next) * size);
  if (bigger == nullptr) return false;
  *items = bigger;
  *cap = next;
  return true;
}

Remembered* find(const MeterMemory* m, uint32_t di) {
  for (int i = 0; i < m->count; ++i)
    if (m->items[i].di == di) return &m->items[i];
  return nullptr;
}

}  // namespace

MeterMemory* memory_meter(Memory* memory, const uint8_t addr[kAddrLen]) {
  ++memory->clock;
  for (int i = 0; i < memory->count; ++i) {
    MeterMemory* m = &memory->meters[i];
    if (memcmp(m->addr, addr, kAddrLen) == 0) {
      m->used = memory->clock;
      return m;
    }
  }
  MeterMemory* m = nullptr;
  if (memory->count < kMaxMeters &&
      grow(reinterpret_cast<void**>(&memory->meters), &memory->cap,
           memory->count + 1, sizeof(MeterMemory), kMaxMeters)) {
    m = &memory->meters[memory->count++];
  } else if (memory->count > 0) {
    // Full: the meter used longest ago makes room.
    m = &memory->meters[0];
    for (int i = 1; i < memory->count; ++i)
      if (memory->meters[i].used < m->used) m = &memory->meters[i];
    free(m->items);
  } else {
    return nullptr;
  }
  memset(m, 0, sizeof *m);
  memcpy(m->addr, addr, kAddrLen);
  m->used = memory->clock;
  return m;
}

void memory_free(Memory* memory) {
  for (int i = 0; i < memory->count; ++i) free(memory->meters[i].items);
  free(memory->meters);
  memset(memory, 0, sizeof *memory);
}

Known memory_known(const MeterMemory* m, uint32_t di) {
  if (m == nullptr) return Known::nothing;
  const Remembered* r = find(m, di);
  if (r == nullptr) return Known::nothing;
  if (r->mark == Mark::refused) return Known::refused;
  return r->strikes >= kSilentStrikes && m->reads - r->since < kSilentRetry
             ? Known::silent
             : Known::nothing;
}

void memory_mark(MeterMemory* m, uint32_t di, Mark mark) {
  if (m == nullptr) return;
  Remembered* r = find(m, di);
  uint8_t strikes = 1;
  if (r != nullptr && r->mark == Mark::silent && mark == Mark::silent) {
    // One more in a row (or asked again when due and silent still).
    const bool in_a_row =
        r->since + 1 == m->reads || r->strikes >= kSilentStrikes;
    if (r->since == m->reads) return;
    strikes = in_a_row && r->strikes < 255 ? uint8_t(r->strikes + 1) : 1;
  }
  if (r == nullptr) {
    if (m->count < kMaxRemembered &&
        grow(reinterpret_cast<void**>(&m->items), &m->cap, m->count + 1,
             sizeof(Remembered), kMaxRemembered)) {
      r = &m->items[m->count++];
    } else if (m->count > 0) {
      // Full: the silent identifier marked longest ago goes first (it is
      // only asked again sooner), a refusal only when there is none.
      r = &m->items[0];
      for (int i = 1; i < m->count; ++i) {
        const Remembered& c = m->items[i];
        const bool better =
            c.mark != r->mark ? c.mark == Mark::silent : c.since < r->since;
        if (better) r = &m->items[i];
      }
    } else {
      return;
    }
  }
  r->di = di;
  r->mark = mark;
  r->strikes = strikes;
  r->since = m->reads;
}

void memory_forget(MeterMemory* m, uint32_t di) {
  if (m == nullptr) return;
  Remembered* r = find(m, di);
  if (r == nullptr) return;
  *r = m->items[--m->count];
}

// ---------------------------------------------------------------------------
// The plan.

namespace {

bool tried(const Plan* p, uint32_t block) {
  for (int t = 0; t < p->tried_n; ++t)
    if (p->tried[t] == block) return true;
  return false;
}

// The block holding the most pending values (two at least), that this
// meter has not refused, is not known to be silent on, and has not been
// asked for in this list read; 0 when there is none. Of blocks with as
// many, the first met in list order. One pass over the list, counting
// each candidate as it is met (the dictionary has fewer blocks than
// kMaxTried).
uint32_t best_block(const Plan* p) {
  uint32_t block[kMaxTried];
  int count[kMaxTried];
  bool usable[kMaxTried];
  int n = 0;
  for (size_t i = p->next; i < p->n; ++i) {
    if (!p->pending[i]) continue;
    uint32_t blocks[2];
    const int k = blocks_of(p->dis[i], blocks, 2, p->edition);
    for (int b = 0; b < k && b < 2; ++b) {
      if (b == 1 && blocks[1] == blocks[0]) continue;
      int c = 0;
      while (c < n && block[c] != blocks[b]) ++c;
      if (c == kMaxTried) continue;
      if (c == n) {
        block[n] = blocks[b];
        count[n] = 0;
        usable[n] = !tried(p, blocks[b]) &&
                    memory_known(p->meter, blocks[b]) == Known::nothing;
        ++n;
      }
      ++count[c];
    }
  }
  uint32_t best = 0;
  int best_count = 1;
  for (int c = 0; c < n; ++c)
    if (usable[c] && count[c] > best_count) {
      best = block[c];
      best_count = count[c];
    }
  return best;
}

bool suspect(const Plan* p, uint32_t di) {
  for (int i = 0; i < p->suspects_n; ++i)
    if (p->suspects[i].di == di) return true;
  return false;
}

// The probe after two silences in a row: what the meter answered last (as
// a list item's read where it is one still pending), or for a meter not
// heard yet, the next item of the list.
bool probe(Plan* p, Step* step) {
  if (p->probed) return false;
  const bool known = p->meter != nullptr && p->meter->has_answered &&
                     !suspect(p, p->meter->answered);
  size_t next = p->next;
  while (next < p->n && (!p->pending[next] ||
                         memory_known(p->meter, p->dis[next]) == Known::silent))
    ++next;
  for (size_t i = next; known && i < p->n; ++i) {
    if (p->pending[i] && p->dis[i] == p->meter->answered) {
      p->probed = true;
      *step = {StepKind::single, p->dis[i], i};
      return true;
    }
  }
  if (known) {
    p->probed = true;
    *step = {StepKind::probe, p->meter->answered, 0};
    return true;
  }
  if (p->meter != nullptr && p->meter->has_answered) return false;
  if (next >= p->n) return false;
  p->probed = true;
  *step = {StepKind::single, p->dis[next], next};
  return true;
}

}  // namespace

void plan_begin(Plan* plan, MeterMemory* meter, const uint32_t* dis, size_t n,
                bool* pending, Edition edition) {
  memset(plan, 0, sizeof *plan);
  plan->meter = meter;
  plan->edition = edition;
  plan->dis = dis;
  plan->n = n;
  plan->pending = pending;
  if (meter != nullptr) ++meter->reads;
}

bool plan_next(Plan* p, Step* step) {
  if (p->over) return false;
  if (p->suspects_n >= 2) {
    if (probe(p, step)) return true;
    // Nothing to prove it alive with, or the probe was silent too.
    p->over = true;
    *step = {StepKind::give_up, 0, 0};
    return true;
  }
  while (p->next < p->n && !p->pending[p->next]) ++p->next;
  // Each block once per list read (and no more blocks than can be kept
  // track of: the rest alone). Values only ever leave the pending ones, so
  // once no block is worth asking, none will be.
  const uint32_t block =
      p->blocks_done || p->tried_n >= kMaxTried ? 0 : best_block(p);
  if (block != 0) {
    p->tried[p->tried_n++] = block;
    *step = {StepKind::block, block, 0};
    return true;
  }
  p->blocks_done = true;
  if (p->next < p->n) {
    const size_t i = p->next;
    const bool silent = memory_known(p->meter, p->dis[i]) == Known::silent;
    *step = {silent ? StepKind::silent : StepKind::single, p->dis[i], i};
    return true;
  }
  // The list is done; a silence at its end is tried once more.
  if (p->suspects_n > 0 && probe(p, step)) return true;
  return false;
}

void plan_outcome(Plan* p, const Step& step, Outcome outcome) {
  if (step.kind == StepKind::single || step.kind == StepKind::silent)
    p->pending[step.item] = false;
  if (step.kind == StepKind::silent || step.kind == StepKind::give_up) return;
  switch (outcome) {
    case Outcome::line:
      p->over = true;
      return;
    case Outcome::silent:
      // A suspect until something answers; after the probe, the next step
      // gives up.
      if (p->suspects_n < kMaxSuspects) p->suspects[p->suspects_n++] = step;
      return;
    case Outcome::answered:
    case Outcome::refused:
    case Outcome::garbled:
      break;
  }
  // The meter spoke: the silences before were the identifiers' own.
  for (int i = 0; i < p->suspects_n; ++i)
    memory_mark(p->meter, p->suspects[i].di, Mark::silent);
  p->suspects_n = 0;
  p->probed = false;
  if (p->meter == nullptr || outcome == Outcome::garbled) return;
  p->meter->has_answered = true;
  p->meter->answered = step.di;
  if (outcome == Outcome::answered) {
    memory_forget(p->meter, step.di);
  } else if (step.kind == StepKind::block) {
    memory_mark(p->meter, step.di, Mark::refused);
  }
}

}  // namespace dlt645
