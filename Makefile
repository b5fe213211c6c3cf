# make run        build, then start the monitor on the simulated PC (COM1 on a fresh pty)
# make test       build everything and run every test (host and DOSBox)
# make dos        build build/dos/MONITOR.COM
# make dist       build/dist/MONITOR.IMG (a 1.44 MB floppy) and build/dist/monitor.zip
# make dosbox     start MONITOR.COM in DOSBox with COM1 as a null-modem on 127.0.0.1:5555
# make screenshot write docs/monitor-dosbox.png again
#
# WERROR=1 makes every compiler warning an error, in the host and the DOS
# build alike (CI sets it); without it warnings are only shown, so that a
# newer compiler's new warnings do not stop a build.

JOBS ?= $(shell nproc)
WERROR ?= 0
CMAKE_WERROR := -DWERROR=$(if $(filter 1,$(WERROR)),ON,OFF)

.PHONY: all deps dist-deps test-deps dosbox-deps bench-deps run host test dos dist dosbox bench clean screenshot

all: host dos

# What building needs (the host program and MONITOR.COM); test-deps adds
# what the tests need, dosbox-deps and bench-deps what `make dosbox` and
# `make bench` need. Each installs only what is missing.
deps:
	@bash tools/deps.sh build

dist-deps:
	@bash tools/deps.sh dist

test-deps:
	@bash tools/deps.sh test

# Under `make -s` the build's progress lines are not shown either (its
# errors and warnings still are: they go to standard error).
SILENT := $(findstring s,$(firstword x$(MAKEFLAGS)))
QUIET := $(if $(SILENT),>/dev/null)

host: deps
	cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF $(CMAKE_WERROR) >/dev/null
	cmake --build build/host -j $(JOBS) $(QUIET)

run: host
	./build/host/monitor

include platform/dos/dos.mk
include tests/qemu/qemu.mk

# What a user receives: MONITOR.COM and its manual, on a floppy image and
# in a zip, the same bytes from the same sources (tools/dist.sh says how).
# Made again each time: the files' time is the last commit's.
DIST_OUT := build/dist
dist: dist-deps dos
	@bash tools/dist.sh $(DIST_OUT) $(DOS_OUT)/MONITOR.COM docs/MONITOR.TXT
	@echo "$(DIST_OUT)/MONITOR.IMG, $(DIST_OUT)/monitor.zip"

test: test-deps dos dos-unflagged dist
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON $(CMAKE_WERROR) >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

dosbox: dosbox-deps dos
	python3 tests/dos/dosbox_run.py --interactive

dosbox-deps:
	@bash tools/deps.sh dosbox

bench-deps:
	@bash tools/deps.sh bench

bench: bench-deps host dos
	@ls -l $(DOS_OUT)/MONITOR.COM | awk '{print "MONITOR.COM size: " $$5 " bytes"}'
	/usr/bin/python3 bench/instructions.py $(DOS_OUT)/MONITOR.COM --budget bench/budget.txt
	for line in pty null file hungup; do python3 bench/idle_cpu.py build/host/monitor 5 $$line; done
	for piece_ms in 100 10; do python3 bench/line_cpu.py build/host/monitor 10 11520 $$piece_ms; done
	python3 bench/capture_rss.py build/host/monitor 64
	python3 bench/dos_cycles.py

clean:
	rm -rf build

screenshot: test-deps dos
	SCREENSHOT_DIR=$(CURDIR)/docs python3 tests/dos/test_dosbox.py DosTest.test_screen_shows_messages_then_received_text
