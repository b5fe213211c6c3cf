# The DOS build: MONITOR.COM and the test-only DOS tools, built with the
# host's g++ in 16-bit mode (386 instructions, real mode) and linked as a
# .COM file by the project's own link script. Included by the top Makefile.

DOS_OUT := build/dos
DOS_GCC_INCLUDE := $(shell g++ -print-file-name=include)

# ABI: 32-bit code run in real mode; arguments in EAX, EDX, ECX. The
# assembly (crt0.S, the interrupt entries) calls only functions without
# arguments, so nothing in it depends on -mregparm. EBX, ESI and EDI are
# scratch registers in every function of the program, as EAX, ECX and EDX
# are: the interrupt entry has saved them all already, so the service need
# not save them again (92 -> 79 instructions a byte, interrupt 53 -> 46; the assembly
# relies on no register being preserved across a call).
DOS_ABI := -m16 -mregparm=3 -fcall-used-ebx -fcall-used-esi -fcall-used-edi -mpreferred-stack-boundary=2 \
    -fno-pie -fno-pic
# Freestanding: DOS has no C library but the project's own (platform/dos/libc).
DOS_FREESTANDING := -std=c++17 -ffreestanding -nostdlib -nostdinc -isystem $(DOS_GCC_INCLUDE) \
    -isystem platform/dos/libc -fno-exceptions -fno-rtti -fno-threadsafe-statics \
    -fno-tree-loop-distribute-patterns
# 386 code: no endbr32 (-fcf-protection=none is essential: it is an invalid
# opcode on a 386 and on every processor before the ones that know CET), no
# stack protector (it needs a guard in thread-local storage), and far reads
# at low addresses are fine (min-pagesize).
DOS_CPU := -march=i386 -fcf-protection=none -fno-stack-protector --param=min-pagesize=0
# Size: the whole program is optimised at the link (-flto), so the receive
# loop gets rs_getc inlined for port 0; sections let the link drop what the
# program never calls (the sending side, unused runtime functions). No
# frame pointer: g++ -m16 otherwise sets up EBP in every function, up to 7
# bytes each (72 bytes of MONITOR.COM), for nothing the program or a debugger
# here needs.
DOS_OPT := -Os -fomit-frame-pointer -flto -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables
# Required for the interrupt service (service.o), not a matter of speed
# alone: the handler runs on the interrupted program's stack, whose ESP may
# have any upper half, so it must not address the stack at all (see
# HW_INTERRUPT_ENTRY). Loop-invariant motion and GCSE carry the ring fields
# in registers through the service loop, more than there are, and spill
# them to the stack; without them the fields stay in memory (and the
# interrupt costs 46 instructions a byte instead of 67).
# check_handlers.sh refuses a build whose handler still touches the stack.
DOS_SERVICE_REQUIRED := -fno-tree-loop-im -fno-move-loop-invariants -fno-gcse
# Warnings are errors when WERROR=1 (CI), not for a user with a newer compiler.
DOS_CXXFLAGS := $(DOS_ABI) $(DOS_FREESTANDING) $(DOS_CPU) $(DOS_OPT) -I. -Iplatform/dos \
    -Wall -Wextra $(if $(filter 1,$(WERROR)),-Werror)
DOS_ASFLAGS := -m16 -march=i386 -I. -nostdinc -ffreestanding
DOS_LDFLAGS := $(DOS_CXXFLAGS) -Wl,-m,elf_i386 -Wl,-T,platform/dos/link.ld -Wl,--gc-sections -Wl,--build-id=none -Wl,--no-warn-rwx-segments -static

