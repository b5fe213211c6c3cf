/* Sizes that the assembly start-up and entry points need from the C++ side;
   hw.cpp checks them against the compiler's own. */
#ifndef PLATFORM_DOS_LAYOUT_H
#define PLATFORM_DOS_LAYOUT_H

#define PORT_RECORD_SIZE 2080

#endif
