// The data-range records and their tables, built by rule when the driver is loaded.
#include "driver/streaming/ranges.h"

#include "driver/streaming/guids.h"

namespace {

// Describes one VideoFormat. BuildVideoRange indexes kFormats directly with the VideoFormat value,
// so the rows here must stay in the same order as that enum.
struct FormatInfo {
  ULONG fourcc;  // 0: an RGB format (its own sub-format, biCompression 0)
  USHORT bitCount;
  // When set, the record's SubFormat is copied from this GUID. When null, SubFormat is built from
  // fourcc.
  const GUID* rgbSubtype;
};

// bitCount drives the sample size, biBitCount and both bit-rate bounds of every record of the
// format, compressed formats included.
const FormatInfo kFormats[] = {
    {MakeFourCC("YV12"), 12, nullptr}, {MakeFourCC("NV12"), 12, nullptr}, {MakeFourCC("YUY2"), 16, nullptr},
    {MakeFourCC("UYVY"), 16, nullptr}, {MakeFourCC("Y41P"), 12, nullptr}, {MakeFourCC("H264"), 24, nullptr},
    {MakeFourCC("X264"), 24, nullptr}, {MakeFourCC("XVID"), 24, nullptr}, {0, 24, &MEDIASUBTYPE_RGB24},
    {0, 32, &MEDIASUBTYPE_RGB32},
};

// VideoStandard mask given to every record built for LINES_525.
constexpr ULONG kStandard525 = KS_AnalogVideo_NTSC_M | KS_AnalogVideo_NTSC_M_J | KS_AnalogVideo_NTSC_433 |
                               KS_AnalogVideo_PAL_M | KS_AnalogVideo_PAL_60;
// Mask for every other standard: all PAL variants except M and 60, plus all SECAM.
constexpr ULONG kStandard625 =
    (KS_AnalogVideo_PALMask & ~(KS_AnalogVideo_PAL_M | KS_AnalogVideo_PAL_60)) | KS_AnalogVideo_SECAMMask;
// Pins the two masks to fixed values, so a change to the expressions or to the KS standard bits
// stops the build.
static_assert(kStandard525 == 0xA07);
static_assert(kStandard625 == 0x1FF5F0);

// Frame intervals (100 ns) and the rates, in hundredths of a frame per second, that they
// count as.
constexpr LONGLONG kInterval30[2] = {333667, 400000};
// Index 0 is the 525-line value and index 1 the 625-line value, matching s in BuildVideoRange.
// Each 60-rate interval is about half the 30-rate one (166833 against 333667).
constexpr LONGLONG kInterval60[2] = {166833, 200000};
// Hundredths of frames per second, so 2997 counts as 29.97.
constexpr ULONGLONG kRate30x100[2] = {2997, 2500};
constexpr ULONGLONG kRate60x100[2] = {5994, 5000};

// The 32-bit fields keep a rate modulo 2^32. Only the 3840 x 2160 records are past 32 bits;
// their maximum then reads below their minimum.
ULONG Low32(ULONGLONG value) { return (ULONG)(value & 0xFFFFFFFFull); }

}  // namespace

