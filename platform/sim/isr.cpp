// Interrupt entry points on the simulated PC. The machine itself saves and
// restores the interrupted state (the interrupt flag, as IRET does); the
// entry point only binds the interrupt to its record.
#include "serial/rs232.h"

void rs_isr0(void)
{
    rs_service(&rs_ports[0]);
}

void rs_isr1(void)
{
    rs_service(&rs_ports[1]);
}
