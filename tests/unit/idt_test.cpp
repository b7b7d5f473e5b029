// Host tests of the boot IDT: the table as the processor reads it (every byte
// of all 32 gates) after each stage, its LIDT operand, its removal, and the
// stray-NMI count; the host build's stand-in stubs give the gate targets.
// The image's real entry stubs are taken from their object file and run here:
// entered as the processor would enter them, they must hand the handler the
// frame and error code and resume with what the handler left in the frame.
#include "boot/paging/idt.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "boot/coco/sev.h"
#include "boot/paging/exception_frame.h"
#include "tests/fakes/fake_cpu.h"
#include "tools/common/elf64.h"

namespace {

// Taken before any test runs: the value the image carries in its file.
const arch::descriptor_pointer desc_as_linked = boot_gate_table_desc;

std::uint64_t address_of(void (*stub)()) { return reinterpret_cast<std::uint64_t>(stub); }

// The operand is packed: read its fields by value.
std::uint16_t limit_of(const arch::descriptor_pointer& d) { return d.limit; }
std::uint64_t base_of(const arch::descriptor_pointer& d) { return d.base; }

// A present 64-bit trap gate, DPL 0, selector 0x10, no IST, written out from
// the hardware format rather than from the record type.
std::array<std::uint8_t, 16> trap_gate_bytes(std::uint64_t target) {
  return {static_cast<std::uint8_t>(target), static_cast<std::uint8_t>(target >> 8),
          0x10, 0x00,  // selector
          0x00,        // IST
          0x8f,        // present, DPL 0, trap gate
          static_cast<std::uint8_t>(target >> 16), static_cast<std::uint8_t>(target >> 24),
          static_cast<std::uint8_t>(target >> 32), static_cast<std::uint8_t>(target >> 40),
          static_cast<std::uint8_t>(target >> 48), static_cast<std::uint8_t>(target >> 56),
          0, 0, 0, 0};
}

// Every byte of the table: the gates named get their target, all others are zero.
void expect_table(const std::map<unsigned, std::uint64_t>& gates) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(boot_gate_table);
  for (unsigned vector = 0; vector < 32; ++vector) {
    std::array<std::uint8_t, 16> want{};
    if (auto it = gates.find(vector); it != gates.end()) want = trap_gate_bytes(it->second);
    for (unsigned i = 0; i < 16; ++i)
      EXPECT_EQ(bytes[vector * 16 + i], want[i]) << "gate " << vector << " byte " << i;
  }
}

class BootIdtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    std::memset(boot_gate_table, 0, sizeof(boot_gate_table));
    boot_gate_table_desc = desc_as_linked;
    saved_sev_status_ = sev_status_cache;
    sev_status_cache = 0;
    stray_nmi_counter = 0;
  }
  void TearDown() override {
    sev_status_cache = saved_sev_status_;
    drop_boot_idt_retire = ghcb_retire;
  }

  std::uint64_t table_address() const { return reinterpret_cast<std::uint64_t>(&boot_gate_table[0]); }

 private:
  std::uint64_t saved_sev_status_ = 0;
};

TEST_F(BootIdtTest, TableAndOperandAsLinked) {
  EXPECT_EQ(limit_of(desc_as_linked), 0x1ff);
  EXPECT_EQ(base_of(desc_as_linked), 0u);
  EXPECT_EQ(sizeof(boot_gate_table), 32u * 16u);
  // Distinct stand-ins, or the target comparisons below would prove nothing.
  const std::set<std::uint64_t> stubs{address_of(page_fault_entry_stub), address_of(nmi_entry_stub),
                                      address_of(vc_first_stage_entry_stub),
                                      address_of(vc_second_stage_entry_stub)};
  EXPECT_EQ(stubs.size(), 4u);
}

TEST_F(BootIdtTest, FirstStageWritesOnlyTheVcGateAndLoadsTheTable) {
  install_first_stage_idt();

  expect_table({{29, address_of(vc_first_stage_entry_stub)}});
  EXPECT_EQ(fake::cpu().idt_loads, 1u);
  EXPECT_EQ(limit_of(fake::cpu().idt), 0x1ff);
  EXPECT_EQ(base_of(fake::cpu().idt), table_address());
}