// Builds one record for a single fixed size. Zeroing first leaves every field not set below at
// zero.
void BuildVideoRange(const VideoRangeInputs& in, KS_DATARANGE_VIDEO* r) {
  const FormatInfo& f = kFormats[in.format];
  // Only LINES_525 selects index 0. Any other standard gets the 625-line intervals, rates and
  // mask.
  const int s = in.standard == LINES_525 ? 0 : 1;
  RtlZeroMemory(r, sizeof(*r));
  // Multiplied before dividing, in 32 bits. For example, 1920 x 1080 at 12 bits gives 3,110,400
  // bytes.
  ULONG sampleSize = (ULONG)in.width * in.height * f.bitCount / 8;
  r->DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  r->DataRange.SampleSize = sampleSize;
  r->DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  r->DataRange.SubFormat = f.rgbSubtype ? *f.rgbSubtype : FourCCSubtype(f.fourcc);
  r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  r->bFixedSizeSamples = 1;
  r->bTemporalCompression = 1;
  r->StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;

  KS_VIDEO_STREAM_CONFIG_CAPS& caps = r->ConfigCaps;
  caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  caps.VideoStandard = s == 0 ? kStandard525 : kStandard625;
  const KS_SIZE size = {in.width, in.height};
  // Input, crop and output sizes are all the same, so a record offers exactly one size with no
  // cropping or scaling.
  caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = caps.MinOutputSize = caps.MaxOutputSize = size;
  caps.CropGranularityX = caps.CropGranularityY = 1;
  caps.CropAlignX = caps.CropAlignY = 1;
  caps.OutputGranularityX = caps.OutputGranularityY = 1;
  // IC_30_ONLY sets both bounds to the 30-rate interval and IC_60_ONLY sets both to the 60-rate
  // one. IC_FULL spans from the 60-rate interval (min) to the 30-rate interval (max); for 525
  // lines that is 166833 to 333667.
  caps.MinFrameInterval = in.interval == IC_30_ONLY ? kInterval30[s] : kInterval60[s];
  caps.MaxFrameInterval = in.interval == IC_60_ONLY ? kInterval60[s] : kInterval30[s];
  const ULONGLONG bitsPerFrame = (ULONGLONG)in.width * in.height * f.bitCount;
  // The slow rate goes with the longest interval, so MinBitsPerSecond follows MaxFrameInterval.
  // Example, 1920 x 1080 YUY2 at 525 lines under IC_FULL: 33,177,600 bits a frame give 994,332,672
  // (at 2997) and 1,988,665,344 (at 5994).
  const ULONGLONG slowRate = in.interval == IC_60_ONLY ? kRate60x100[s] : kRate30x100[s];
  const ULONGLONG fastRate = in.interval == IC_30_ONLY ? kRate30x100[s] : kRate60x100[s];
  caps.MinBitsPerSecond = (LONG)Low32(bitsPerFrame * slowRate / 100);
  caps.MaxBitsPerSecond = (LONG)Low32(bitsPerFrame * fastRate / 100);

  KS_VIDEOINFOHEADER& vih = r->VideoInfoHeader;
  // The default bit rate and AvgTimePerFrame are always taken from the 60-rate column, whatever
  // the interval class.
  vih.dwBitRate = Low32(bitsPerFrame * kRate60x100[s] / 100);
  vih.AvgTimePerFrame = kInterval60[s];
  vih.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = in.width;
  vih.bmiHeader.biHeight = in.height;
  vih.bmiHeader.biPlanes = 1;
  // biCompression is the fourcc, which is 0 for the two RGB rows.
  vih.bmiHeader.biBitCount = f.bitCount;
  vih.bmiHeader.biCompression = f.fourcc;
  vih.bmiHeader.biSizeImage = sampleSize;
}

// Filled in a fixed order by InitializeDataRanges. Entries are record pointers, and a pair of
// entries may point at the same records as an earlier pair.
PKSDATARANGE VideoRangeTable[VIDEO_RANGE_TABLE_ENTRIES];
PKSDATARANGE EncoderRangeTable[ENCODER_RANGE_TABLE_ENTRIES];
// Each block holds a copy of the video table's pointers, that block's own middle records at the
// RANGE_* positions, and the encoder table's pointers from RANGE_ENCODER_TABLE on.
PKSDATARANGE RangeBlocks[RANGE_BLOCKS][RANGE_BLOCK_ENTRIES];
PKSDATARANGE* const AltVideoRangeList = &RangeBlocks[RANGE_BLOCK_ALT][0];
// Starts at entry VIDEO_RANGE_TABLE_ENTRIES of the alternate block, right after its copy of the
// video table.
PKSDATARANGE* const AltAudioRangeList = &RangeBlocks[RANGE_BLOCK_ALT][VIDEO_RANGE_TABLE_ENTRIES];

// These five are built at the end of InitializeDataRanges.
KSDATARANGE_AUDIO AudioRange44100;
KSDATARANGE_AUDIO AudioRangeMono8Bit8k;
KSDATARANGE_AUDIO AudioRangeMono16Bit16k;
KSDATARANGE_AUDIO AudioRangeStereo16Bit16k;
KSDATARANGE AnalogAudioRange;

