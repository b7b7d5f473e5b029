// The register frame that the exception entry stubs build on the interrupted
// stack: fifteen registers pushed by the stub, then the error code and the
// frame the processor pushes. Handlers may change any slot; the stub reloads
// the registers from it and IRETQ takes rip, cs, rflags, rsp and ss.
#pragma once

#include <cstddef>
#include <cstdint>

struct saved_register_frame {
  std::uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
  std::uint64_t rax, rcx, rdx, rsi, rdi;
  std::uint64_t error_code;
  std::uint64_t rip, cs, rflags, rsp, ss;
};

static_assert(sizeof(saved_register_frame) == 21 * 8);
static_assert(offsetof(saved_register_frame, rax) == 10 * 8);
static_assert(offsetof(saved_register_frame, rdi) == 14 * 8);
static_assert(offsetof(saved_register_frame, error_code) == 15 * 8);
static_assert(offsetof(saved_register_frame, rip) == 16 * 8);
static_assert(offsetof(saved_register_frame, ss) == 20 * 8);
