/*
 * zstd decompression, configured for the image in this one translation unit:
 * decompression only, no legacy formats, no assembly, no intrinsics, no
 * tracing, no debug output. The library's sources are compiled unmodified;
 * its libc needs are answered here, before its own dependency header could
 * reach for the C library: memory routines are the image's own, and there is
 * no allocator (the context lives in a workspace that the caller provides).
 */
#define ZSTD_LEGACY_SUPPORT 0
#define ZSTD_DISABLE_ASM 1
#define ZSTD_NO_INTRINSICS 1
#define ZSTD_TRACE 0
#define DEBUGLEVEL 0
#define ZSTD_STRIP_ERROR_STRINGS 1
#define XXH_NO_STDLIB 1
#define NDEBUG 1 /* the C library's assert, which xxhash pulls in, compiles to nothing */

/* Answer each section of zstd_deps.h ourselves. */
#define ZSTD_DEPS_COMMON
#define ZSTD_DEPS_MALLOC
#define ZSTD_DEPS_MATH64
#define ZSTD_DEPS_ASSERT
#define ZSTD_DEPS_IO
#define ZSTD_DEPS_STDINT

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int memcmp(const void* a, const void* b, size_t n);

#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))

/* No allocator: every allocating entry point fails cleanly. */
#define ZSTD_malloc(s) ((void)(s), (void*)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void*)0)
#define ZSTD_free(p) ((void)(p))

#define ZSTD_div64(dividend, divisor) ((dividend) / (divisor))
#define assert(condition) ((void)0)
#define ZSTD_DEBUG_PRINT(...) ((void)0)

#include "common/entropy_common.c"
#include "common/error_private.c"
#include "common/fse_decompress.c"
#include "common/zstd_common.c"
#include "common/xxhash.c"
#include "decompress/huf_decompress.c"
#include "decompress/zstd_ddict.c"
#include "decompress/zstd_decompress.c"
#include "decompress/zstd_decompress_block.c"
