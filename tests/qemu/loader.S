/* Test-only DOS for QEMU's PC: a boot floppy's loader that runs the .COM
   programs it is given, one after another, and serves the int 21h calls
   that MONITOR.COM and the test tools make, as DOS does them.

   The floppy (1.44 MB, 18 sectors a track, 2 heads), read by LBA through
   int 13h AH=02h one sector at a time:
     sectors 0-15   this loader (sector 0 is the boot sector; it reads 1-15)
     sector 16      the program list: 8 entries of 64 bytes
     sector 17-     the programs, each padded to whole sectors
   An entry:  +0 kind (0 end, 1 program, 2 pause: wait for a key),
              +1 command tail length, +2 first sector, +4 sectors,
              +6 standard output's file name, 12 characters and a 0
                 (empty: the console), +19 the command tail and its CR.

   Program n (0-7) is loaded at segment (n+1)*1000h with a PSP: INT 20h at
   0, the segment past its 64 KB at 2, the int 22h-24h vectors at 0Ah-12h
   (put back when it ends), int 21h / retf at 50h, the tail at 80h. It is
   entered at 100h with CS = DS = ES = SS, SP = FFFEh and a 0 on the stack,
   so a near ret ends it through INT 20h.

   The record: every byte goes to QEMU's debug console (port E9h). FFh
   starts an event; inside a write's data an FFh byte is sent twice.
     FF 'P' n          program n starts
     FF 'O' h name 00  handle h is the file `name` (3Ch, or redirected output)
     FF 'W' h data     a write to handle h
     FF 'C' h          handle h committed (68h): a kernel would now have the
                       file's size and FAT chain on the disk, as at a close
     FF 'X' k s        the program ended: k 0 by 4Ch/INT 20h, 1 by int 23h; s its status
     FF 'K'            a pause waits for a key
     FF 'E' text 00    stopped: an unsupported call or an invalid opcode, registers
     FF 'Q'            the list is done
   After the list, or on a stop, the loader ends QEMU through its
   isa-debug-exit port (F4h): 0 at the end, 1 on a stop.

   int 21h functions: 06h, 07h, 08h, 09h, 0Bh, 25h, 31h, 33h (00h, 01h),
   35h, 3Ch, 3Eh, 40h, 44h (00h, 01h), 4Ch, 68h; any other stops the
   machine with a register dump. BREAK's state (33h) is kept and acted on
   nowhere. 31h (keep resident) ends the program as 4Ch does: no program's
   memory is ever given to another, so what it leaves hooked stays in place.
   The keyboard is the BIOS's (int 16h AH=00h/01h); a key without a
   character comes as 0 and then its scan code. Console output is the video
   BIOS's teletype (int 10h AH=0Eh), which knows no ANSI sequences. CON's
   device information is one word for all its handles, kept from program to
   program as DOS keeps it; in cooked mode a write to CON stops at Ctrl-Z.

   Limits: at most 8 list entries; a program of at most FF00h bytes, as a
   .COM file (so no sector read crosses a 64 KB boundary); handles 0-2 (CON, or 1 to a file) and 5-7
   (files made with 3Ch, recorded only, never read back); no environment,
   no FCBs, no memory management, no EXEC; Ctrl-C is looked for by 08h and
   0Bh only, without the ^C echo; no tab expansion on CON. */

    .code16

    LOADER_BASE = 0x7C00
    SECTOR = 512
    SECTORS_PER_TRACK = 18
    LOADER_SECTORS = 16
    TABLE_LBA = 16
    TABLE = 0x0600
    ENTRY_SIZE = 64
    MAX_ENTRIES = 8

    KIND_END = 0
    KIND_PROGRAM = 1
    KIND_PAUSE = 2
    ENTRY_KIND = 0
    ENTRY_TAIL_LENGTH = 1
    ENTRY_LBA = 2
    ENTRY_SECTORS = 4
    ENTRY_OUTPUT = 6
    ENTRY_TAIL = 19

    BIOS_TELETYPE = 0x0E        /* int 10h AH: write AL, advance the cursor */
    BIOS_READ_ONE_SECTOR = 0x0201   /* int 13h AH=02h, AL=1 */
    BIOS_DISK_RESET = 0x00      /* int 13h AH */
    BIOS_READ_KEY = 0x00        /* int 16h AH: wait for a key, AX = scan code and character */
    BIOS_KEY_WAITING = 0x01     /* int 16h AH: ZF clear and AX = the key when one waits */
    TELETYPE_PAGE_COLOUR = 0x0007

    RECORD_PORT = 0xE9
    EXIT_PORT = 0xF4
    EVENT = 0xFF

    PSP_TOP = 0x02
    PSP_INT22 = 0x0A
    PSP_INT23 = 0x0E
    PSP_INT24 = 0x12
    PSP_DOS_CALL = 0x50
    PSP_TAIL = 0x80
    PROGRAM_PARAGRAPHS = 0x1000

    HANDLES = 8
    FIRST_FILE_HANDLE = 5
    HANDLE_CLOSED = 0
    HANDLE_CON = 1
    HANDLE_FILE = 2
    CON_INFO = 0x80D3       /* character device: console in and out, special, not EOF */
    FILE_INFO = 0x0000      /* a file on drive A: */
    INFO_RAW = 0x20

    /* The int 21h frame, from BP: what the entry pushed over the interrupt's three words. */
    F_ES = 0
    F_DS = 2
    F_DI = 4
    F_SI = 8
    F_BP = 12
    F_BX = 20
    F_DX = 24
    F_DL = 24
    F_DH = 25
    F_CX = 28
    F_AX = 32
    F_AL = 32
    F_AH = 33
    F_IP = 36
    F_CS = 38
    F_FLAGS = 40
    F_CALLER_SP = 42
    FLAG_CF = 0x0001
    FLAG_ZF = 0x0040

    .macro EVENT_TYPE type
    movb    $\type, %al
    call    rec_event
    .endm

    .text
    .globl  _start