namespace {

// One line of a table: a pair of records (525-line size, 625-line size; a single size
// stands for both), or a pair of entries already in the table (reuse >= 0).
struct PairRow {
  VideoFormat format;
  USHORT w525, h525, w625, h625;
  IntervalClass interval;
  // -1 builds new records. A value of 0 or more copies the two table entries starting at that
  // index, and the other fields are then ignored.
  int reuse = -1;
};

// A single height serves both standards.
constexpr PairRow P(VideoFormat f, USHORT w, USHORT h, IntervalClass c = IC_FULL) { return {f, w, h, w, h, c}; }
constexpr PairRow P(VideoFormat f, USHORT w, USHORT h5, USHORT h6, IntervalClass c = IC_FULL) {
  return {f, w, h5, w, h6, c};
}
// Only the entry index matters. AddPair ignores the format and sizes when reuse is set.
constexpr PairRow Reuse(int entry) { return {VF_YV12, 0, 0, 0, 0, IC_FULL, entry}; }

// The ten sizes of the default list's YV12 and H264 parts; the classes are the H264 ones.
constexpr PairRow kDefaultSizes[] = {
    P(VF_YV12, 704, 480, 576, IC_30_ONLY),
    P(VF_YV12, 180, 120, 144),
    P(VF_YV12, 360, 240, 288),
    P(VF_YV12, 720, 480, 576, IC_30_ONLY),
    P(VF_YV12, 320, 180),
    P(VF_YV12, 480, 270),
    P(VF_YV12, 640, 360),
    P(VF_YV12, 960, 540),
    P(VF_YV12, 1280, 720, IC_30_ONLY),
    P(VF_YV12, 1920, 1080, IC_30_ONLY),
};
// The X264 part of the default list, with its own sizes and classes.
constexpr PairRow kX264Default[] = {
    P(VF_X264, 352, 240, 288),
    P(VF_X264, 180, 120, 144),
    P(VF_X264, 360, 240, 288),
    P(VF_X264, 720, 480, 576, IC_30_ONLY),
    P(VF_X264, 320, 180),
    P(VF_X264, 480, 270),
    P(VF_X264, 640, 360, IC_60_ONLY),
    P(VF_X264, 960, 540, IC_30_ONLY),
    P(VF_X264, 1280, 720, IC_30_ONLY),
};
// Each pass over these six formats adds twelve entries, in this order. The reuse indices elsewhere
// count on that order: 58 is YUY2, 60 is YV12, 62 is NV12, 64 is RGB24, 66 is RGB32 and 68 is
// H264.
constexpr VideoFormat kFullHdSet[] = {VF_YUY2, VF_YV12, VF_NV12, VF_RGB24, VF_RGB32, VF_H264};
// 24 pairs plus the reuse of entries 58 and 59 (YUY2 1920 x 1080 from the first full-HD pass) make
// 50 entries.
constexpr PairRow kYuy2List[] = {
    P(VF_YUY2, 160, 120, 144),
    P(VF_YUY2, 320, 180),
    P(VF_YUY2, 320, 240),
    P(VF_YUY2, 352, 240, 288),
    P(VF_YUY2, 640, 360),
    P(VF_YUY2, 640, 480),
    P(VF_YUY2, 720, 240, 288, IC_60_ONLY),
    P(VF_YUY2, 720, 480, 576),
    P(VF_YUY2, 768, 480, 576),
    P(VF_YUY2, 800, 448),
    P(VF_YUY2, 800, 600),
    P(VF_YUY2, 1024, 576),
    P(VF_YUY2, 1024, 768),
    P(VF_YUY2, 1280, 720),
    P(VF_YUY2, 1280, 768),
    P(VF_YUY2, 1280, 800),
    P(VF_YUY2, 1280, 960),
    P(VF_YUY2, 1280, 1024),
    P(VF_YUY2, 1360, 768),
    P(VF_YUY2, 1440, 900),
    P(VF_YUY2, 1400, 1050),
    P(VF_YUY2, 1440, 1080),
    P(VF_YUY2, 1680, 1050),
    P(VF_YUY2, 1920, 1080),
    Reuse(58),
};
constexpr PairRow kYv12List[] = {
    P(VF_YV12, 320, 180),
    P(VF_YV12, 320, 240),
    P(VF_YV12, 640, 360),
    P(VF_YV12, 640, 480),
    P(VF_YV12, 720, 480, 576),
    P(VF_YV12, 800, 448),
    P(VF_YV12, 1024, 576),
    P(VF_YV12, 1280, 720),
    P(VF_YV12, 1360, 768),
    P(VF_YV12, 1920, 1080),
    Reuse(60),
};
// The NV12 sizes, shared by the NV12, RGB32 and RGB24 lists.
constexpr PairRow kNv12Sizes[] = {
    P(VF_NV12, 320, 240),  P(VF_NV12, 640, 480),  P(VF_NV12, 720, 480, 576),
    P(VF_NV12, 1280, 720), P(VF_NV12, 1360, 768), P(VF_NV12, 1920, 1080),
};
constexpr PairRow kH264List[] = {
    P(VF_H264, 704, 480, 576, IC_30_ONLY),
    P(VF_H264, 720, 480, 576, IC_30_ONLY),
    P(VF_H264, 1280, 720, IC_30_ONLY),
    P(VF_H264, 1920, 1080, IC_30_ONLY),
    Reuse(68),
};
// These two pairs close the video table at entry 209.
constexpr PairRow kEncoderInputList[] = {P(VF_H264, 704, 480, 576, IC_30_ONLY), P(VF_H264, 720, 480, 576, IC_30_ONLY)};
// Six pairs, filling the first twelve entries of EncoderRangeTable.
constexpr PairRow kEncoderRangeRows[] = {
    P(VF_XVID, 704, 480, 576, IC_30_ONLY), P(VF_XVID, 352, 240, 288), P(VF_XVID, 704, 240, 288, IC_60_ONLY),
    P(VF_H264, 704, 480, 576, IC_30_ONLY), P(VF_H264, 352, 240, 288), P(VF_H264, 704, 240, 288, IC_60_ONLY),
};

// Lists of single records that device start installs.
struct ListEntry {
  VideoFormat format;
  USHORT width, height;
  LineStandard standard;
  IntervalClass interval;
};
// Expands to two initializers, the 525-line one first, so each PAIR counts as two entries of its
// array.
#define PAIR(f, w, h5, h6, c) \
  {f, w, h5, LINES_525, c}, { f, w, h6, LINES_625, c }
constexpr ListEntry kList525[] = {
    {VF_YUY2, 720, 480, LINES_525, IC_FULL}, {VF_YUY2, 704, 480, LINES_525, IC_FULL},
    {VF_YUY2, 640, 480, LINES_525, IC_FULL}, {VF_YUY2, 360, 240, LINES_525, IC_FULL},
    {VF_YUY2, 352, 240, LINES_525, IC_FULL}, {VF_YUY2, 320, 240, LINES_525, IC_FULL},
    {VF_YUY2, 256, 240, LINES_525, IC_FULL},
};
constexpr ListEntry kList625[] = {
    {VF_YUY2, 720, 576, LINES_625, IC_FULL}, {VF_YUY2, 704, 576, LINES_625, IC_FULL},
    {VF_YUY2, 640, 576, LINES_625, IC_FULL}, {VF_YUY2, 360, 288, LINES_625, IC_FULL},
    {VF_YUY2, 352, 288, LINES_625, IC_FULL}, {VF_YUY2, 320, 288, LINES_625, IC_FULL},
    {VF_YUY2, 256, 288, LINES_625, IC_FULL},
};
constexpr ListEntry kListE10[] = {
    PAIR(VF_UYVY, 704, 480, 576, IC_FULL),    PAIR(VF_UYVY, 352, 240, 288, IC_FULL),
    PAIR(VF_XVID, 704, 480, 576, IC_30_ONLY), PAIR(VF_XVID, 352, 240, 288, IC_FULL),
    PAIR(VF_XVID, 704, 240, 288, IC_60_ONLY),
};
constexpr ListEntry kListE24[] = {
    PAIR(VF_UYVY, 704, 480, 576, IC_FULL),    PAIR(VF_UYVY, 352, 240, 288, IC_FULL),
    PAIR(VF_YUY2, 704, 480, 576, IC_FULL),    PAIR(VF_YUY2, 352, 240, 288, IC_FULL),
    PAIR(VF_H264, 704, 480, 576, IC_30_ONLY), PAIR(VF_H264, 720, 480, 576, IC_30_ONLY),
    PAIR(VF_H264, 640, 480, 576, IC_30_ONLY), PAIR(VF_H264, 720, 240, 288, IC_60_ONLY),
    PAIR(VF_H264, 704, 240, 288, IC_60_ONLY), PAIR(VF_H264, 640, 240, 288, IC_60_ONLY),
    PAIR(VF_H264, 352, 240, 288, IC_FULL),    PAIR(VF_H264, 320, 240, 288, IC_FULL),
};
constexpr ListEntry kListH12[] = {
    PAIR(VF_YV12, 704, 480, 576, IC_FULL),    PAIR(VF_YV12, 352, 240, 288, IC_FULL),
    PAIR(VF_H264, 704, 480, 576, IC_30_ONLY), PAIR(VF_H264, 704, 240, 288, IC_60_ONLY),
    PAIR(VF_H264, 352, 240, 288, IC_FULL),    PAIR(VF_X264, 352, 240, 288, IC_FULL),
};
constexpr ListEntry kListCustomer12[] = {
    PAIR(VF_YUY2, 720, 480, 576, IC_FULL), PAIR(VF_YUY2, 704, 480, 576, IC_FULL), PAIR(VF_YUY2, 640, 480, 576, IC_FULL),
    PAIR(VF_YUY2, 360, 240, 288, IC_FULL), PAIR(VF_YUY2, 352, 240, 288, IC_FULL), PAIR(VF_YUY2, 320, 240, 288, IC_FULL),
};
// The largest records, 3840 x 2160 in every format the capture pins know.
constexpr ListEntry kUltraHd[] = {
    PAIR(VF_YUY2, 3840, 2160, 2160, IC_FULL),  PAIR(VF_YV12, 3840, 2160, 2160, IC_FULL),
    PAIR(VF_H264, 3840, 2160, 2160, IC_FULL),  PAIR(VF_X264, 3840, 2160, 2160, IC_FULL),
    PAIR(VF_RGB32, 3840, 2160, 2160, IC_FULL), PAIR(VF_RGB24, 3840, 2160, 2160, IC_FULL),
    PAIR(VF_NV12, 3840, 2160, 2160, IC_FULL),  PAIR(VF_Y41P, 3840, 2160, 2160, IC_FULL),
    PAIR(VF_UYVY, 3840, 2160, 2160, IC_FULL),
};
#undef PAIR

struct ListTable {
  const ListEntry* entries;
  ULONG count;
};
template <size_t N>
constexpr ListTable L(const ListEntry (&a)[N]) {
  // Takes the count from the array itself, so it stays in step when entries are added or removed.
  return {a, (ULONG)N};
}
// Indexed by VideoRangeListId in CopyVideoRangeList, so the order here must follow that enum.
const ListTable kLists[RANGE_LIST_COUNT] = {L(kList525), L(kList625), L(kListE10),
                                            L(kListE24), L(kListH12), L(kListCustomer12)};

// Capacity for every record the tables and lists need. Once it is full, NewRecord gives null.
constexpr ULONG kMaxVideoRecords = 512;
// The tables hold pointers into this array, so records must not be moved or rebuilt while those
// tables are in use.
KS_DATARANGE_VIDEO g_videoRecords[kMaxVideoRecords];
ULONG g_videoRecordCount;
// Records below this index are reachable through the tables. FindVideoRange scans the records from
// here on directly.
ULONG g_codeOnlyFirst;  // records from here on are referenced only from code

// The six middle records of each range block.
struct MiddleRecords {
  // Each range block owns its own copy of these six records; only the video pointers are shared
  // between blocks.
  KSDATARANGE_AUDIO pcmMono;
  KSDATARANGE_AUDIO pcmStereo;
  KS_DATARANGE_VIDEO_VBI vbi625;
  KS_DATARANGE_VIDEO_VBI vbi525;
  KSDATARANGE encoderOutput1;
  KSDATARANGE encoderOutput2;
};
MiddleRecords g_middle[RANGE_BLOCKS];

// Records are appended with no check for duplicates, so the same inputs can yield several records;
// lookups return the first match. When full it returns null, and that null lands in the table.
PKSDATARANGE NewRecord(const VideoRangeInputs& in) {
  if (g_videoRecordCount >= kMaxVideoRecords) return nullptr;
  KS_DATARANGE_VIDEO* r = &g_videoRecords[g_videoRecordCount++];
  BuildVideoRange(in, r);
  return &r->DataRange;
}

// Appends a pair (or reused pair) to table at *at.
void AddPair(PKSDATARANGE* table, ULONG* at, const PairRow& row, VideoFormat format) {
  // Copies pointers, not records, so the reused index must name a pair already written.
  if (row.reuse >= 0) {
    table[(*at)++] = table[row.reuse];
    table[(*at)++] = table[row.reuse + 1];
    return;
  }
  // Every pair writes the 525-line entry first. Because every add is a pair starting at 0,
  // 525-line records sit at even indices.
  table[(*at)++] = NewRecord({format, row.w525, row.h525, LINES_525, row.interval});
  table[(*at)++] = NewRecord({format, row.w625, row.h625, LINES_625, row.interval});
}
template <size_t N>
void AddRows(PKSDATARANGE* table, ULONG* at, const PairRow (&rows)[N]) {
  for (const PairRow& row : rows) AddPair(table, at, row, row.format);
}
template <size_t N>
void AddRowsAs(PKSDATARANGE* table, ULONG* at, const PairRow (&rows)[N], VideoFormat format, bool keepClass) {
  for (PairRow row : rows) {
    if (!keepClass) row.interval = IC_FULL;
    AddPair(table, at, row, format);
  }
}

// Bits and rate are fixed (minimum equals maximum). SampleSize stays at zero from the zeroing.
void BuildAudioRange(KSDATARANGE_AUDIO* r, ULONG channels, ULONG bits, ULONG rate) {
  RtlZeroMemory(r, sizeof(*r));
  r->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  r->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  r->MaximumChannels = channels;
  r->MinimumBitsPerSample = r->MaximumBitsPerSample = bits;
  r->MinimumSampleFrequency = r->MaximumSampleFrequency = rate;
}

void BuildPlainRange(KSDATARANGE* r, const GUID& major, const GUID& sub, const GUID& specifier, ULONG sampleSize) {
  RtlZeroMemory(r, sizeof(*r));
  r->FormatSize = sizeof(KSDATARANGE);
  r->SampleSize = sampleSize;
  r->MajorFormat = major;
  r->SubFormat = sub;
  r->Specifier = specifier;
}

// 625 lines capture 18 lines (6 to 23) and 525 lines capture 12 (10 to 21), each 1440 bytes,
// giving buffers of 25,920 and 17,280 bytes.
void BuildVbiRange(KS_DATARANGE_VIDEO_VBI* r, bool lines625) {
  RtlZeroMemory(r, sizeof(*r));
  const ULONG lines = lines625 ? 18 : 12;
  const ULONG buffer = 1440 * lines;
  r->DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO_VBI);
  r->DataRange.SampleSize = buffer;
  r->DataRange.MajorFormat = KSDATAFORMAT_TYPE_VBI;
  r->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_RAW8;
  r->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VBI;
  r->bFixedSizeSamples = 1;
  r->bTemporalCompression = 1;
  r->StreamDescriptionFlags = KS_VIDEOSTREAM_VBI;
  KS_VIDEO_STREAM_CONFIG_CAPS& caps = r->ConfigCaps;
  caps.guid = KSDATAFORMAT_SPECIFIER_VBI;
  caps.VideoStandard = lines625 ? KS_AnalogVideo_PAL_B : KS_AnalogVideo_NTSC_M;
  const KS_SIZE size = {1440, (LONG)lines};
  caps.InputSize = caps.MinCroppingSize = caps.MaxCroppingSize = caps.MinOutputSize = caps.MaxOutputSize = size;
  caps.MinFrameInterval = caps.MaxFrameInterval = lines625 ? 200000 : 166833;
  // 10,368,000 is 25,920 x 8 bits x 50 buffers a second. 8,156,160 is 17,280 x 8 x 59.
  caps.MinBitsPerSecond = caps.MaxBitsPerSecond = lines625 ? 10368000 : 8156160;
  KS_VBIINFOHEADER& vbi = r->VBIInfoHeader;
  vbi.StartLine = lines625 ? 6 : 10;
  vbi.EndLine = lines625 ? 23 : 21;
  vbi.SamplingFrequency = 27000000;
  vbi.MinLineStartTime = 1000;
  vbi.MaxLineStartTime = 1300;
  vbi.ActualLineStartTime = 1100;
  vbi.ActualLineEndTime = 6300;
  vbi.VideoStandard = caps.VideoStandard;
  vbi.SamplesPerLine = 1440;
  vbi.StrideInBytes = 1440;
  vbi.BufferSize = buffer;
}

