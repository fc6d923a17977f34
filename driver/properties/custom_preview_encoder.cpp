// Preview and encoder properties with rules of their own: the quality, GOP and key-frame
// sets that also feed the VideoCompression arrays the settings pass reads, and the crop
// record.
#include "driver/properties/custom_device.h"

namespace {

Shared<ULONG>* Array(CustomRequest& r, USHORT offset) {
  return &Shared<ULONG>::At(static_cast<CDeviceSettings*>(r.device), offset);
}

}  // namespace

// Ids 404 and 405 store the flagged value in their own array and in the VideoCompression
// array of the same index; id 406 stores the request as given in both.
NTSTATUS OnSetCustomEncoderVideoCompressionProperty(CustomRequest& r) {
  ULONG v = r.Word();
  DbgPrint(
      "CDevice::OnSet%s( %d "
      "\xA1"
      "\xD1"
      " %d )\n",
      r.row->name, r.channelIndex, v);
  ULONG stored = r.row->id == 406 ? v : v | CUSTOM_FLAG;
  (Array(r, r.row->member)[r.channelIndex]).Store(stored);
  (Array(r, (USHORT)r.row->arg)[r.channelIndex]).Store(stored);
  return STATUS_SUCCESS;
}

NTSTATUS OnGetCustomEncoderVideoCropProperty(CustomRequest& r) {
  CDevice* d = r.device;
  ULONG i = r.channelIndex;
  ULONG w[4] = {
      d->m_nEncoderVideoCropX[i].Load() & CUSTOM_GET_MASK, d->m_nEncoderVideoCropY[i].Load() & CUSTOM_GET_MASK,
      d->m_nEncoderVideoCropW[i].Load() & CUSTOM_GET_MASK, d->m_nEncoderVideoCropH[i].Load() & CUSTOM_GET_MASK};
  for (ULONG k = 0; k < 4; k++) r.PutWord(w[k], k);
  DbgPrint(
      "CDevice::OnGetCustomEncoderVideoCropProperty( %d "
      "\xA1\xD1"
      " %d "
      "\xA1\xD1"
      " %d "
      "\xA1\xD1"
      " %d "
      "\xA1\xD1"
      " %d )\n",
      i, w[0], w[1], w[2], w[3]);
  return STATUS_SUCCESS;
}

NTSTATUS OnSetCustomEncoderVideoCropProperty(CustomRequest& r) {
  CDevice* d = r.device;
  ULONG i = r.channelIndex;
  ULONG w[4] = {r.Word(0), r.Word(1), r.Word(2), r.Word(3)};
  DbgPrint(
      "CDevice::OnSetCustomEncoderVideoCropProperty( %d "
      "\xA1\xD1"
      " %d "
      "\xA1\xD1"
      " %d "
      "\xA1\xD1"
      " %d "
      "\xA1\xD1"
      " %d )\n",
      i, w[0], w[1], w[2], w[3]);
  d->m_nEncoderVideoCropX[i].Store(w[0]);
  d->m_nEncoderVideoCropY[i].Store(w[1]);
  d->m_nEncoderVideoCropW[i].Store(w[2]);
  d->m_nEncoderVideoCropH[i].Store(w[3] | CUSTOM_FLAG);
  return STATUS_SUCCESS;
}
