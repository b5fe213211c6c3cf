// What a run lost, said at its end on standard error: the counts of the
// driver's port and what standard output could not write.
#ifndef MONITOR_REPORT_H
#define MONITOR_REPORT_H

// Writes out what standard output holds, then says, in at most three
// lines of at most 79 columns, what the capture lacks; nothing at all when
// it lacks nothing. The driver's counters are read once, with the port
// closed, so that every byte the driver dropped is in the count.
void report_losses(void);

#endif