// Builds a probe record from the inputs and compares only subformat, size, standard mask and the
// two interval bounds. As a result, IC_FULL and the single-rate classes never match each other,
// and any standard other than LINES_525 matches the 625-line records.
bool Matches(const KS_DATARANGE_VIDEO* r, const VideoRangeInputs& in) {
  KS_DATARANGE_VIDEO probe;
  BuildVideoRange(in, &probe);
  return r->DataRange.SubFormat == probe.DataRange.SubFormat &&
         r->VideoInfoHeader.bmiHeader.biWidth == probe.VideoInfoHeader.bmiHeader.biWidth &&
         r->VideoInfoHeader.bmiHeader.biHeight == probe.VideoInfoHeader.bmiHeader.biHeight &&
         r->ConfigCaps.VideoStandard == probe.ConfigCaps.VideoStandard &&
         r->ConfigCaps.MinFrameInterval == probe.ConfigCaps.MinFrameInterval &&
         r->ConfigCaps.MaxFrameInterval == probe.ConfigCaps.MaxFrameInterval;
}

// Checks that the pointer lies inside g_videoRecords, so that only real video records are cast to
// KS_DATARANGE_VIDEO.
bool IsVideoRecord(PKSDATARANGE range) {
  const char* p = reinterpret_cast<const char*>(range);
  return p >= reinterpret_cast<const char*>(g_videoRecords) &&
         p < reinterpret_cast<const char*>(g_videoRecords + kMaxVideoRecords);
}

