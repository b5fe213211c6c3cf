/* Start-up of a .COM program. DOS enters at 0x100 with CS = DS = ES = SS =
   the PSP's segment; it does not clear BSS and leaves ESP's upper half
   unknown, while code from g++ -m16 addresses the stack through ESP. */
    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    /* PSP:0002 is the segment just past the memory DOS gave the program. */
    movw    0x0002, %ax
    movw    %cs, %bx
    subw    %bx, %ax
    cmpw    $__image_paragraphs, %ax
    jb      too_little_memory

    cld
    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb

    /* One instruction sets all of ESP, so no interrupt meets half a stack. */
    movl    $__main_stack_top, %esp
    calll   __dos_start     /* no arguments: no calling convention to agree on; never returns */

too_little_memory:
    movw    $memory_message, %dx
    movb    $0x09, %ah
    int     $0x21
    movw    $0x4C08, %ax     /* 8: not enough memory, as DOS numbers it */
    int     $0x21

    .globl  __break_ignore
__break_ignore:             /* int 23h: Ctrl-C / Ctrl-Break go on */
    iret

    /* int 1Bh, the BIOS's Ctrl+Break, while the program ignores breaks.
       The BIOS has set bit 7 of its break flag (0040:0071) and calls this
       before it puts the 0000h key in the buffer: a DOS that looks at the
       flag would break off the program's next call, or the batch file's
       next line after it. Cleared here, the break leaves only the key,
       which the program reads like any other. */
    .globl  __break_key
__break_key:
    movb    $1, %cs:__break_key_seen
    calll   __break_flag_clear
    iret

    BDA_SEGMENT = 0x40
    BDA_BREAK_FLAG = 0x71
    BREAK_PRESSED = 0x80
    .globl  __break_flag_clear
__break_flag_clear:         /* the BIOS's break flag cleared; every register kept */
    pushw   %ds
    pushw   $BDA_SEGMENT
    popw    %ds
    andb    $~BREAK_PRESSED, BDA_BREAK_FLAG
    popw    %ds
    retl

    .globl  __critical_fail
__critical_fail:            /* int 24h: answer Fail (DOS 3.0 and later) */
    movb    $3, %al
    iret

    .section .rodata
memory_message:
    .ascii  "not enough memory\r\n$"

    .section .bss
    .balign 16
    .space  4096
    .globl  __main_stack_top
__main_stack_top:
    .section .note.GNU-stack, "", @progbits
