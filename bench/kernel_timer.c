/* A Kokkos profiling tool: wall time per kernel label, printed to stderr at finalize.

     cc -O2 -shared -fPIC -o /tmp/kernel_timer.so bench/kernel_timer.c
     KOKKOS_TOOLS_LIBS=/tmp/kernel_timer.so python3 bench/bench_stages.py

   The OpenMP backend runs a launch to completion before returning, so the time between a
   kernel's begin and end callbacks is its run time. Allocations are counted by label too
   (their zero-filling shows up as a kernel of Kokkos' own). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_LABELS 256
#define MAX_OPEN 64

struct entry {
  char name[96];
  double seconds;
  long calls;
};

static struct entry entries[MAX_LABELS];
static int entry_count;
static double open_start[MAX_OPEN];
static int open_entry[MAX_OPEN];
static uint64_t next_id;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

static int find(const char* name) {
  for (int i = 0; i < entry_count; ++i)
    if (strncmp(entries[i].name, name, sizeof entries[i].name - 1) == 0) return i;
  if (entry_count == MAX_LABELS) return MAX_LABELS - 1;
  strncpy(entries[entry_count].name, name, sizeof entries[entry_count].name - 1);
  return entry_count++;
}

static void begin(const char* name, uint64_t* id) {
  const uint64_t k = next_id++ % MAX_OPEN;
  open_entry[k] = find(name);
  open_start[k] = now();
  *id = k;
}

static void end(uint64_t id) {
  struct entry* e = &entries[open_entry[id]];
  e->seconds += now() - open_start[id];
  e->calls += 1;
}

void kokkosp_init_library(int level, uint64_t version, uint32_t devices, void* info) {
  (void)level; (void)version; (void)devices; (void)info;
}

static int by_time(const void* a, const void* b) {
  const double d = ((const struct entry*)b)->seconds - ((const struct entry*)a)->seconds;
  return (d > 0) - (d < 0);
}

void kokkosp_finalize_library(void) {
  qsort(entries, entry_count, sizeof entries[0], by_time);
  double total = 0;
  for (int i = 0; i < entry_count; ++i) total += entries[i].seconds;
  fprintf(stderr, "%-40s %10s %8s %6s\n", "kernel", "seconds", "calls", "%");
  for (int i = 0; i < entry_count; ++i)
    fprintf(stderr, "%-40s %10.3f %8ld %6.1f\n", entries[i].name, entries[i].seconds,
            entries[i].calls, 100 * entries[i].seconds / total);
  fprintf(stderr, "%-40s %10.3f\n", "total", total);
}

void kokkosp_begin_parallel_for(const char* name, uint32_t dev, uint64_t* id) { (void)dev; begin(name, id); }
void kokkosp_end_parallel_for(uint64_t id) { end(id); }
void kokkosp_begin_parallel_reduce(const char* name, uint32_t dev, uint64_t* id) { (void)dev; begin(name, id); }
void kokkosp_end_parallel_reduce(uint64_t id) { end(id); }
void kokkosp_begin_parallel_scan(const char* name, uint32_t dev, uint64_t* id) { (void)dev; begin(name, id); }
void kokkosp_end_parallel_scan(uint64_t id) { end(id); }
void kokkosp_begin_deep_copy(void* dh, const char* dn, const void* dp, void* sh, const char* sn,
                             const void* sp, uint64_t size) {
  (void)dh; (void)dp; (void)sh; (void)sn; (void)sp; (void)size;
  (void)dn;  /* some Kokkos versions pass a label that is already freed */
  const char* name = "deep_copy";
  uint64_t id;
  begin(name, &id);
  open_entry[MAX_OPEN - 1] = open_entry[id];
  open_start[MAX_OPEN - 1] = open_start[id];
}
void kokkosp_end_deep_copy(void) { end(MAX_OPEN - 1); }
