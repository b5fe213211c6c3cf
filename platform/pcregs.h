// I/O map of the PC/AT parts the serial driver touches: the 8250 UART's
// registers (offsets from the port's base address) and bits, the 8259A
// master interrupt controller, and the BIOS data area's serial port table.
// Every other file names these registers and bits through this header.
#ifndef PLATFORM_PCREGS_H
#define PLATFORM_PCREGS_H

#include <stdint.h>

// 8250 registers. With LCR.DLAB set, offsets 0 and 1 reach the divisor latch.
// The 16450 is the same chip with a scratch register; the 16550A adds FCR
// and 16-byte FIFOs, and with its FIFOs off it behaves as a 16450.
constexpr uint16_t UART_RBR = 0;  // receiver buffer (read)
constexpr uint16_t UART_THR = 0;  // transmitter holding register (write)
constexpr uint16_t UART_DLL = 0;  // divisor latch, low byte (DLAB set)
constexpr uint16_t UART_IER = 1;  // interrupt enable
constexpr uint16_t UART_DLM = 1;  // divisor latch, high byte (DLAB set)
constexpr uint16_t UART_IIR = 2;  // interrupt identification (read)
constexpr uint16_t UART_FCR = 2;  // FIFO control on a 16550A (write); nothing on an 8250 or 16450
constexpr uint16_t UART_LCR = 3;  // line control
constexpr uint16_t UART_MCR = 4;  // modem control
constexpr uint16_t UART_LSR = 5;  // line status
constexpr uint16_t UART_MSR = 6;  // modem status
constexpr uint16_t UART_SCR = 7;  // scratch (not on the original 8250)

// IER: which conditions raise the interrupt output.
constexpr uint8_t IER_ERBFI = 0x01;  // received data available
constexpr uint8_t IER_ETBEI = 0x02;  // transmitter holding register empty
constexpr uint8_t IER_ELSI = 0x04;   // receiver line status
constexpr uint8_t IER_EDSSI = 0x08;  // modem status
constexpr uint8_t IER_BITS = IER_ERBFI | IER_ETBEI | IER_ELSI | IER_EDSSI;  // bits 4-7 always read 0

// IIR as a whole byte: bit 0 clear means an interrupt is pending and
// bits 1-2 say which. Bits 6-7 are set only by a 16550 with FIFOs on.
constexpr uint8_t IIR_MODEM_STATUS = 0x00;
constexpr uint8_t IIR_NO_INTERRUPT = 0x01;
constexpr uint8_t IIR_THR_EMPTY = 0x02;
constexpr uint8_t IIR_RX_DATA = 0x04;
constexpr uint8_t IIR_LINE_STATUS = 0x06;
constexpr uint8_t IIR_RX_TIMEOUT = 0x0C;  // 16550A: bytes below the trigger level, none moved for 4 characters
constexpr uint8_t IIR_FIFOS_ON = 0xC0;    // 16550A: set in every IIR value while the FIFOs are on

// FCR (16550A). Bits 1, 2 and 6-7 take effect only with bit 0 set.
constexpr uint8_t FCR_ENABLE = 0x01;        // FIFOs on; a change of this bit empties both FIFOs
constexpr uint8_t FCR_CLEAR_RX = 0x02;      // empties the receive FIFO
constexpr uint8_t FCR_CLEAR_TX = 0x04;      // empties the transmit FIFO
constexpr uint8_t FCR_TRIGGER_MASK = 0xC0;  // receive trigger level: 1, 4, 8 or 14 bytes
constexpr uint8_t FCR_TRIGGER_1 = 0x00;
constexpr uint8_t FCR_TRIGGER_4 = 0x40;
constexpr uint8_t FCR_TRIGGER_8 = 0x80;
constexpr uint8_t FCR_TRIGGER_14 = 0xC0;
constexpr uint8_t FCR_FIFOS_OFF = 0x00;     // the chip as a 16450

// LCR.
constexpr uint8_t LCR_WLS_MASK = 0x03;  // word length: 5 + value bits
constexpr uint8_t LCR_STB = 0x04;       // two stop bits (1.5 with 5-bit words)
constexpr uint8_t LCR_PEN = 0x08;       // parity enable
constexpr uint8_t LCR_EPS = 0x10;       // even parity
constexpr uint8_t LCR_STICK = 0x20;     // stick parity
constexpr uint8_t LCR_BREAK = 0x40;     // set break
constexpr uint8_t LCR_DLAB = 0x80;      // divisor latch access
constexpr uint8_t LCR_8N1 = 0x03;       // 8 data bits, no parity, one stop bit

// MCR. On a PC, OUT2 gates the UART's interrupt output onto the IRQ line.
constexpr uint8_t MCR_DTR = 0x01;
constexpr uint8_t MCR_RTS = 0x02;
constexpr uint8_t MCR_OUT1 = 0x04;
constexpr uint8_t MCR_OUT2 = 0x08;
constexpr uint8_t MCR_LOOP = 0x10;
constexpr uint8_t MCR_BITS = MCR_DTR | MCR_RTS | MCR_OUT1 | MCR_OUT2 | MCR_LOOP;  // bits 5-7 always read 0