// The second stage runs on the copy, which still holds the first stage's
// gate 29 and the old base; it rewrites both.
struct second_stage_case {
  const char* name;
  std::uint64_t sev_status;
  bool vc_gate_live;
};

void PrintTo(const second_stage_case& c, std::ostream* os) { *os << c.name; }

class BootIdtSecondStage : public BootIdtTest, public ::testing::WithParamInterface<second_stage_case> {};

TEST_P(BootIdtSecondStage, PointsTheGatesAtTheirStubs) {
  install_first_stage_idt();
  boot_gate_table_desc.base = 0x7ff000;  // where the table lay before the copy
  sev_status_cache = GetParam().sev_status;

  install_second_stage_idt();

  expect_table({{2, address_of(nmi_entry_stub)},
                {14, address_of(page_fault_entry_stub)},
                {29, GetParam().vc_gate_live ? address_of(vc_second_stage_entry_stub) : 0}});
  EXPECT_EQ(fake::cpu().idt_loads, 2u);
  EXPECT_EQ(limit_of(fake::cpu().idt), 0x1ff);
  EXPECT_EQ(base_of(fake::cpu().idt), table_address());
}

INSTANTIATE_TEST_SUITE_P(
    BootIdt, BootIdtSecondStage,
    ::testing::Values(second_stage_case{"NoSev", 0, false}, second_stage_case{"SevOnly", 0x1, false},
                      second_stage_case{"SevEs", 0x3, true}, second_stage_case{"SevSnp", 0x7, true},
                      second_stage_case{"EsBitAlone", 0x2, true},
                      second_stage_case{"SnpBitWithoutEs", 0x5, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the IDT looked like when the GHCB was retired.
struct retire_observation {
  unsigned calls = 0;
  arch::descriptor_pointer idt_then{};
} observed;

void observe_retire() {
  ++observed.calls;
  observed.idt_then = fake::cpu().idt;
  ghcb_retire();
}

TEST_F(BootIdtTest, DropRetiresTheGhcbWhilePageFaultsAreHandledThenEmptiesIdtr) {
  install_first_stage_idt();
  install_second_stage_idt();
  observed = {};
  drop_boot_idt_retire = observe_retire;

  drop_boot_idt();

  EXPECT_EQ(observed.calls, 1u);
  EXPECT_EQ(limit_of(observed.idt_then), 0x1ff);
  EXPECT_EQ(base_of(observed.idt_then), table_address());
  EXPECT_EQ(fake::cpu().idt_loads, 3u);
  EXPECT_EQ(limit_of(fake::cpu().idt), 0);
  EXPECT_EQ(base_of(fake::cpu().idt), 0u);
  EXPECT_EQ(limit_of(boot_gate_table_desc), 0);
  EXPECT_EQ(base_of(boot_gate_table_desc), 0u);
}

TEST_F(BootIdtTest, StrayNmisAreCountedAndNothingElseChanges) {
  saved_register_frame frame;
  std::memset(&frame, 0x5a, sizeof(frame));
  saved_register_frame before = frame;

  for (int i = 0; i < 3; ++i) count_stray_nmi(&frame, 0);

  EXPECT_EQ(stray_nmi_counter, 3);
  EXPECT_EQ(std::memcmp(&frame, &before, sizeof(frame)), 0);
  EXPECT_EQ(fake::cpu().idt_loads, 0u);
}

// --- The real entry stubs, run in user mode ---

// General registers as the entry helper loads them and finds them on resume.
struct gpr_set {
  std::uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
};
static_assert(sizeof(gpr_set) == 15 * 8);

}  // namespace

extern "C" {
// Enters stub as the processor enters an exception handler in 64-bit mode:
// RSP aligned down to 16, then SS, RSP, RFLAGS, CS, RIP = resume and, when
// push_error_code, the error code; all registers loaded from *in. Where the
// stub's IRETQ resumes, the registers are stored to *out and it returns.
void idt_test_enter_stub(const gpr_set* in, gpr_set* out, const void* stub, std::uint64_t error_code,
                         std::uint64_t push_error_code, const void* resume);
extern const char idt_test_resume[];      // resume here...
extern const char idt_test_resume_ud2[];  // ...or 2 bytes before it, on a UD2
}

asm(R"(
	.text
	.globl idt_test_enter_stub
	.type idt_test_enter_stub, @function
idt_test_enter_stub:
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rsi
	movq %rsp, %rax
	andq $-16, %rsp
	movl %ss, %r10d
	pushq %r10
	pushq %rax
	pushfq
	movl %cs, %r10d
	pushq %r10
	pushq %r9
	testq %r8, %r8
	jz 1f
	pushq %rcx
1:	pushq %rdx
	movq 0x00(%rdi), %rax
	movq 0x08(%rdi), %rbx
	movq 0x10(%rdi), %rcx
	movq 0x18(%rdi), %rdx
	movq 0x20(%rdi), %rsi
	movq 0x30(%rdi), %rbp
	movq 0x38(%rdi), %r8
	movq 0x40(%rdi), %r9
	movq 0x48(%rdi), %r10
	movq 0x50(%rdi), %r11
	movq 0x58(%rdi), %r12
	movq 0x60(%rdi), %r13
	movq 0x68(%rdi), %r14
	movq 0x70(%rdi), %r15
	movq 0x28(%rdi), %rdi
	ret
	.globl idt_test_resume_ud2
idt_test_resume_ud2:
	ud2
	.globl idt_test_resume
idt_test_resume:
	xchgq %rdi, (%rsp)
	movq %rax, 0x00(%rdi)
	movq %rbx, 0x08(%rdi)
	movq %rcx, 0x10(%rdi)
	movq %rdx, 0x18(%rdi)
	movq %rsi, 0x20(%rdi)
	movq %rbp, 0x30(%rdi)
	movq %r8, 0x38(%rdi)
	movq %r9, 0x40(%rdi)
	movq %r10, 0x48(%rdi)
	movq %r11, 0x50(%rdi)
	movq %r12, 0x58(%rdi)
	movq %r13, 0x60(%rdi)
	movq %r14, 0x68(%rdi)
	movq %r15, 0x70(%rdi)
	popq %rax
	movq %rax, 0x28(%rdi)
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret
	.size idt_test_enter_stub, . - idt_test_enter_stub
)");

namespace {

// What the handler saw, and whether it changes the interrupted state.
struct handler_observation {
  unsigned calls = 0;
  std::uint64_t frame_address = 0, error_code = 0, call_rsp = 0;
  saved_register_frame frame{};
  bool change_state = false;
} handled;

// Every call of the extracted stubs comes here through a veneer that adds
// the stack pointer of the call site as a third argument.
extern "C" void idt_test_handler(saved_register_frame* frame, std::uint64_t error_code, std::uint64_t call_rsp) {
  ++handled.calls;
  handled.frame_address = reinterpret_cast<std::uint64_t>(frame);
  handled.error_code = error_code;
  handled.call_rsp = call_rsp;
  handled.frame = *frame;
  if (handled.change_state) {
    frame->rax = 0xfeed0000000000aa;  // an emulated result
    frame->r15 = 0x15;
    frame->rdi = 0xd1;
    frame->rip += 2;  // step over the UD2
  }
}

std::filesystem::path build_directory() {
  // The test binary is <build>/tests/unit/unit_tests.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

// The stubs' object code in executable memory, each call to a handler
// redirected to idt_test_handler; the names of the handlers called.
class extracted_stubs {
 public:
  bool load(std::string* why) {
    const auto object = build_directory() / "CMakeFiles/image_objects.dir/boot/paging/exception_stubs.S.o";
    std::ifstream in(object, std::ios::binary);
    if (!in) {
      *why = "no image object at " + object.string();
      return false;
    }
    const elf::file elf(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
    const auto text = elf.section_named(".text");
    const auto rela = elf.section_named(".rela.text");
    if (!text || !rela) {
      *why = "no .text or .rela.text in " + object.string();
      return false;
    }
    const std::vector<std::uint8_t> code = elf.section_bytes(*text);
    const auto relocations = elf.table<elf::rela>(*rela);
    const std::size_t veneer_size = 17;
    size_ = code.size() + relocations.size() * veneer_size;
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      *why = "no memory";
      return false;
    }
    base_ = static_cast<std::uint8_t*>(memory);
    std::memcpy(base_, code.data(), code.size());

    const auto symbols = elf.symbols();
    for (const auto& sym : symbols)
      if (sym.st_name != 0) symbol_at_[elf.symbol_name(sym)] = sym.st_value;
    std::uint8_t* veneer = base_ + code.size();
    for (const auto& r : relocations) {
      if (elf::rela_type(r) != 4 /* R_X86_64_PLT32 */ && elf::rela_type(r) != 2 /* R_X86_64_PC32 */) {
        *why = "unexpected relocation type " + std::to_string(elf::rela_type(r));
        return false;
      }
      calls_[r.r_offset] = elf.symbol_name(symbols.at(elf::rela_symbol(r)));
      // lea 8(%rsp), %rdx; movabs $idt_test_handler, %rax; jmp *%rax
      const std::uint64_t handler = reinterpret_cast<std::uint64_t>(&idt_test_handler);
      const std::uint8_t bytes[veneer_size] = {0x48, 0x8d, 0x54, 0x24, 0x08, 0x48, 0xb8,
                                               static_cast<std::uint8_t>(handler), static_cast<std::uint8_t>(handler >> 8),
                                               static_cast<std::uint8_t>(handler >> 16), static_cast<std::uint8_t>(handler >> 24),
                                               static_cast<std::uint8_t>(handler >> 32), static_cast<std::uint8_t>(handler >> 40),
                                               static_cast<std::uint8_t>(handler >> 48), static_cast<std::uint8_t>(handler >> 56),
                                               0xff, 0xe0};
      std::memcpy(veneer, bytes, veneer_size);
      const std::int64_t displacement = reinterpret_cast<std::int64_t>(veneer) + r.r_addend -
                                        reinterpret_cast<std::int64_t>(base_ + r.r_offset);
      const auto rel32 = static_cast<std::int32_t>(displacement);
      std::memcpy(base_ + r.r_offset, &rel32, 4);
      veneer += veneer_size;
    }
    if (mprotect(base_, size_, PROT_READ | PROT_EXEC) != 0) {
      *why = "no executable memory";
      return false;
    }
    return true;
  }

  ~extracted_stubs() {
    if (base_) munmap(base_, size_);
  }

  const void* stub(const std::string& name) const { return base_ + symbol_at_.at(name); }
  std::uint64_t offset_of(const std::string& name) const { return symbol_at_.at(name); }
  // The handlers called between the start of one stub and the next symbol.
  std::vector<std::string> handlers_called_by(const std::string& name) const {
    const std::uint64_t start = symbol_at_.at(name);
    std::uint64_t end = ~std::uint64_t{0};
    for (const auto& [other, at] : symbol_at_)
      if (at > start && at < end && other.find("_entry_stub") != std::string::npos) end = at;
    std::vector<std::string> out;
    for (const auto& [at, handler] : calls_)
      if (at >= start && at < end) out.push_back(handler);
    return out;
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::map<std::string, std::uint64_t> symbol_at_;
  std::map<std::uint64_t, std::string> calls_;  // call operand offset -> handler
};

struct stub_case {
  const char* stub;
  const char* handler;
  bool processor_pushes_error_code;
};

void PrintTo(const stub_case& c, std::ostream* os) { *os << c.stub; }

class BootIdtStub : public ::testing::TestWithParam<stub_case> {
 protected:
  void SetUp() override {
    std::string why;
    if (!stubs_.load(&why)) GTEST_SKIP() << why;
    handled = {};
  }

  // Distinct values in every register.
  static gpr_set registers_in() {
    gpr_set r;
    auto* slot = reinterpret_cast<std::uint64_t*>(&r);
    for (std::size_t i = 0; i < 15; ++i) slot[i] = 0x0101010101010101ull * (i + 1) + 0x1000 * i;
    return r;
  }

  extracted_stubs stubs_;
};

TEST_P(BootIdtStub, CallsItsHandler) {
  EXPECT_EQ(stubs_.handlers_called_by(GetParam().stub), std::vector<std::string>{GetParam().handler});
}

TEST_P(BootIdtStub, HandsTheFrameOverAndResumesUnchanged) {
  const stub_case& c = GetParam();
  const gpr_set in = registers_in();
  gpr_set out{};

  idt_test_enter_stub(&in, &out, stubs_.stub(c.stub), 0x1234, c.processor_pushes_error_code, idt_test_resume);

  ASSERT_EQ(handled.calls, 1u);
  const saved_register_frame& f = handled.frame;
  EXPECT_EQ(f.r15, in.r15);
  EXPECT_EQ(f.r14, in.r14);
  EXPECT_EQ(f.r13, in.r13);
  EXPECT_EQ(f.r12, in.r12);
  EXPECT_EQ(f.rbp, in.rbp);
  EXPECT_EQ(f.rbx, in.rbx);
  EXPECT_EQ(f.r11, in.r11);
  EXPECT_EQ(f.r10, in.r10);
  EXPECT_EQ(f.r9, in.r9);
  EXPECT_EQ(f.r8, in.r8);
  EXPECT_EQ(f.rax, in.rax);
  EXPECT_EQ(f.rcx, in.rcx);
  EXPECT_EQ(f.rdx, in.rdx);
  EXPECT_EQ(f.rsi, in.rsi);
  EXPECT_EQ(f.rdi, in.rdi);
  const std::uint64_t error_code = c.processor_pushes_error_code ? 0x1234 : 0;
  EXPECT_EQ(f.error_code, error_code);
  EXPECT_EQ(handled.error_code, error_code);
  EXPECT_EQ(f.rip, reinterpret_cast<std::uint64_t>(idt_test_resume));
  // The frame sits right below the processor's part, which starts at the
  // interrupted RSP aligned down to 16.
  EXPECT_EQ(handled.frame_address, (f.rsp & ~std::uint64_t{15}) - sizeof(saved_register_frame));
  // The SysV alignment at the call into C++.
  EXPECT_EQ(handled.call_rsp % 16, 0u);

  EXPECT_EQ(std::memcmp(&out, &in, sizeof(in)), 0);
}

TEST_P(BootIdtStub, ResumesWithTheHandlersChanges) {
  const stub_case& c = GetParam();
  const gpr_set in = registers_in();
  gpr_set out{};
  handled.change_state = true;

  // Resumed at the UD2 unless the handler's RIP + 2 takes effect.
  idt_test_enter_stub(&in, &out, stubs_.stub(c.stub), 0x1234, c.processor_pushes_error_code, idt_test_resume_ud2);

  ASSERT_EQ(handled.calls, 1u);
  gpr_set want = in;
  want.rax = 0xfeed0000000000aa;
  want.r15 = 0x15;
  want.rdi = 0xd1;
  EXPECT_EQ(std::memcmp(&out, &want, sizeof(want)), 0);
  EXPECT_EQ(out.rax, want.rax);
  EXPECT_EQ(out.r15, want.r15);
  EXPECT_EQ(out.rdi, want.rdi);
}

INSTANTIATE_TEST_SUITE_P(
    BootIdt, BootIdtStub,
    ::testing::Values(stub_case{"page_fault_entry_stub", "handle_boot_page_fault", true},
                      stub_case{"nmi_entry_stub", "count_stray_nmi", false},
                      stub_case{"vc_first_stage_entry_stub", "vc_cpuid_without_ghcb", true},
                      stub_case{"vc_second_stage_entry_stub", "vc_handle_with_ghcb", true}),
    [](const auto& info) { return std::string(info.param.stub); });

}  // namespace
