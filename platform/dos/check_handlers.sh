#!/usr/bin/env bash
# Refuses a linked DOS program whose interrupt handlers (the functions that
# HW_INTERRUPT_ENTRY calls; it marks each with an __interrupt_handler.NAME
# symbol) address memory through ESP or EBP, use string instructions or ES,
# or call anything: they run on the interrupted program's stack, whose ESP
# may have any upper half, and with its ES and direction flag.
set -euo pipefail
elf=$1
for h in $(nm "$elf" | awk '$3 ~ /^__interrupt_handler\./ { sub(/^__interrupt_handler\./, "", $3); print $3 }'); do
    body=$(objdump -d --no-show-raw-insn -m i386 -M addr16,data16 "--disassemble=$h" "$elf" | sed -n '/^[0-9a-f]* <'"$h"'>:/,$p')
    if [ -z "$body" ]; then
        echo "$elf: interrupt handler $h not found" >&2
        exit 1
    fi
    bad=$(grep -E '\(%e?sp|\(%e?bp|%es:|\b(movs|stos|lods|scas|cmps|ins|outs)[bwl]?\b|\bcall' <<<"$body" || true)
    if [ -n "$bad" ]; then
        echo "$elf: interrupt handler $h uses the stack, ES, string instructions or calls:" >&2
        echo "$bad" >&2
        echo "(the handler's object needs DOS_SERVICE_REQUIRED of platform/dos/dos.mk:" >&2
        echo " -fno-tree-loop-im -fno-move-loop-invariants -fno-gcse; a handler that still" >&2
        echo " spills needs fewer values live across its loop, or an entry that gives it" >&2
        echo " a stack of its own)" >&2
        exit 1
    fi
done