// Skips null entries and returns the first match in table order.
PKSDATARANGE FindIn(PKSDATARANGE* table, ULONG count, const VideoRangeInputs& in) {
  for (ULONG i = 0; i < count; i++) {
    if (table[i] && IsVideoRecord(table[i]) && Matches(reinterpret_cast<KS_DATARANGE_VIDEO*>(table[i]), in))
      return table[i];
  }
  return nullptr;
}

}  // namespace

// Width and height are narrowed to 16 bits before matching. The search order is the video table,
// then the encoder table, then the records only code refers to; the first hit wins.
PKSDATARANGE FindVideoRange(VideoFormat format, ULONG width, ULONG height, LineStandard standard,
                            IntervalClass interval) {
  const VideoRangeInputs in = {format, (USHORT)width, (USHORT)height, standard, interval};
  if (PKSDATARANGE r = FindIn(VideoRangeTable, VIDEO_RANGE_TABLE_ENTRIES, in)) return r;
  if (PKSDATARANGE r = FindIn(EncoderRangeTable, ENCODER_RANGE_TABLE_ENTRIES, in)) return r;
  for (ULONG i = g_codeOnlyFirst; i < g_videoRecordCount; i++)
    if (Matches(&g_videoRecords[i], in)) return &g_videoRecords[i].DataRange;
  return nullptr;
}