_start:
    ljmp    $0, $boot
boot:
    cli                             /* SS and SP change together */
    xorw    %ax, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    movw    $LOADER_BASE, %sp
    sti
    cld
    movb    %dl, boot_drive
    movw    $1, %ax
    movw    $LOADER_BASE + SECTOR, %bx
1:  call    read_sector
    jc      boot_failed
    addw    $SECTOR, %bx
    incw    %ax
    cmpw    $LOADER_SECTORS, %ax
    jb      1b
    jmp     main

boot_failed:
    movw    $boot_failed_text, %si
1:  lodsb
    testb   %al, %al
    jz      2f
    movb    $BIOS_TELETYPE, %ah
    movw    $TELETYPE_PAGE_COLOUR, %bx
    int     $0x10
    jmp     1b
2:  movb    $1, %al
    outb    %al, $EXIT_PORT
3:  hlt
    jmp     3b

/* AX = sector (LBA), ES:BX = where it goes; CF set when three tries failed.
   Keeps every register. */
read_sector:
    pushw   %ax
    pushw   %cx
    pushw   %dx
    pushw   %si
    movw    $3, %si
1:  pushw   %ax
    xorw    %dx, %dx
    movw    $SECTORS_PER_TRACK, %cx
    divw    %cx                     /* AX = track, DX = sector - 1 */
    movb    %dl, %cl
    incb    %cl
    movb    %al, %dh
    andb    $1, %dh                 /* head */
    shrw    $1, %ax
    movb    %al, %ch                /* cylinder */
    movb    boot_drive, %dl
    movw    $BIOS_READ_ONE_SECTOR, %ax
    int     $0x13
    popw    %ax
    jnc     2f
    pushw   %ax
    movw    $BIOS_DISK_RESET << 8, %ax  /* reset the drive, then again */
    movb    boot_drive, %dl
    int     $0x13
    popw    %ax
    decw    %si
    jnz     1b
    stc
2:  popw    %si
    popw    %dx
    popw    %cx
    popw    %ax
    ret

