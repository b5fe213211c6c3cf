// The simulated PC's part of the hardware interface. The machine itself
// saves and restores the interrupted state (the interrupt flag, as IRET
// does) when it takes an interrupt, so an entry point only calls its handler.
#ifndef PLATFORM_SIM_HW_MACHINE_H
#define PLATFORM_SIM_HW_MACHINE_H

#define HW_INTERRUPT_ENTRY(entry, handler) \
    extern "C" void handler(void);         \
    extern "C" void entry(void) { handler(); }

#endif
