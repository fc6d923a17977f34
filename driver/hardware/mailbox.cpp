// The command mailbox.
#include "driver/hardware/mailbox.h"

#include "driver/core/device.h"
#include "driver/hardware/board_state.h"
#include "driver/hardware/registers.h"

namespace {

// The registers take the command's words one to eight in this order, so the last one receives the
// checksum word, and the command word itself goes to its own register afterwards.
const ULONG kArgRegisters[8] = {REG_MBOX_ARG1, REG_MBOX_ARG2, REG_MBOX_ARG3, REG_MBOX_ARG4,
                                REG_MBOX_ARG5, REG_MBOX_ARG6, REG_MBOX_ARG7, REG_MBOX_CHECKSUM};

void Write(CDevice* d, ULONG offset, ULONG value) { VORLIX_WriteRegister(d, offset / 4, value, 4); }
ULONG Read(CDevice* d, ULONG offset) { return VORLIX_ReadRegister(d, offset / 4, 4); }

}  // namespace

// A zero timeout makes each wait return at once, and each success takes one count, so the loop
// empties the semaphore. A configure started after this waits only for its own completion, not for
// one left over from an earlier command.
VOID VORLIX_ResetCommandSemaphore(CDevice* Device) {
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  while (KeWaitForSingleObject(&Device->m_CommandSemaphore, Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS) {
  }
}

BOOLEAN VORLIX_SendVendorCommand(CDevice* Device, PVENDOR_COMMAND Command) {
  KIRQL irql;
  KeAcquireSpinLock(&Device->m_VendorCommandLock, &irql);
  // Arg7 is cleared before the sum so that the checksum covers the value actually sent; only a
  // configure keeps the caller's Arg7.
  if (Command->Command == VENDOR_CMD_CONFIGURE)
    VORLIX_ResetCommandSemaphore(Device);
  else
    Command->Arg7 = 0;
  ULONG* words = &Command->Command;
  ULONG sum = 0;
  for (int i = 0; i < 8; ++i) sum += words[i];
  // The first eight words plus this value add to zero modulo 2^32: for example, a sum of
  // 0x00000005 gives 0xFFFFFFFB.
  Command->Checksum = 0u - sum;

  bool free = false;
  // Bit 16 of the status register marks the mailbox busy; after MAILBOX_BUSY_READS busy reads the
  // command is logged and dropped with nothing written.
  for (int reads = 0; reads < MAILBOX_BUSY_READS && !free; ++reads)
    free = (Read(Device, REG_MBOX_STATUS) & 0x10000u) == 0;
  if (!free) {
    DbgPrint(
        "VORLIX_SendVendorCommand( %08X \xA1\xD1 %08X \xA1\xD1 %08X \xA1\xD1 %08X \xA1\xD1 %08X \xA1\xD1 %08X \xA1\xD1 "
        "%08X \xA1\xD1 %08X \xA1\xD1 %08X ) ERROR!!\n",
        words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7], words[8]);
    KeReleaseSpinLock(&Device->m_VendorCommandLock, irql);
    return FALSE;
  }
  // All eight argument registers are filled before the command register is written, all under the
  // lock, so two senders never interleave their words.
  for (int i = 0; i < 8; ++i) Write(Device, kArgRegisters[i], words[i + 1]);
  Write(Device, REG_MBOX_COMMAND, Command->Command);
  KeReleaseSpinLock(&Device->m_VendorCommandLock, irql);

  // The response comes through a deferred procedure call that may need the lock, so
  // the wait happens after it is released. A configuration the encoder never confirmed
  // did not take: the caller learns it.
  if (Command->Command == VENDOR_CMD_CONFIGURE) return VORLIX_WaitCommandDone(Device);
  return TRUE;
}

BOOLEAN VORLIX_WaitCommandDone(CDevice* Device) {
  LARGE_INTEGER timeout;
  // A negative value is a relative timeout in 100 ns units; TRUE only when a completion count was
  // taken in time.
  timeout.QuadPart = -COMMAND_DONE_TIMEOUT;
  return KeWaitForSingleObject(&Device->m_CommandSemaphore, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// The quantiser travels in the upper 16 bits of Arg2, and Arg1 chooses the main stream (0) or the
// sub stream. The result is 1 whatever the send returned.
ULONG VORLIX_SetEncoderQp(CDevice* Device, BOOLEAN MainStream, ULONG Quantiser) {
  VENDOR_COMMAND c = {};
  c.Command = VENDOR_CMD_RATE_CONTROL;
  c.Arg1 = MainStream ? 0 : VENDOR_STREAM_SUB;
  c.Arg2 = Quantiser << 16;
  VORLIX_SendVendorCommand(Device, &c);
  return 1;
}