/* Written before the rest of the loader is read: it must be in this sector. */
boot_drive:
    .byte   0
boot_failed_text:
    .asciz  "loader: disk error\r\n"

    .org    510
    .byte   0x55, 0xAA

/* ---- the rest of the loader, read by the boot sector ---- */

main:
    cli                             /* no handler is taken from a half-written vector */
    movw    $int20, 0x20 * 4
    movw    %cs, 0x20 * 4 + 2
    movw    $int21, 0x21 * 4
    movw    %cs, 0x21 * 4 + 2
    movw    $int23, 0x23 * 4
    movw    %cs, 0x23 * 4 + 2
    movw    $int24, 0x24 * 4
    movw    %cs, 0x24 * 4 + 2
    movw    $invalid_opcode, 0x06 * 4
    movw    %cs, 0x06 * 4 + 2
    sti
    movw    $TABLE_LBA, %ax
    movw    $TABLE, %bx
    call    read_sector
    jc      boot_failed
    movb    $0, entry_index

next_entry:
    movzbw  entry_index, %si
    shlw    $6, %si                 /* ENTRY_SIZE */
    addw    $TABLE, %si
    movw    %si, entry
    movb    ENTRY_KIND(%si), %al
    cmpb    $KIND_PROGRAM, %al
    je      run_program
    cmpb    $KIND_PAUSE, %al
    jne     all_done
    EVENT_TYPE 'K'
    movb    $BIOS_READ_KEY, %ah
    int     $0x16
entry_done:
    incb    entry_index
    cmpb    $MAX_ENTRIES, entry_index
    jb      next_entry
all_done:
    EVENT_TYPE 'Q'
    xorb    %al, %al
    outb    %al, $EXIT_PORT
1:  hlt
    jmp     1b

run_program:
    movzbw  entry_index, %ax
    incw    %ax
    shlw    $12, %ax
    movw    %ax, program_segment
    /* The image, one sector at a time, each at offset 0 of its own ES. */
    movw    ENTRY_LBA(%si), %ax
    movw    ENTRY_SECTORS(%si), %cx
    movw    program_segment, %dx
    addw    $0x10, %dx              /* past the PSP */
1:  jcxz    2f
    movw    %dx, %es
    xorw    %bx, %bx
    call    read_sector
    jc      boot_failed
    incw    %ax
    addw    $SECTOR / 16, %dx
    decw    %cx
    jmp     1b
2:  call    build_psp
    call    open_standard_handles

    EVENT_TYPE 'P'
    movb    entry_index, %al
    call    rec_raw
    movw    entry, %si
    cmpb    $0, ENTRY_OUTPUT(%si)
    je      3f
    movb    $1, %bl
    pushw   %ds
    popw    %es
    addw    $ENTRY_OUTPUT, %si
    call    rec_open
3:
    /* The program's own stack: a 0 at FFFEh, so that ret reaches PSP:0. */
    movw    %sp, loader_sp
    movw    program_segment, %ax
    cli                             /* SS and SP change together */
    movw    %ax, %ss
    xorw    %sp, %sp
    sti
    pushw   $0
    pushw   %ax
    pushw   $0x100
    movw    %ax, %ds
    movw    %ax, %es
    xorw    %ax, %ax
    xorw    %bx, %bx
    xorw    %cx, %cx
    xorw    %dx, %dx
    xorw    %si, %si
    xorw    %di, %di
    xorw    %bp, %bp
    lret

/* Where int 22h leads: the program has ended and its vectors are back. */
program_ended:
    cli                             /* SS and SP change together */
    xorw    %ax, %ax
    movw    %ax, %ss
    movw    %ax, %ds
    movw    %ax, %es
    movw    loader_sp, %sp
    sti
    cld
    EVENT_TYPE 'X'
    movb    exit_kind, %al
    call    rec_raw
    movb    exit_status, %al
    call    rec_raw
    jmp     entry_done

