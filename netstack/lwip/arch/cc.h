/*
 * lwIP's platform header for the overlay stack: Linux with glibc, 64-bit,
 * little-endian. Assertions and diagnostics go to netstack (stack.cc), which
 * prints them and, for a failed assertion, aborts: an assertion inside the
 * stack means its state is broken and nothing after it can be trusted.
 */
#ifndef DOVAN_NETSTACK_ARCH_CC_H
#define DOVAN_NETSTACK_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif
void netstack_assert_failed(const char *message, int line, const char *file);
uint32_t netstack_rand(void);
#ifdef __cplusplus
}
#endif

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) netstack_assert_failed((x), __LINE__, __FILE__)
#define LWIP_RAND() ((u32_t)netstack_rand())

#endif /* DOVAN_NETSTACK_ARCH_CC_H */