// LSR.
constexpr uint8_t LSR_DR = 0x01;    // data ready
constexpr uint8_t LSR_OE = 0x02;    // overrun error
constexpr uint8_t LSR_PE = 0x04;    // parity error
constexpr uint8_t LSR_FE = 0x08;    // framing error
constexpr uint8_t LSR_BI = 0x10;    // break interrupt
constexpr uint8_t LSR_THRE = 0x20;  // transmitter holding register empty
constexpr uint8_t LSR_TEMT = 0x40;  // transmitter empty: holding and shift register
constexpr uint8_t LSR_FIFO_ERROR = 0x80;  // 16550A with FIFOs on: some byte in the receive FIFO has PE, FE or BI
constexpr uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE;  // the errors the driver counts

// MSR: current lines in the high nibble, changes since the last read in the low one.
constexpr uint8_t MSR_DCTS = 0x01;
constexpr uint8_t MSR_DDSR = 0x02;
constexpr uint8_t MSR_TERI = 0x04;  // ring indicator went off
constexpr uint8_t MSR_DDCD = 0x08;
constexpr uint8_t MSR_CTS = 0x10;
constexpr uint8_t MSR_DSR = 0x20;
constexpr uint8_t MSR_RI = 0x40;
constexpr uint8_t MSR_DCD = 0x80;
constexpr uint8_t MSR_LINES = MSR_CTS | MSR_DSR | MSR_RI | MSR_DCD;  // the high nibble

// What a read gives where nothing answers: the ISA bus floats high.
constexpr uint8_t ISA_NO_DEVICE = 0xFF;

// The divisor latch divides the 1.8432 MHz clock down to 16 times this rate.
constexpr uint32_t UART_MAX_BAUD = 115200;

// 8259A master interrupt controller.
constexpr uint16_t PIC1_CMD = 0x20;  // OCW2: command port
constexpr uint16_t PIC1_IMR = 0x21;  // OCW1: interrupt mask register
constexpr uint8_t PIC_EOI = 0x20;    // non-specific end of interrupt (OCW2 with EOI alone)

// A write to the command port with D4 clear is OCW2 or OCW3, told apart by D3
// (D4 set starts ICW1). OCW2: R, SL and EOI in D7-D5, an IRQ level in D2-D0.
// OCW3: RR asks for a register on the next read of the port, RIS says which.
constexpr uint8_t PIC_OCW_SELECT_MASK = 0x18;   // D4 and D3
constexpr uint8_t PIC_OCW3 = 0x08;              // D4 clear, D3 set
constexpr uint8_t PIC_OCW2_CMD_MASK = 0xF8;     // R, SL, EOI and D4-D3 (clear in OCW2)
constexpr uint8_t PIC_OCW2_SL = 0x40;           // specific level: D2-D0 name the IRQ
constexpr uint8_t PIC_OCW2_EOI = 0x20;
constexpr uint8_t PIC_OCW2_SPECIFIC_EOI = PIC_OCW2_SL | PIC_OCW2_EOI;
constexpr uint8_t PIC_OCW2_LEVEL_MASK = 0x07;
constexpr uint8_t PIC_OCW3_RR = 0x02;           // read register: RIS takes effect
constexpr uint8_t PIC_OCW3_RIS = 0x01;          // set: reads give ISR; clear: IRR
constexpr uint8_t PIC1_VECTOR_BASE = 0x08;  // IRQ0 is vector 8 on a PC

// The two serial IRQs of a PC and their vectors.
constexpr uint16_t COM1_BASE = 0x3F8;
constexpr uint8_t IRQ4_VECTOR = 0x0C;
constexpr uint8_t IRQ4_MASK = 0x10;
constexpr uint8_t IRQ3_VECTOR = 0x0B;
constexpr uint8_t IRQ3_MASK = 0x08;
// Two more IMR bits: how DOS leaves the mask on a PC, IRQ3, 4, 5 and 7 off.
constexpr uint8_t IRQ5_MASK = 0x20;
constexpr uint8_t IRQ7_MASK = 0x80;
constexpr uint8_t IMR_AS_DOS_LEAVES_IT = IRQ3_MASK | IRQ4_MASK | IRQ5_MASK | IRQ7_MASK;

// BIOS data area (segment 0x40): the base I/O addresses of COM1 and COM2;
// the timer's tick count since midnight (a 32-bit count, low word first),
// which IRQ0 raises 18.2 times a second (1193182 / 65536 Hz).
constexpr uint16_t BDA_COM_TABLE = 0x0000;
constexpr uint16_t BDA_TICK_COUNT = 0x006C;

#endif