// The block value is used directly as an index into g_middle, so it must be below RANGE_BLOCKS.
// Unknown entries give null.
PKSDATARANGE RangeBlockRecord(RangeBlockUse block, RangeBlockMiddle entry) {
  MiddleRecords& m = g_middle[block];
  switch (entry) {
    case RANGE_PCM_MONO:
      return &m.pcmMono.DataRange;
    case RANGE_PCM_STEREO:
      return &m.pcmStereo.DataRange;
    case RANGE_VBI_625:
      return &m.vbi625.DataRange;
    case RANGE_VBI_525:
      return &m.vbi525.DataRange;
    case RANGE_ENCODER_OUTPUT_1:
      return &m.encoderOutput1;
    case RANGE_ENCODER_OUTPUT_2:
      return &m.encoderOutput2;
    default:
      return nullptr;
  }
}

ULONG CodeOnlyVideoRangeCount() { return g_videoRecordCount - g_codeOnlyFirst; }

// dest must have room for the list's full count. An entry is null where no record matches, which
// happens only if record capacity ran out. A list id out of range returns 0 and leaves dest
// untouched.
ULONG CopyVideoRangeList(VideoRangeListId list, PKSDATARANGE* dest) {
  if (list >= RANGE_LIST_COUNT) return 0;
  const ListTable& table = kLists[list];
  for (ULONG i = 0; i < table.count; i++) {
    const ListEntry& e = table.entries[i];
    dest[i] = FindVideoRange(e.format, e.width, e.height, e.standard, e.interval);
  }
  return table.count;
}

