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
# not save them again (the assembly relies on no register being preserved
# across a call).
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
# frame pointer: g++ -m16 otherwise sets up EBP in every function, for
# nothing the program or a debugger here needs. Debug information (-g) goes
# into the ELF only, never into the .COM: bench/instructions.py reads the
# driver's record layout from it.
DOS_OPT := -Os -g -fomit-frame-pointer -flto -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables
# For speed only: the interrupt service (service.o) keeps the ring fields in
# memory through its loop. Loop-invariant motion and GCSE would carry them in
# registers, more than there are, and spill them to the stack. The entry
# gives the handler a stack of its own (HW_INTERRUPT_ENTRY), so either way is
# correct; the instruction budget (bench/budget.txt) holds these flags'
# effect, and `make dos-unflagged` builds the programs without them for the
# emulator suites.
DOS_SERVICE_SPEED := -fno-tree-loop-im -fno-move-loop-invariants -fno-gcse
# Warnings are errors when WERROR=1 (CI), not for a user with a newer compiler.
DOS_CXXFLAGS := $(DOS_ABI) $(DOS_FREESTANDING) $(DOS_CPU) $(DOS_OPT) -I. -Iplatform/dos \
    -Wall -Wextra $(if $(filter 1,$(WERROR)),-Werror)
DOS_ASFLAGS := -m16 -march=i386 -I. -nostdinc -ffreestanding
DOS_LDFLAGS := $(DOS_CXXFLAGS) -Wl,-m,elf_i386 -Wl,-T,platform/dos/link.ld -Wl,--gc-sections -Wl,--build-id=none -Wl,--no-warn-rwx-segments -static

DOS_RUNTIME := crt0 start stdout console string hw
DOS_DRIVER := port service transmit
DOS_RUNTIME_OBJ := $(addprefix $(DOS_OUT)/obj/,$(addsuffix .o,$(DOS_RUNTIME)))
DOS_DRIVER_OBJ := $(addprefix $(DOS_OUT)/obj/,$(addsuffix .o,$(DOS_DRIVER)))
DOS_MONITOR_OBJ := $(DOS_OUT)/obj/main.o $(DOS_OUT)/obj/drain.o $(DOS_OUT)/obj/report.o $(DOS_OUT)/obj/keyguard.o
DOS_TOOLS := SCREEN BRKTEST TXBLOCK LOWMEM PRNTEST UARTSET PORTDUMP COMTABLE HIGHESP OWNSTACK CONLOG WRFAIL BRKKEY SCROLL CMTCOST
DOS_HEADERS := $(wildcard platform/*.h platform/dos/*.h platform/dos/libc/*.h serial/*.h monitor/*.h tests/dos/tools/*.h) platform/dos/dos.mk

.PHONY: dos
dos: deps $(DOS_OUT)/MONITOR.COM $(addprefix $(DOS_OUT)/,$(addsuffix .COM,$(DOS_TOOLS)))
	@$(if $(SILENT),:,ls -l $(DOS_OUT)/MONITOR.COM | awk '{print "MONITOR.COM: " $$5 " bytes"}')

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

$(DOS_OUT)/obj/service.o: DOS_CXXFLAGS += $(DOS_SERVICE_SPEED)

# The monitor's drain pass (drain.o) is built for speed: rs_getc and
# putchar's plain path inlined into it, the pass's loop without a jump back
# to its bound. The rest of the program is built for size, which is smaller
# than the monitor all at -O2. The link keeps each function's own flags.
# No alignment padding, which a 386 gains nothing from here.
DOS_DRAIN_SPEED := -O2 -falign-functions=1 -falign-jumps=1 -falign-loops=1 -falign-labels=1
$(DOS_OUT)/obj/drain.o: DOS_CXXFLAGS += $(DOS_DRAIN_SPEED)

$(DOS_OUT)/obj:
	mkdir -p $@

# Each program links the runtime and the driver; ELF first, then the flat
# image. $(1): the output folder, $(2): the program, $(3): its own objects,
# $(4): the driver's.
define DOS_PROGRAM
$(1)/$(2).elf: $(DOS_RUNTIME_OBJ) $(4) $(3) platform/dos/link.ld
	@g++ $(DOS_LDFLAGS) -o $$@ $(DOS_RUNTIME_OBJ) $(4) $(3)
$(1)/$(2).COM: $(1)/$(2).elf
	@objcopy -O binary $$< $$@
endef
DOS_PROGRAM_OBJ_MONITOR := $(DOS_MONITOR_OBJ)
$(foreach t,$(DOS_TOOLS),$(eval DOS_PROGRAM_OBJ_$(t) := $(DOS_OUT)/obj/$(shell echo $(t) | tr A-Z a-z).o))
$(foreach p,MONITOR $(DOS_TOOLS),$(eval $(call DOS_PROGRAM,$(DOS_OUT),$(p),$(DOS_PROGRAM_OBJ_$(p)),$(DOS_DRIVER_OBJ))))

# The same programs with service.o built without DOS_SERVICE_SPEED, in
# build/dos-unflagged: the emulator suites run a few cases on them
# (CMakeLists.txt), which shows that the handler is correct whatever the
# compiler does with it.
DOS_UNFLAGGED := build/dos-unflagged
DOS_UNFLAGGED_DRIVER_OBJ := $(DOS_UNFLAGGED)/obj/service.o $(filter-out $(DOS_OUT)/obj/service.o,$(DOS_DRIVER_OBJ))

.PHONY: dos-unflagged
dos-unflagged: deps $(addprefix $(DOS_UNFLAGGED)/,$(addsuffix .COM,MONITOR $(DOS_TOOLS)))

$(DOS_UNFLAGGED)/obj/service.o: serial/service.cpp $(DOS_HEADERS) | $(DOS_UNFLAGGED)/obj
	@g++ $(DOS_CXXFLAGS) -c $< -o $@
$(DOS_UNFLAGGED)/obj:
	mkdir -p $@
$(foreach p,MONITOR $(DOS_TOOLS),$(eval $(call DOS_PROGRAM,$(DOS_UNFLAGGED),$(p),$(DOS_PROGRAM_OBJ_$(p)),$(DOS_UNFLAGGED_DRIVER_OBJ))))
