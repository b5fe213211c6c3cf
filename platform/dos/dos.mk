# The DOS build: MONITOR.COM and the test-only DOS tools, built with the
# host's g++ in 16-bit mode (386 instructions, real mode) and linked as a
# .COM file by the project's own link script. Included by the top Makefile.

DOS_OUT := build/dos
DOS_GCC_INCLUDE := $(shell g++ -print-file-name=include)
DOS_CXXFLAGS := -m16 -march=i386 -O2 -std=c++17 -ffreestanding -fno-exceptions -fno-rtti \
    -fno-threadsafe-statics -nostdlib -nostdinc -isystem $(DOS_GCC_INCLUDE) -isystem platform/dos/libc -I. \
    -fno-pie -fno-pic -fno-stack-protector -fcf-protection=none -fno-asynchronous-unwind-tables \
    -fno-unwind-tables -fno-tree-loop-distribute-patterns -fno-builtin --param=min-pagesize=0 \
    -mregparm=3 -mpreferred-stack-boundary=2 -ffunction-sections -fdata-sections -DPLATFORM_DOS -Wall -Wextra $(if $(filter 1,$(WERROR)),-Werror)
DOS_ASFLAGS := -m16 -march=i386 -I. -nostdinc -ffreestanding
DOS_LDFLAGS := -m elf_i386 -T platform/dos/link.ld --gc-sections -nostdlib

DOS_RUNTIME := crt0 runtime hw isr
DOS_DRIVER := port service transmit
DOS_RUNTIME_OBJ := $(addprefix $(DOS_OUT)/obj/,$(addsuffix .o,$(DOS_RUNTIME)))
DOS_DRIVER_OBJ := $(addprefix $(DOS_OUT)/obj/,$(addsuffix .o,$(DOS_DRIVER)))
DOS_MONITOR_OBJ := $(DOS_OUT)/obj/main.o $(DOS_OUT)/obj/keyguard.o
DOS_TOOLS := SCREEN BRKTEST TXBLOCK LOWMEM PRNTEST
DOS_HEADERS := $(wildcard platform/*.h platform/dos/*.h platform/dos/libc/*.h serial/*.h monitor/*.h) platform/dos/dos.mk

.PHONY: dos
dos: deps $(DOS_OUT)/MONITOR.COM $(addprefix $(DOS_OUT)/,$(addsuffix .COM,$(DOS_TOOLS)))
	@ls -l $(DOS_OUT)/MONITOR.COM | awk '{print "MONITOR.COM: " $$5 " bytes"}'

$(DOS_OUT)/obj/%.o: platform/dos/%.S $(DOS_HEADERS) | $(DOS_OUT)/obj
	g++ $(DOS_ASFLAGS) -c $< -o $@
$(DOS_OUT)/obj/%.o: platform/dos/%.cpp $(DOS_HEADERS) | $(DOS_OUT)/obj
	g++ $(DOS_CXXFLAGS) -c $< -o $@
$(DOS_OUT)/obj/%.o: serial/%.cpp $(DOS_HEADERS) | $(DOS_OUT)/obj
	g++ $(DOS_CXXFLAGS) -c $< -o $@
$(DOS_OUT)/obj/%.o: monitor/%.cpp $(DOS_HEADERS) | $(DOS_OUT)/obj
	g++ $(DOS_CXXFLAGS) -c $< -o $@
$(DOS_OUT)/obj/%.o: tests/dos/tools/%.cpp $(DOS_HEADERS) | $(DOS_OUT)/obj
	g++ $(DOS_CXXFLAGS) -c $< -o $@

# The interrupt service runs once per received byte: keep the loop's
# invariant port addresses as additions in the loop instead of hoisting
# them into spilled stack slots, which costs more than it saves on a 386.
$(DOS_OUT)/obj/service.o: DOS_CXXFLAGS += -fno-tree-loop-im -fno-move-loop-invariants -fno-gcse

$(DOS_OUT)/obj:
	mkdir -p $@

$(DOS_OUT)/MONITOR.COM: $(DOS_RUNTIME_OBJ) $(DOS_DRIVER_OBJ) $(DOS_MONITOR_OBJ) platform/dos/link.ld
	ld $(DOS_LDFLAGS) -o $@ $(DOS_RUNTIME_OBJ) $(DOS_DRIVER_OBJ) $(DOS_MONITOR_OBJ)

# Test-only tools: each links the same runtime (and driver) as the monitor.
define DOS_TOOL
$(DOS_OUT)/$(1).COM: $(DOS_RUNTIME_OBJ) $(DOS_DRIVER_OBJ) $(DOS_OUT)/obj/$(2).o platform/dos/link.ld
	ld $(DOS_LDFLAGS) -o $$@ $(DOS_RUNTIME_OBJ) $(DOS_DRIVER_OBJ) $(DOS_OUT)/obj/$(2).o
endef
$(eval $(call DOS_TOOL,SCREEN,screen))
$(eval $(call DOS_TOOL,BRKTEST,brktest))
$(eval $(call DOS_TOOL,TXBLOCK,txblock))
$(eval $(call DOS_TOOL,LOWMEM,lowmem))
$(eval $(call DOS_TOOL,PRNTEST,prntest))