// Must run before any lookup or copy. Resetting the count makes a rerun rebuild the records in
// place. The order below matters: reuse indices assume this exact layout, and the code-only pass
// removes duplicates against everything built before it.
void InitializeDataRanges() {
  g_videoRecordCount = 0;
  ULONG at = 0;
  PKSDATARANGE* t = VideoRangeTable;
  // 0-57: the default list. The YV12 part is full at every size; the H264 part keeps
  // the classes marked on the sizes.
  AddRowsAs(t, &at, kDefaultSizes, VF_YV12, false);
  // Same ten sizes again as H264, this time keeping the IC_30_ONLY marks: 704, 720, 1280 and 1920
  // wide.
  AddRowsAs(t, &at, kDefaultSizes, VF_H264, true);
  AddRows(t, &at, kX264Default);
  // 58-69 and 70-81: 1920 x 1080 in six formats, twice.
  for (int set = 0; set < 2; set++)
    for (VideoFormat f : kFullHdSet) AddPair(t, &at, P(f, 1920, 1080), f);
  AddRows(t, &at, kYuy2List);                    // 82-131
  AddRows(t, &at, kYv12List);                    // 132-153
  AddRowsAs(t, &at, kNv12Sizes, VF_NV12, true);  // 154-167
  // Appends the NV12 1920 x 1080 pair from entries 62 and 63. Inserting a row above the full-HD
  // passes would shift every reuse index.
  AddPair(t, &at, Reuse(62), VF_NV12);
  AddRowsAs(t, &at, kNv12Sizes, VF_RGB32, true);  // 168-181
  AddPair(t, &at, Reuse(66), VF_RGB32);
  AddRowsAs(t, &at, kNv12Sizes, VF_RGB24, true);  // 182-195
  AddPair(t, &at, Reuse(64), VF_RGB24);
  AddRows(t, &at, kH264List);          // 196-205
  AddRows(t, &at, kEncoderInputList);  // 206-209

  ULONG e = 0;
  AddRows(EncoderRangeTable, &e, kEncoderRangeRows);

  // The records only code refers to: every entry of the installable lists that the
  // tables do not hold already, and the largest size.
  g_codeOnlyFirst = g_videoRecordCount;
  // Looks each entry up before adding it. Since g_codeOnlyFirst is already set, records added by
  // this pass are found too, so an entry shared by several lists gets one record.
  auto addCodeOnly = [](const ListTable& table) {
    for (ULONG i = 0; i < table.count; i++) {
      const ListEntry& x = table.entries[i];
      if (!FindVideoRange(x.format, x.width, x.height, x.standard, x.interval))
        NewRecord({x.format, x.width, x.height, x.standard, x.interval});
    }
  };
  for (const ListTable& table : kLists) addCodeOnly(table);
  // The 3840 x 2160 records go last and are reachable only through FindVideoRange.
  addCodeOnly(L(kUltraHd));

  for (int b = 0; b < RANGE_BLOCKS; b++) {
    MiddleRecords& m = g_middle[b];
    BuildAudioRange(&m.pcmMono, 1, 16, 48000);
    BuildAudioRange(&m.pcmStereo, 2, 16, 48000);
    BuildVbiRange(&m.vbi625, true);
    BuildVbiRange(&m.vbi525, false);
    // Both encoder output ranges are MPEG stream types with a 32,768-byte sample size.
    BuildPlainRange(&m.encoderOutput1, KSDATAFORMAT_TYPE_STREAM, KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM,
                    KSDATAFORMAT_SPECIFIER_NONE, 32768);
    BuildPlainRange(&m.encoderOutput2, KSDATAFORMAT_TYPE_STREAM, KSDATAFORMAT_SUBTYPE_MPEG1System, GUID_NULL, 32768);
    PKSDATARANGE* block = RangeBlocks[b];
    // Copies the pointers, so every block refers to the same video records.
    for (ULONG i = 0; i < VIDEO_RANGE_TABLE_ENTRIES; i++) block[i] = VideoRangeTable[i];
    block[RANGE_PCM_MONO] = &m.pcmMono.DataRange;
    block[RANGE_PCM_STEREO] = &m.pcmStereo.DataRange;
    block[RANGE_VBI_625] = &m.vbi625.DataRange;
    block[RANGE_VBI_525] = &m.vbi525.DataRange;
    block[RANGE_ENCODER_OUTPUT_1] = &m.encoderOutput1;
    block[RANGE_ENCODER_OUTPUT_2] = &m.encoderOutput2;
    // The encoder table's entries follow the middle records, starting at RANGE_ENCODER_TABLE.
    for (ULONG i = 0; i < ENCODER_RANGE_TABLE_ENTRIES; i++) block[RANGE_ENCODER_TABLE + i] = EncoderRangeTable[i];
  }

  BuildAudioRange(&AudioRange44100, 2, 16, 44100);
  BuildAudioRange(&AudioRangeMono8Bit8k, 1, 8, 8000);
  BuildAudioRange(&AudioRangeMono16Bit16k, 1, 16, 16000);
  BuildAudioRange(&AudioRangeStereo16Bit16k, 2, 16, 16000);
  BuildPlainRange(&AnalogAudioRange, KSDATAFORMAT_TYPE_ANALOGAUDIO, KSDATAFORMAT_SUBTYPE_NONE,
                  KSDATAFORMAT_SPECIFIER_NONE, 0);
}