/* The PSP at program_segment:0, for the entry at `entry`. */
build_psp:
    movw    program_segment, %es
    xorw    %di, %di
    xorw    %ax, %ax
    movw    $128, %cx
    rep stosw
    movw    $0x20CD, %es:0          /* INT 20h */
    movw    program_segment, %ax
    addw    $PROGRAM_PARAGRAPHS, %ax
    movw    %ax, %es:PSP_TOP
    cli                             /* the vectors as one snapshot */
    movw    $program_ended, 0x22 * 4
    movw    %cs, 0x22 * 4 + 2
    movw    $0x22 * 4, %si
    movw    $PSP_INT22, %di
    movw    $6, %cx
    rep movsw
    sti
    movw    $0x21CD, %es:PSP_DOS_CALL
    movb    $0xCB, %es:PSP_DOS_CALL + 2
    movw    entry, %si
    movzbw  ENTRY_TAIL_LENGTH(%si), %cx
    movb    %cl, %es:PSP_TAIL
    incw    %cx                     /* and its CR */
    addw    $ENTRY_TAIL, %si
    movw    $PSP_TAIL + 1, %di
    rep movsb
    ret

open_standard_handles:
    movw    $handles, %di
    pushw   %ds
    popw    %es
    movw    $HANDLES, %cx
    movb    $HANDLE_CLOSED, %al
    rep stosb
    movb    $HANDLE_CON, handles + 0
    movb    $HANDLE_CON, handles + 1
    movb    $HANDLE_CON, handles + 2
    movw    entry, %si
    cmpb    $0, ENTRY_OUTPUT(%si)
    je      1f
    movb    $HANDLE_FILE, handles + 1
1:  ret

/* ---- the record ---- */

rec_raw:                            /* AL */
    outb    %al, $RECORD_PORT
    ret

rec_data:                           /* AL, FFh doubled */
    cmpb    $EVENT, %al
    jne     1f
    outb    %al, $RECORD_PORT
1:  outb    %al, $RECORD_PORT
    ret

rec_event:                          /* AL = the event's letter */
    pushw   %ax
    movb    $EVENT, %al
    outb    %al, $RECORD_PORT
    popw    %ax
    outb    %al, $RECORD_PORT
    ret

rec_open:                           /* BL = handle, ES:SI = its name */
    EVENT_TYPE 'O'
    movb    %bl, %al
    call    rec_raw
1:  movb    %es:(%si), %al
    incw    %si
    testb   %al, %al
    jz      2f
    call    rec_data
    jmp     1b
2:  call    rec_raw
    ret

teletype:                           /* AL on the screen; keeps every register */
    pushal
    movb    $BIOS_TELETYPE, %ah
    movw    $TELETYPE_PAGE_COLOUR, %bx
    int     $0x10
    popal
    ret

/* ---- program end ---- */

/* AL = status, AH = how (0 by 4Ch or INT 20h, 1 by int 23h); DS = 0.
   Puts int 22h-24h back from the PSP, as DOS does, and goes where int 22h leads. */
terminate:
    movb    %al, exit_status
    movb    %ah, exit_kind
    movw    program_segment, %ax
    pushw   %ds
    popw    %es
    cli                             /* the vectors change together */
    pushw   %ds
    movw    %ax, %ds
    movw    $PSP_INT22, %si
    movw    $0x22 * 4, %di
    movw    $6, %cx
    cld
    rep movsw
    popw    %ds
    ljmp    *0x22 * 4

int20:
    pushw   %cs
    popw    %ds
    xorw    %ax, %ax
    jmp     terminate

int23:                              /* DOS's own Ctrl-C handler: the program ends */
    pushw   %cs
    popw    %ds
    movw    $0x0100, %ax
    jmp     terminate

int24:                              /* a critical error: Fail */
    movb    $3, %al
    iret

/* ---- int 21h ---- */

    .macro FRAME
    pushal
    pushw   %ds
    pushw   %es
    movw    %sp, %bp
    pushw   %cs
    popw    %ds
    cld
    .endm

int21:
    sti
    FRAME
    movb    F_AH(%bp), %al
    movw    $functions, %si