DOS_RUNTIME := crt0 start stdout console string hw
DOS_DRIVER := port service transmit
DOS_RUNTIME_OBJ := $(addprefix $(DOS_OUT)/obj/,$(addsuffix .o,$(DOS_RUNTIME)))
DOS_DRIVER_OBJ := $(addprefix $(DOS_OUT)/obj/,$(addsuffix .o,$(DOS_DRIVER)))
DOS_MONITOR_OBJ := $(DOS_OUT)/obj/main.o $(DOS_OUT)/obj/keyguard.o
DOS_TOOLS := SCREEN BRKTEST TXBLOCK LOWMEM PRNTEST UARTSET PORTDUMP COMTABLE
DOS_HEADERS := $(wildcard platform/*.h platform/dos/*.h platform/dos/libc/*.h serial/*.h monitor/*.h) platform/dos/dos.mk

.PHONY: dos
dos: deps $(DOS_OUT)/MONITOR.COM $(addprefix $(DOS_OUT)/,$(addsuffix .COM,$(DOS_TOOLS)))
	@ls -l $(DOS_OUT)/MONITOR.COM | awk '{print "MONITOR.COM: " $$5 " bytes"}'

$(DOS_OUT)/obj/%.o: platform/dos/%.S $(DOS_HEADERS) | $(DOS_OUT)/obj
	@g++ $(DOS_ASFLAGS) -c $< -o $@
$(DOS_OUT)/obj/%.o: platform/dos/%.cpp $(DOS_HEADERS) | $(DOS_OUT)/obj
	@g++ $(DOS_CXXFLAGS) -c $< -o $@
$(DOS_OUT)/obj/%.o: serial/%.cpp $(DOS_HEADERS) | $(DOS_OUT)/obj
	@g++ $(DOS_CXXFLAGS) -c $< -o $@
$(DOS_OUT)/obj/%.o: monitor/%.cpp $(DOS_HEADERS) | $(DOS_OUT)/obj
	@g++ $(DOS_CXXFLAGS) -c $< -o $@
$(DOS_OUT)/obj/%.o: tests/dos/tools/%.cpp $(DOS_HEADERS) | $(DOS_OUT)/obj
	@g++ $(DOS_CXXFLAGS) -c $< -o $@

$(DOS_OUT)/obj/service.o: DOS_CXXFLAGS += $(DOS_SERVICE_REQUIRED)

# The monitor's drain pass is built for speed (-O2, its own attribute in
# monitor/main.cpp: rs_getc and putchar's plain path inlined into it, the
# pass's loop without a jump back to its bound), the rest of main.o for size
# like the others: 42 bytes less than all of main.o at -O2. No alignment
# padding, which a 386 gains nothing from here.
$(DOS_OUT)/obj/main.o: DOS_CXXFLAGS += -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1

$(DOS_OUT)/obj:
	mkdir -p $@

# Each program links the runtime and the driver; ELF first, then the flat image.
define DOS_PROGRAM
$(DOS_OUT)/$(1).elf: $(DOS_RUNTIME_OBJ) $(DOS_DRIVER_OBJ) $(2) platform/dos/link.ld platform/dos/check_handlers.sh
	@g++ $(DOS_LDFLAGS) -o $$@.tmp $(DOS_RUNTIME_OBJ) $(DOS_DRIVER_OBJ) $(2)
	@bash platform/dos/check_handlers.sh $$@.tmp
	@mv $$@.tmp $$@
$(DOS_OUT)/$(1).COM: $(DOS_OUT)/$(1).elf
	@objcopy -O binary $$< $$@
endef
$(eval $(call DOS_PROGRAM,MONITOR,$(DOS_MONITOR_OBJ)))
$(eval $(call DOS_PROGRAM,SCREEN,$(DOS_OUT)/obj/screen.o))
$(eval $(call DOS_PROGRAM,BRKTEST,$(DOS_OUT)/obj/brktest.o))
$(eval $(call DOS_PROGRAM,TXBLOCK,$(DOS_OUT)/obj/txblock.o))
$(eval $(call DOS_PROGRAM,LOWMEM,$(DOS_OUT)/obj/lowmem.o))
$(eval $(call DOS_PROGRAM,PRNTEST,$(DOS_OUT)/obj/prntest.o))
$(eval $(call DOS_PROGRAM,UARTSET,$(DOS_OUT)/obj/uartset.o))
$(eval $(call DOS_PROGRAM,PORTDUMP,$(DOS_OUT)/obj/portdump.o))
$(eval $(call DOS_PROGRAM,COMTABLE,$(DOS_OUT)/obj/comtable.o))
