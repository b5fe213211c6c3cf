# The test-only loader that boots QEMU's PC and runs DOS programs on it
# (tests/qemu/loader.S): one flat image from 7C00h, the boot sector first.
# Included by the top Makefile; `make dos` builds it.

QEMU_OUT := build/qemu

.PHONY: dos
dos: $(QEMU_OUT)/loader.bin

$(QEMU_OUT)/loader.o: tests/qemu/loader.S tests/qemu/qemu.mk | $(QEMU_OUT)
	@g++ $(DOS_ASFLAGS) -c $< -o $@
$(QEMU_OUT)/loader.bin: $(QEMU_OUT)/loader.o
	@ld -m elf_i386 -Ttext 0x7C00 -e _start --oformat binary -o $@ $<

$(QEMU_OUT):
	mkdir -p $@