1:  movw    1(%si), %bx
    testw   %bx, %bx
    jz      unsupported
    cmpb    (%si), %al
    je      2f
    addw    $3, %si
    jmp     1b
2:  call    *%bx
    popw    %es
    popw    %ds
    popal
    iret

functions:
    .byte   0x06
    .word   direct_console_io
    .byte   0x07
    .word   read_key_raw
    .byte   0x08
    .word   read_key
    .byte   0x09
    .word   write_string
    .byte   0x0B
    .word   key_status
    .byte   0x25
    .word   set_vector
    .byte   0x31
    .word   exit_program
    .byte   0x33
    .word   break_check
    .byte   0x35
    .word   get_vector
    .byte   0x3C
    .word   create_file
    .byte   0x3E
    .word   close_handle
    .byte   0x40
    .word   write_handle
    .byte   0x44
    .word   ioctl
    .byte   0x4C
    .word   exit_program
    .byte   0x68
    .word   commit_handle
    .byte   0
    .word   0

fail:                               /* AX = DOS error code */
    movw    %ax, F_AX(%bp)
    orw     $FLAG_CF, F_FLAGS(%bp)
    ret

succeed:
    andw    $~FLAG_CF, F_FLAGS(%bp)
    ret

/* Next key, waiting: AL. A key without a character gives 0 now and its
   scan code at the next call. */
next_key:
    movb    pending_scan, %al
    testb   %al, %al
    jz      1f
    movb    $0, pending_scan
    ret
1:  movb    $BIOS_READ_KEY, %ah
    int     $0x16
    testb   %al, %al
    jnz     2f
    movb    %ah, pending_scan
2:  ret

/* ZF clear when a key waits (AL its first value), without taking it. */
key_waiting:
    movb    pending_scan, %al
    testb   %al, %al
    jnz     1f
    movb    $BIOS_KEY_WAITING, %ah
    int     $0x16
    jz      1f
    cmpb    $0xFF, %ah              /* clears ZF: no scan code is FFh */
1:  ret

direct_console_io:                  /* DL=FFh: a waiting key or ZF; else DL out */
    movb    F_DL(%bp), %al
    cmpb    $0xFF, %al
    jne     1f
    call    key_waiting
    jz      2f
    call    next_key
    movb    %al, F_AL(%bp)
    andw    $~FLAG_ZF, F_FLAGS(%bp)
    ret
2:  movb    $0, F_AL(%bp)
    orw     $FLAG_ZF, F_FLAGS(%bp)
    ret
1:  movb    %al, F_AL(%bp)
    movb    %al, one_byte
    pushw   %ds
    popw    %es
    movw    $one_byte, %si
    movw    $1, %cx
    movw    $1, %bx
    jmp     write_out

read_key_raw:                       /* 07h: no echo, no Ctrl-C check */
    call    next_key
    movb    %al, F_AL(%bp)
    ret

read_key:                           /* 08h: no echo; Ctrl-C raises int 23h, then the call again */
    call    next_key
    cmpb    $0x03, %al
    jne     1f
    int     $0x23
    jmp     read_key
1:  movb    %al, F_AL(%bp)
    ret

key_status:                         /* 0Bh: AL FFh when a key waits; Ctrl-C raises int 23h */
    call    key_waiting
    jz      2f
    cmpb    $0x03, %al
    jne     1f
    call    next_key
    int     $0x23
    jmp     key_status
1:  movb    $0xFF, F_AL(%bp)
    ret
2:  movb    $0, F_AL(%bp)
    ret

write_string:                       /* 09h: DS:DX up to '$' to standard output */
    movw    F_DS(%bp), %es
    movw    F_DX(%bp), %di
    movw    %di, %si
    movb    $'$', %al
    movw    $0xFFFF, %cx
    repne scasb
    movw    %di, %cx
    subw    %si, %cx
    decw    %cx
    movb    $'$', F_AL(%bp)
    movw    $1, %bx
    jmp     write_out

