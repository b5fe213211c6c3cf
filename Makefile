# make run    build, then start the monitor on the simulated PC (COM1 on a fresh pty)
# make test   build everything and run every test (host and DOSBox)
# make dos    build build/dos/MONITOR.COM
# make dosbox start MONITOR.COM in DOSBox with COM1 as a null-modem on 127.0.0.1:5555

JOBS ?= $(shell nproc)

.PHONY: all deps run host test dos dosbox bench clean screenshot

all: host dos

deps:
	@bash tools/deps.sh

host: deps
	cmake -S . -B build/host -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
	cmake --build build/host -j $(JOBS)

run: host
	./build/host/monitor

include platform/dos/dos.mk

test: deps dos
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

dosbox: deps dos
	python3 tests/dos/dosbox_run.py --interactive

bench: host dos
	python3 bench/idle_cpu.py build/host/monitor 5
	python3 bench/dos_cycles.py

clean:
	rm -rf build

screenshot: deps dos
	SCREENSHOT_DIR=$(CURDIR)/docs python3 tests/dos/test_dosbox.py DosTest.test_screen_shows_messages_then_received_text
