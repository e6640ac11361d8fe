#include "link/transfer_buffer.h"

uint8_t TransferBuffer[kTransferBufferSize];