set_vector:                         /* 25h: vector AL = DS:DX */
    movzbw  F_AL(%bp), %bx
    shlw    $2, %bx
    movw    F_DX(%bp), %ax
    movw    F_DS(%bp), %dx
    cli                             /* offset and segment change together */
    movw    %ax, (%bx)
    movw    %dx, 2(%bx)
    sti
    ret

break_check:                        /* 33h: 00h DL = BREAK's state, 01h set it to DL */
    movb    F_AL(%bp), %al
    cmpb    $0x01, %al
    ja      unsupported
    je      1f
    movb    break_state, %al
    movb    %al, F_DL(%bp)
    ret
1:  movb    F_DL(%bp), %al
    movb    %al, break_state
    ret

get_vector:                         /* 35h: ES:BX = vector AL */
    movzbw  F_AL(%bp), %bx
    shlw    $2, %bx
    cli                             /* offset and segment of one moment */
    movw    (%bx), %ax
    movw    2(%bx), %dx
    sti
    movw    %ax, F_BX(%bp)
    movw    %dx, F_ES(%bp)
    ret

create_file:                        /* 3Ch: DS:DX the name; AX = the handle */
    movw    $FIRST_FILE_HANDLE, %bx
1:  cmpb    $HANDLE_CLOSED, handles(%bx)
    je      2f
    incw    %bx
    cmpw    $HANDLES, %bx
    jb      1b
    movw    $4, %ax                 /* too many open files */
    jmp     fail
2:  movb    $HANDLE_FILE, handles(%bx)
    movw    %bx, F_AX(%bp)
    movw    F_DS(%bp), %es
    movw    F_DX(%bp), %si
    call    rec_open
    jmp     succeed

/* BX = the frame's handle, or CF with error 6 (invalid handle) set in the frame. */
frame_handle:
    movw    F_BX(%bp), %bx
    cmpw    $HANDLES, %bx
    jae     1f
    cmpb    $HANDLE_CLOSED, handles(%bx)
    je      1f
    clc
    ret
1:  movw    $6, %ax
    call    fail
    stc
    ret

close_handle:                       /* 3Eh */
    call    frame_handle
    jc      1f
    movb    $HANDLE_CLOSED, handles(%bx)
    jmp     succeed
1:  ret

commit_handle:                      /* 68h: BX; recorded */
    call    frame_handle
    jc      1f
    EVENT_TYPE 'C'
    movb    %bl, %al
    call    rec_raw
    jmp     succeed
1:  ret

write_handle:                       /* 40h: BX, CX bytes at DS:DX; AX = bytes written */
    call    frame_handle
    jc      1f
    movw    F_DS(%bp), %es
    movw    F_DX(%bp), %si
    movw    F_CX(%bp), %cx
    call    write_out
    movw    %ax, F_AX(%bp)
    jmp     succeed
1:  ret

/* BX = handle, ES:SI = bytes, CX = how many: into the record, and onto
   the screen for CON. AX = bytes written (none to a closed handle). */
write_out:
    cmpb    $HANDLE_CLOSED, handles(%bx)
    jne     1f
    xorw    %cx, %cx
    jmp     2f
1:  cmpb    $HANDLE_CON, handles(%bx)
    jne     2f
    testb   $INFO_RAW, con_info
    jnz     2f
    jcxz    2f                      /* cooked: up to a Ctrl-Z */
    movw    %si, %di
    movw    %cx, %dx
    movb    $0x1A, %al
    repne scasb
    movw    %dx, %cx
    jne     2f
    movw    %di, %cx
    subw    %si, %cx
    decw    %cx
2:  movw    %cx, %dx
    jcxz    5f
    EVENT_TYPE 'W'
    movb    %bl, %al
    call    rec_raw
3:  movb    %es:(%si), %al
    incw    %si
    call    rec_data
    cmpb    $HANDLE_CON, handles(%bx)
    jne     4f
    call    teletype
4:  loop    3b
5:  movw    %dx, %ax
    ret

