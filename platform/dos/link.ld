/* A .COM program: one segment, loaded at offset 0x100 after the PSP.
   Linked as ELF so that --gc-sections can drop what nothing calls; objcopy
   then writes the loaded sections as the flat image. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;
    .text : { KEEP(*(.text.start)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Nothing runs before main but the start-up code: no static constructors. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported")
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        __bss_end = .;
    }
    . = ALIGN(16);
    __image_end = .;
    __image_paragraphs = (__image_end + 15) / 16;
    ASSERT(__image_end <= 0xFF00, "the program does not fit in one segment")
    /* Kept in the ELF, not loaded, so not in the .COM: the compiler's name,
       which bench/instructions.py compares with the budget's. */
    .comment 0 : { *(.comment) }
    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.fini_array*) *(.dtors*) }
}
