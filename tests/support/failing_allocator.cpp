// SPDX-License-Identifier: MIT
// A library put before the C library (LD_PRELOAD) that makes a program run
// short of memory at a chosen moment: every allocation of at least 1 KiB
// after the first ORVANDI_FAIL_AFTER of them fails, as on a machine whose
// memory has run out (operator new, libjpeg's, zlib's and libdeflate's
// allocations all come through malloc). Without ORVANDI_FAIL_AFTER nothing
// fails; ORVANDI_COUNT_TO names a file that gets, as the program ends, how
// many such allocations it made, for a test to choose its moments from.
// Its state is the allocator's own, as glibc's is: kept in globals.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

constexpr std::size_t kCounted = 1024;
std::atomic<long> gSeen{0};
long gFailAfter = -1;  // set before main() runs, read only after

bool refused(std::size_t size) {
  if (size < kCounted) return false;
  const long n = gSeen.fetch_add(1, std::memory_order_relaxed);
  if (gFailAfter < 0 || n < gFailAfter) return false;
  errno = ENOMEM;
  return true;
}

__attribute__((constructor)) void readSettings() {
  if (const char* after = std::getenv("ORVANDI_FAIL_AFTER")) gFailAfter = std::strtol(after, nullptr, 10);
}

__attribute__((destructor)) void tellCount() {
  const char* path = std::getenv("ORVANDI_COUNT_TO");
  if (!path) return;
  char text[32];
  int n = 0;
  char digits[24];
  long seen = gSeen.load();
  do {
    digits[n++] = static_cast<char>('0' + seen % 10);
    seen /= 10;
  } while (seen > 0);
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\n';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, text, static_cast<std::size_t>(n) + 1);
  ::close(fd);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) { return refused(size) ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) {
  return count != 0 && refused(count * size) ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) { return refused(size) ? nullptr : __libc_realloc(p, size); }
void* memalign(std::size_t alignment, std::size_t size) {
  return refused(size) ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) { return memalign(4096, size); }
void* pvalloc(std::size_t size) { return memalign(4096, (size + 4095) / 4096 * 4096); }
}