ioctl:                              /* 44h: 00h get, 01h set device information */
    movb    F_AL(%bp), %al
    cmpb    $0x01, %al
    ja      unsupported
    call    frame_handle
    jc      3f
    cmpb    $0x01, F_AL(%bp)
    je      1f
    movw    $FILE_INFO, %ax
    cmpb    $HANDLE_CON, handles(%bx)
    jne     4f
    movw    con_info, %ax
4:  movw    %ax, F_DX(%bp)
    movw    %ax, F_AX(%bp)
    jmp     succeed
1:  cmpb    $HANDLE_CON, handles(%bx)
    jne     2f
    cmpb    $0, F_DH(%bp)
    jne     2f
    movb    F_DL(%bp), %al
    movb    %al, con_info           /* the low byte, as DOS sets it */
    jmp     succeed
2:  movw    $1, %ax                 /* invalid function */
    jmp     fail
3:  ret

exit_program:                       /* 4Ch: AL = status */
    movb    F_AL(%bp), %al
    xorb    %ah, %ah
    jmp     terminate

/* ---- stops ---- */

invalid_opcode:
    FRAME
    movw    $invalid_opcode_text, %si
    jmp     stop

unsupported:
    movw    $unsupported_text, %si

/* SI = the title; the frame at BP. The registers into the record and onto
   the screen, then QEMU ends. */
stop:
    EVENT_TYPE 'E'
    call    put_text
    movw    $dump_fields, %di
1:  movw    (%di), %si
    testw   %si, %si
    jz      2f
    call    put_text
    movw    2(%di), %si
    movw    (%bp, %si), %ax
    call    put_hex
    addw    $4, %di
    jmp     1b
2:  movw    $ss_text, %si
    call    put_text
    movw    %ss, %ax
    call    put_hex
    movw    $sp_text, %si
    call    put_text
    leaw    F_CALLER_SP(%bp), %ax
    call    put_hex
    xorb    %al, %al
    call    rec_raw
    movb    $1, %al
    outb    %al, $EXIT_PORT
3:  cli
    hlt
    jmp     3b

put_char:                           /* AL into the record and onto the screen */
    call    rec_data
    jmp     teletype

put_text:                           /* the string at SI */
1:  lodsb
    testb   %al, %al
    jz      2f
    call    put_char
    jmp     1b
2:  ret

put_hex:                            /* AX as four hex digits */
    movw    $4, %cx
1:  rolw    $4, %ax                 /* the next digit into the low nibble */
    pushw   %ax
    andb    $0x0F, %al
    addb    $'0', %al
    cmpb    $'9', %al
    jbe     2f
    addb    $'A' - '0' - 10, %al
2:  call    put_char
    popw    %ax
    loop    1b
    ret

dump_fields:
    .word   ax_text, F_AX, bx_text, F_BX, cx_text, F_CX, dx_text, F_DX
    .word   si_text, F_SI, di_text, F_DI, bp_text, F_BP, ds_text, F_DS
    .word   es_text, F_ES, cs_text, F_CS, ip_text, F_IP, fl_text, F_FLAGS
    .word   0

unsupported_text:       .asciz "unsupported int 21h:"
invalid_opcode_text:    .asciz "invalid opcode:"
ax_text:    .asciz " AX="
bx_text:    .asciz " BX="
cx_text:    .asciz " CX="
dx_text:    .asciz " DX="
si_text:    .asciz " SI="
di_text:    .asciz " DI="
bp_text:    .asciz " BP="
ds_text:    .asciz " DS="
es_text:    .asciz " ES="
cs_text:    .asciz " return CS="
ip_text:    .asciz " IP="
fl_text:    .asciz " FLAGS="
ss_text:    .asciz " SS="
sp_text:    .asciz " SP="

/* The loader's variables: here, so that the image holds their first values. */
con_info:       .word CON_INFO
pending_scan:   .byte 0
one_byte:       .byte 0
handles:        .fill HANDLES, 1, 0
entry_index:    .byte 0
entry:          .word 0
program_segment: .word 0
break_state: .byte 0
loader_sp:      .word 0
exit_status:    .byte 0
exit_kind:      .byte 0
