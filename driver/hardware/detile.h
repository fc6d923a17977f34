// The preview picture's de-tiling: the board sends a preview picture as macroblocks in
// raster order, each 256 luma bytes (16 lines of 16) then 128 chroma bytes (8 lines of 8
// interleaved pairs), and the transfer path writes each chunk of it, as it arrives, into
// a planar 4:2:0 buffer.
#pragma once

#include "platform/kernel/kernel.h"

// Bytes of one macroblock in the board's preview layout.
#define PREVIEW_MACROBLOCK_BYTES 384

// How the board tiled the picture being received.
struct PreviewTiling {
  ULONG nWidth;   // the board's picture width: ceil16(nWidth) / 16 macroblocks to a row
  ULONG nHeight;  // the board's picture lines (a field's in field mode)
  ULONG bField;   // 1: the picture is one field, written to every other line
  ULONG nParity;  // in field mode, 1 for the field on the even lines, 0 for the odd
};

// De-tiles one chunk of macroblocks (nOffsetWords words of the picture already received,
// nChunkWords words at pSource; only whole macroblocks are taken) into a planar 4:2:0
// buffer of nWidth x nHeight: the luma plane, then the plane each pair's second byte goes
// to, then the one its first byte goes to, each plane's lines its own width apart. Lines
// and columns beyond the buffer are not written; a field goes to every other line.
VOID DetileChunk(PreviewTiling tiling, const UCHAR* pSource, PUCHAR pData, ULONG nWidth, ULONG nHeight,
                 ULONG nOffsetWords, ULONG nChunkWords);
